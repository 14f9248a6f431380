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
    bool allowSpaces;
    std::optional<UrlParts> parts;  // scheme, host, port, user info, path, query, fragment; nullopt: refused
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
  EXPECT_EQ(platform::UrlScheme("HTTPS://hosts.test/a b"), "https");
  EXPECT_EQ(platform::UrlScheme("not a url"), "");
}

}  // namespace
