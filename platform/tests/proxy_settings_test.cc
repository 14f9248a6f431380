#include "platform/proxy_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxySettingsTest, ProxyUrlsBecomeDictionaryEntries) {
  using platform::ProxyDictionary;
  struct Case {
    const char* url;
    bool secure;
    bool added;
    ProxyDictionary expected;
  } cases[] = {
      {"http://proxy.corp:3128", false, true, {{"HTTPEnable", "1"}, {"HTTPProxy", "proxy.corp"}, {"HTTPPort", "3128"}}},
      {"http://proxy.corp:3128/",
       true,
       true,
       {{"HTTPSEnable", "1"}, {"HTTPSProxy", "proxy.corp"}, {"HTTPSPort", "3128"}}},
      {"http://proxy.corp", false, true, {{"HTTPEnable", "1"}, {"HTTPProxy", "proxy.corp"}, {"HTTPPort", "80"}}},
      {"http://user:secret@proxy.corp:8080",
       false,
       true,
       {{"HTTPEnable", "1"}, {"HTTPProxy", "proxy.corp"}, {"HTTPPort", "8080"}}},
      {"http://[::1]", false, true, {{"HTTPEnable", "1"}, {"HTTPProxy", "[::1]"}, {"HTTPPort", "80"}}},
      {"direct://", false, false, {}},
      {"socks5://proxy.corp:1080", false, false, {}},
      {"http://", false, false, {}},
      {"garbage", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ProxyDictionary dictionary;
    EXPECT_EQ(platform::AddProxyEntry(c.url, c.secure, dictionary), c.added) << c.url;
    EXPECT_EQ(dictionary, c.expected) << c.url;
  }
}

TEST(ProxySettingsTest, ReplacementServiceAnswers) {
  struct Fixed : platform::ProxySettingsService {
    std::optional<platform::ProxyDictionary> Copy(const std::string& url) override {
      return platform::ProxyDictionary{{"asked", url}};
    }
  } fixed;
  platform::SetProxySettingsServiceForTesting(&fixed);
  auto dictionary = platform::CopySystemProxyDictionary("http://h/");
  platform::SetProxySettingsServiceForTesting(nullptr);
  ASSERT_TRUE(dictionary.has_value());
  EXPECT_EQ(dictionary->at("asked"), "http://h/");
}

}  // namespace

namespace {

// libproxy always answers something (at least a direct connection); whatever it names is a complete entry.
TEST(ProxySettingsTest, LibproxyAnswersWithCompleteEntries) {
  auto dictionary = platform::CopySystemProxyDictionary("https://example.invalid/");
  ASSERT_TRUE(dictionary.has_value());
  if (dictionary->count(platform::kProxyHTTPSEnable)) {
    EXPECT_FALSE(dictionary->at(platform::kProxyHTTPSProxy).empty());
    EXPECT_FALSE(dictionary->at(platform::kProxyHTTPSPort).empty());
  }
  EXPECT_EQ(dictionary->count(platform::kProxyHTTPEnable), 0u) << "an https URL fills the https entry only";
}

}  // namespace
