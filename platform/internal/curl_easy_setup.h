// The libcurl easy-handle set-up shared by the connector's transport and the engine's stream: TLS 1.2 or later
// with the chain and host verified (the test CA when one is set, and for 127.0.0.1 and [::1] the LOCAL
// environment's CA besides, platform/local_services_tls.h), http and https only (redirects too), HTTP/1.1,
// no signals, no content decoding, the given proxy or none (an empty host also ignores the environment), and the
// credentials to answer with.
//
// Thread rules: any thread; the test CA is read under a lock. Ownership: libcurl copies every string it is given.
#pragma once

#include <curl/curl.h>

#include <string>

namespace platform::internal {

// An empty proxy host means a direct connection.
void ApplyCommonCurlOptions(CURL* easy, const std::string& proxyHost, int proxyPort);

// Credentials to answer a proxy's or a server's challenge with; schemeMask is libcurl's CURLAUTH_* mask (none:
// nothing is set). An NTLM account domain is passed as "DOMAIN\user".
void ApplyCurlCredentials(CURL* easy, bool forProxy, long schemeMask, const std::string& user,
                          const std::string& password);

// The CA file the test trusts instead of the system store; "" restores the store.
void SetCurlTestCaFile(const std::string& pemPath);

// Once per process, before the first handle.
void EnsureCurlGlobalInit();

}  // namespace platform::internal
