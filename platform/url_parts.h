// A URL taken apart once, by libcurl's URL API (curl_url), for the checks that decide where the installer may
// connect: the download URLs of packages and every redirect the download engine follows, the service addresses of
// the launch configuration, the engine's choice of proxy by scheme. No other code splits a URL by hand.
//
// libcurl normalises what it reads: the scheme and the host come back in lower case, an IPv4 address in any of
// its written forms as four decimal parts, an IPv6 address in brackets.
//
// Thread rules: pure functions; any thread.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct UrlParts {
  std::string scheme;   // lower case
  std::string host;     // lower case; an IPv6 address in brackets ("[::1]")
  std::string port;     // as written; "" when none
  bool hasUserInfo = false;  // a user name or password was given
  std::string path;     // "/" when none was written
  bool hasQuery = false;
  bool hasFragment = false;
};

struct UrlParseOptions {
  bool allowSpaces = false;  // blanks in the path and query, as the download engine's requests take them
};

// The parts, or nullopt when the text is no URL with a scheme and a host (a bad port, blanks, a bad host name).
std::optional<UrlParts> ParseUrl(const std::string& url, const UrlParseOptions& options = {});

// The URL's scheme in lower case, or "" when it has none that parses.
std::string UrlScheme(const std::string& url);

// A host of this machine: "localhost", an address of 127.0.0.0/8, or ::1 (in brackets, as ParseUrl gives it).
bool IsLoopbackHost(const std::string& host);

// What the download engine may fetch, the first URL and every redirect alike: https to any host, or http to this
// machine. Blanks in the path are taken, as the engine's requests take them.
bool IsAllowedDownloadUrl(const std::string& url);

// The URL a redirect's Location leads to from the URL that answered it: an absolute one as it is, a relative one
// resolved against `from`, as libcurl resolves it when it follows. nullopt when either does not parse.
std::optional<std::string> RedirectTarget(const std::string& from, const std::string& location);

}  // namespace platform
