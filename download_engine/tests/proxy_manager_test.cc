/*
 * Checks that proxy settings are handed out as shared snapshots which stay intact while newer ones
 * replace them. The fake settings are the source, a ProxyManager reads them and publishes a
 * dictionary, and a holder keeps the one it took. The sessions container sits on top and replaces
 * its whole manager on each open.
 */
#include "download_engine/proxy_manager.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download_engine/dle_global_sessions_container.h"
#include "download_engine/tests/engine_sandbox.h"
#include "platform/fakes/proxy_settings_fake.h"

namespace {

using platform::ProxyDictionary;

class ProxyManagerTest : public ::testing::Test {
 protected:
  enginetest::Sandbox sandbox;
  platform::FakeProxySettings settings{ProxyDictionary{{platform::kProxyHTTPEnable, "1"},
                                                      {platform::kProxyHTTPProxy, "first.example"}}};
};

TEST_F(ProxyManagerTest, ASnapshotStaysWholeWhileTheSettingsAreReRead) {
  ProxyManager manager("http://h/f");
  ProxyManager::Dictionary before = manager.gProxyDict();
  ASSERT_NE(before, nullptr);
  // The fake changes first and the manager is told afterwards; the re-read publishes a new
  // dictionary and leaves the held one untouched.
  settings.Set(ProxyDictionary{{platform::kProxyHTTPEnable, "1"}, {platform::kProxyHTTPProxy, "second.example"}});
  manager.proxyHasChanged();
  EXPECT_EQ(before->at(platform::kProxyHTTPProxy), "first.example");
  EXPECT_EQ(manager.gProxyDict()->at(platform::kProxyHTTPProxy), "second.example");
  // Having no settings at all fails and publishes null, which differs from an empty dictionary.
  settings.Set(std::nullopt);
  EXPECT_FALSE(manager.obtainProxySettings());
  EXPECT_EQ(manager.gProxyDict(), nullptr);
}

TEST_F(ProxyManagerTest, ThreadsTakingTheSnapshotWhileItIsSwappedSeeWholeDictionaries) {
  ProxyManager manager("http://h/f");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        ProxyManager::Dictionary dictionary = manager.gProxyDict();
        // Both publishing paths below supply exactly two entries, so null or another size can only
        // come from a broken swap.
        if (dictionary == nullptr || dictionary->size() != 2) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    auto fresh = std::make_shared<const ProxyDictionary>(ProxyDictionary{
        {platform::kProxyHTTPEnable, "1"}, {platform::kProxyHTTPProxy, "p" + std::to_string(i) + ".example"}});
    manager.setGProxyDict(fresh);
    // Re-reads from the fake are mixed in 20 times over the 2000 swaps, so both ways of publishing
    // run against the readers.
    if (i % 100 == 0) manager.proxyHasChanged();
  }
  stop = true;
  // Joining before the check makes the count final.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(ProxyManagerTest, TheSessionsContainerMakesAFreshManagerAndClearsTheCookieOnEachOpen) {
  DLEGlobalSessionsContainer sessions;
  ErrorStruct error;
  EXPECT_FALSE(sessions.init(nullptr, error));
  EXPECT_EQ(error.errorType, ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(error.errorMessage, "Input preference is null");
  EXPECT_TRUE(error.isResumable);

  DLEPreference preference;
  preference.serverFullPath = "https://h/f";
  ASSERT_TRUE(sessions.init(&preference, error));
  std::shared_ptr<ProxyManager> first = sessions.getProxyManager();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->url(), "https://h/f");
  // The cookie is set before opening so that its clearing can be seen.
  sessions.setCookie("id=1");
  // An empty dictionary is a valid setting, so the new manager must hold a non-null, empty
  // snapshot.
  settings.Set(ProxyDictionary{});
  ASSERT_TRUE(sessions.openHTTPConnection());
  EXPECT_NE(sessions.getProxyManager(), first);
  EXPECT_TRUE(sessions.getProxyManager()->gProxyDict()->empty());
  EXPECT_EQ(first->gProxyDict()->at(platform::kProxyHTTPProxy), "first.example");  // still whole for its holder
  EXPECT_EQ(sessions.getCookie(), "");
  // Closing drops the container's manager, while the one in first lives on through its own
  // pointer.
  sessions.close();
  EXPECT_EQ(sessions.getProxyManager(), nullptr);
}

}  // namespace
