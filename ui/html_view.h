// HtmlView: one web view that shows an installer page inside a parent view, with the page bridge between the page
// and native code. Start here for the web UI.
//
// Linux model: a WebKitGTK web view (webkit2gtk-4.1) placed in a GtkFixed parent (ui/native_view.h), positioned in
// top-left coordinates. The page calls native code through window[jsObjectName] (a user script at document start
// in the top frame) whose every method posts {token, method, arguments as text} to one script-message handler;
// only posts that carry the view's own random token count, and only pages loaded from the bundle's resources or
// from a host of the service-host table (ui/bridge_origins.h) get the object at all. Native code calls the page's
// global function messageFromNativeFnName with both texts JSON-escaped. Each view browses privately (its own
// ephemeral website data, no history, no drops, no context menu unless the root-owned "webview.debug" marker is in
// the local Application Support folder). A new window a page asks for opens in the user's browser (http and https
// only) and the view stays where it is. Plain-http pages other than loopback are refused in the main frame.
// Proxy challenges are answered from HTMLViewProxyManager (ui/html_view_proxy_manager.h); server challenges are
// WebKit's own.
//
// Load results reach the owner through the callbacks of the creation record, on the main thread: complete when a
// frame finished, child frames included, each with its own address (a child frame's load is reported from a script
// world of the view's own, which no page script can reach or post from); an error when the page itself failed
// (type 1: the host could not be reached, type 2: anything else, with an error code of ui/html_view_init_data.h or
// the HTTP status of 401 and above); a warning when another resource failed or the page load was cancelled. A view
// that is being destroyed calls nothing back.
//
// Thread rules: createHtmlView, ResizeView, setAuthProxy and the destructor belong to the main thread (called from
// another thread they run there, the caller waiting). setUrl, showView, hideView and focusView may be called from
// any thread and wait until the main thread did them; sendMessageToView may be called from any thread and does not
// wait (messages keep their order). Ownership: the HtmlView owns its web view; the parent view is not owned. The
// operations are virtual so that a test double (ui/fakes/html_view_fake.h) can stand in for a view.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ui/html_view_init_data.h"
#include "ui/native_view.h"

namespace QUILUtils::UIUtils {

class WebViewDelegate;

class HtmlView {
 public:
  HtmlView();
  virtual ~HtmlView();
  HtmlView(const HtmlView&) = delete;
  HtmlView& operator=(const HtmlView&) = delete;

  // Makes the web view in the record's parent and loads initUrl when given. A view made before is destroyed first.
  // False in the elevated child (no web view runs there) and when initUrl could not be loaded.
  virtual bool createHtmlView(const HtmlViewInitData& data);
  // False without a web view.
  virtual bool setUrl(const std::string& url);
  virtual bool sendMessageToView(const std::string& name, const std::string& data);
  virtual bool showView();
  virtual bool hideView();
  // The view takes its window's keyboard focus (a view shown in place of another has none of its own). False
  // without a web view.
  virtual bool focusView();
  // Places the view at (x, y) from the parent's top-left corner with the given size.
  virtual void ResizeView(int width, int height, int x, int y);
  // Stores the proxy pair for every view and registers this one as a user of it.
  virtual void setAuthProxy(const std::string& user, const std::string& password);

  // The WebKitWebView, or null without one.
  virtual ui::NativeView getWebView() const;

 private:
  std::shared_ptr<WebViewDelegate> current() const;
  std::shared_ptr<WebViewDelegate> take();

  mutable std::mutex mutex_;
  std::shared_ptr<WebViewDelegate> delegate_;  // guarded by mutex_; made and released on the main thread
};

// Tests only: views created from now on use this HTTP proxy ("" restores the system's proxy settings).
void SetWebViewProxyForTesting(const std::string& proxyUrl);

}  // namespace QUILUtils::UIUtils
