// URLs taken apart by libcurl's URL API, and which hosts count as this machine: the forms a hostile launch data
// or manifest might use to pass for a loopback or plain address.
#include "platform/url_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::ParseUrl;
using platform::UrlParts;

TEST(UrlPartsTest, UrlsAreTakenApartAsLibcurlReadsThem) {
  struct Case {
    const char* name;
    std::string url;
    // Blanks are let into the path only: with true, "/a b" comes back unescaped, but a host with a
    // blank is refused all the same.
    bool allowSpaces;
    // The host is expected in lower case and an IPv6 one in brackets, the port as text that is
    // empty when the URL names none, and a missing path as "/".
    std::optional<UrlParts> parts;  // scheme, host, port, user info, path, query, fragment; nullopt: refused
    // Checked only for rows that have parts; the false in a refused row is never read.
    bool loopback;
  };
  const Case cases[] = {
      {"every part", "HTTPS://Hosts.Test:8443/p?q=1#f", false,
       UrlParts{"https", "hosts.test", "8443", false, "/p", true, true}, false},
      {"no path", "https://hosts.test", false, UrlParts{"https", "hosts.test", "", false, "/", false, false}, false},
      {"user info before a loopback host", "http://user:pw@127.0.0.1/", false,
       UrlParts{"http", "127.0.0.1", "", true, "/", false, false}, true},
      {"a loopback address as the user name", "http://127.0.0.1@evil.test/", false,
       UrlParts{"http", "evil.test", "", true, "/", false, false}, false},
      {"a loopback address as a name's first label", "http://127.0.0.1.evil.test/", false,
       UrlParts{"http", "127.0.0.1.evil.test", "", false, "/", false, false}, false},
      {"IPv6 loopback", "http://[::1]:8480/x", false, UrlParts{"http", "[::1]", "8480", false, "/x", false, false},
       true},
      {"IPv6 loopback written long", "http://[0:0:0:0:0:0:0:1]/", false,
       UrlParts{"http", "[::1]", "", false, "/", false, false}, true},
      {"another IPv6 address", "http://[::2]/", false, UrlParts{"http", "[::2]", "", false, "/", false, false}, false},
      {"a short IPv4 form", "http://127.1/", false, UrlParts{"http", "127.0.0.1", "", false, "/", false, false}, true},
      {"a hexadecimal IPv4 form", "http://0x7f000002/", false,
       UrlParts{"http", "127.0.0.2", "", false, "/", false, false}, true},
      {"localhost", "http://LOCALHOST:9/", false, UrlParts{"http", "localhost", "9", false, "/", false, false}, true},
      {"blanks in the path", "https://hosts.test/a b", true,
       UrlParts{"https", "hosts.test", "", false, "/a b", false, false}, false},
      {"blanks refused unless allowed", "https://hosts.test/a b", false, std::nullopt, false},
      {"a blank in the host", "https://hosts .test", true, std::nullopt, false},
      {"no scheme", "hosts.test", false, std::nullopt, false},
      {"no host", "https://", false, std::nullopt, false},
      {"a port that is no number", "https://hosts.test:port", false, std::nullopt, false},
      {"a file URL has no host", "file:///etc/passwd", false, std::nullopt, false},
      {"no authority at all", "javascript:alert(1)", false, std::nullopt, false},
      {"empty", "", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UrlParseOptions options;
    options.allowSpaces = c.allowSpaces;
    const std::optional<UrlParts> parts = ParseUrl(c.url, options);
    // Both optionals are dereferenced below, so a mismatch has to end the test here; the rows
    // after it are then not run.
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->scheme, c.parts->scheme);
    EXPECT_EQ(parts->host, c.parts->host);
    EXPECT_EQ(parts->port, c.parts->port);
    EXPECT_EQ(parts->hasUserInfo, c.parts->hasUserInfo);
    EXPECT_EQ(parts->path, c.parts->path);
    EXPECT_EQ(parts->hasQuery, c.parts->hasQuery);
    EXPECT_EQ(parts->hasFragment, c.parts->hasFragment);
    EXPECT_EQ(platform::IsLoopbackHost(parts->host), c.loopback);
  }
  // UrlScheme takes no options: the blank in the path does not stop it, the scheme comes back in
  // lower case, and text without a scheme gives an empty string.
  EXPECT_EQ(platform::UrlScheme("HTTPS://hosts.test/a b"), "https");
  EXPECT_EQ(platform::UrlScheme("not a url"), "");
}

// What the download engine fetches, the first URL and every redirect: https, or plain http to this machine only,
// however the address is written.
TEST(UrlPartsTest, DownloadsAreHttpsOrHttpToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cdn.example.test/p/a b.zip", true}, {"HTTPS://cdn.example.test", true},
      {"http://127.0.0.1:8080/a.zip", true},        {"http://127.1/a.zip", true},
      {"http://[::1]/a.zip", true},                 {"http://localhost/a.zip", true},
      {"http://user@127.0.0.1/a.zip", true},        {"http://cdn.example.test/a.zip", false},
      {"http://127.0.0.1@cdn.example.test/", false}, {"http://127.0.0.1.example.test/", false},
      {"http://[::2]/a.zip", false},                {"ftp://127.0.0.1/a.zip", false},
      {"cdn.example.test/a.zip", false},            {"https://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::IsAllowedDownloadUrl(c.url), c.allowed) << c.url;
}

// A redirect's Location as libcurl follows it: absolute as it is, relative against the URL that answered.
TEST(UrlPartsTest, ARedirectLeadsWhereItsLocationSaysFromTheUrlThatAnswered) {
  struct Case {
    const char* name;
    const char* from;
    const char* location;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"absolute", "https://cdn.test/a/b.zip", "http://far.test/c.zip", "http://far.test/c.zip"},
      {"a path on the same host", "https://cdn.test/a/b.zip", "/c.zip", "https://cdn.test/c.zip"},
      {"relative to the folder", "https://cdn.test/a/b.zip", "c.zip", "https://cdn.test/a/c.zip"},
      {"scheme-relative keeps the scheme", "https://cdn.test/a", "//far.test/c", "https://far.test/c"},
      {"another scheme", "https://cdn.test/a", "ftp://cdn.test/a", "ftp://cdn.test/a"},
      {"a Location that is no URL", "https://cdn.test/a", "http://[bad/", std::nullopt},
      {"no base", "", "/c.zip", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt equals only nullopt here, so an empty string returned for a bad Location would fail
    // the row.
    EXPECT_EQ(platform::RedirectTarget(c.from, c.location), c.target);
  }
}

}  // namespace
