// The proxy credential store and its use by web views: the store lives while views use it, and a web view behind
// an authenticating proxy (the loopback test server in proxy mode) answers its challenge once from the store.
#include "ui/html_view_proxy_manager.h"

#include <gtest/gtest.h>

#include "testsupport/http_test_server.h"
#include "ui/bridge_origins.h"
#include "ui/fakes/web_test_support.h"
#include "ui/html_view.h"

namespace {

using QUILUtils::UIUtils::HTMLViewProxyManager;
using uitest::Event;

TEST(HTMLViewProxyManagerTest, StoreLivesWhileViewsUseIt) {
  int first = 0;
  int second = 0;
  ASSERT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);
  // Removing from a store that does not exist changes nothing.
  HTMLViewProxyManager::removeWebViewReference(&first);
  EXPECT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);

  HTMLViewProxyManager::addWebViewReference(&first);
  HTMLViewProxyManager::addWebViewReference(&first);
  HTMLViewProxyManager::addWebViewReference(&second);
  HTMLViewProxyManager* store = HTMLViewProxyManager::existingInstance();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->getWebViewInstances().size(), 2u);
  store->setProxyCrdentials(std::string("user"), std::string("secret"));

  // One view goes: the store and its pair stay for the other.
  HTMLViewProxyManager::removeWebViewReference(&first);
  ASSERT_EQ(HTMLViewProxyManager::existingInstance(), store);
  EXPECT_EQ(store->getProxyUsername(), "user");
  EXPECT_EQ(store->getProxyPassword(), "secret");

  // The last one goes: so does the store, and the pair with it.
  HTMLViewProxyManager::removeWebViewReference(&second);
  EXPECT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);
  HTMLViewProxyManager* fresh = HTMLViewProxyManager::getHTMLViewProxyManagerInstance();
  EXPECT_EQ(fresh->getProxyUsername(), std::nullopt);
  EXPECT_TRUE(fresh->getWebViewInstances().empty());
  HTMLViewProxyManager::addWebViewReference(&first);
  HTMLViewProxyManager::removeWebViewReference(&first);
  EXPECT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);
}

TEST(HtmlViewProxyTest, ProxyChallengesAreAnsweredOnceFromTheStore) {
  if (!uitest::StartGtk()) GTEST_SKIP() << "no display to show web views on";
  uitest::TestWindow window;
  const struct {
    const char* name;
    std::string user;  // stored through the creation record
    std::string password;
    size_t requests;         // what reached the proxy
    bool loads;
  } cases[] = {
      {"right pair: loads without a prompt", "proxyuser", "proxy secret", 2, true},
      {"wrong pair: one retry, then error type 1", "proxyuser", "wrong", 2, false},
      {"nothing stored: error type 1", "", "", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpTestServer proxy;
    proxy.RequireProxyAuth("proxyuser", "proxy secret");
    testsupport::HttpReply page;
    page.headers = {{"Content-Type", "text/html"}};
    page.body = "<body style='background:#3c3'><h1 style='background:#c33'>through the proxy</h1></body>";
    proxy.SetDefaultReply(page);
    ASSERT_TRUE(proxy.Start());
    QUILUtils::UIUtils::SetWebViewProxyForTesting(proxy.BaseUrl());
    // The proxy answers for every host; the page's address is its own.
    const std::string url = proxy.BaseUrl() + "/behind-the-proxy.html";

    uitest::Recorder recorder;
    QUILUtils::UIUtils::HtmlViewInitData data = recorder.Record(window.parent());
    data.proxyUserName = c.user;
    data.proxyPassword = c.password;
    data.initUrl = url;
    QUILUtils::UIUtils::HtmlView view;
    ASSERT_TRUE(view.createHtmlView(data));
    view.ResizeView(446, 680, 0, 0);
    ASSERT_TRUE(recorder.WaitFor(c.loads ? Event::kComplete : Event::kError));
    uitest::Evaluate(view.getWebView(), "1");
    uitest::Drain();

    const std::vector<testsupport::RecordedRequest> requests = proxy.Requests();
    EXPECT_EQ(requests.size(), c.requests);
    ASSERT_FALSE(requests.empty());
    // Asked as a proxy (absolute target), first without credentials.
    EXPECT_EQ(requests[0].target, url);
    EXPECT_FALSE(requests[0].Header("Proxy-Authorization").has_value());
    if (c.loads) {
      ASSERT_EQ(recorder.events.size(), 1u);
      EXPECT_EQ(recorder.events[0].kind, Event::kComplete);
      EXPECT_TRUE(uitest::SnapshotShowsAPage(view.getWebView(), "html_view_through_proxy"));
    } else {
      ASSERT_EQ(recorder.events.size(), 1u);
      const Event& error = recorder.events[0];
      EXPECT_EQ(error.kind, Event::kError);
      EXPECT_EQ(error.type, QUILUtils::UIUtils::kLoadErrorCannotConnect);
      EXPECT_EQ(error.first, url);
      EXPECT_EQ(error.code, QUILUtils::UIUtils::kHTTPProxyAuthenticationRequired);
    }
  }
  QUILUtils::UIUtils::SetWebViewProxyForTesting("");
}

}  // namespace
