// The TLS trust of the LOCAL service environment: the loopback stand-ins of the maker's services answer on
// https://127.0.0.1:<port> with a certificate issued by a CA that the build made (cmake/LocalServicesTls.cmake).
// Builds with that environment carry the CA and the certificate as the bundle resources "local_services_ca.pem"
// and "local_services_server.pem". The HTTP transport and the engine's stream trust the CA, and the web views the
// certificate, for the loopback addresses 127.0.0.1 and ::1 only, in addition to the system store. Release builds
// carry neither file and never look for them.
//
// Thread rules: any thread; the bundle's files are read once, the test setting is guarded. Ownership: values.
#pragma once

#include <string>

namespace platform {

struct LocalServicesTls {
  std::string caPem;                 // the CA certificate (PEM); "" for none
  std::string serverCertificatePem;  // the certificate the CA issued to the loopback services (PEM); "" for none
};

// The running bundle's files (builds with the LOCAL environment), or the test's setting; empty members otherwise.
LocalServicesTls GetLocalServicesTls();

// Whether the CA is trusted for this URL host (as platform::ParseUrl gives it): "127.0.0.1" and "[::1]" only.
bool IsLocalServicesTlsHost(const std::string& host);

// Tests only: trust these instead of the running bundle's files; ResetLocalServicesTlsForTesting restores them.
void SetLocalServicesTlsForTesting(const LocalServicesTls& tls);
void ResetLocalServicesTlsForTesting();

}  // namespace platform
