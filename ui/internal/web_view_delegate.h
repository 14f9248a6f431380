// WebViewDelegate: the controller behind one HtmlView. It makes the WebKitWebView in its parent, loads pages,
// carries the bridge both ways, turns WebKit's load events into the owner's complete, error and warning callbacks,
// and refuses what installer pages may not do (history, drops, context menus outside debug mode, new windows,
// plain-http main frames other than loopback).
//
// Thread rules: main thread only; HtmlView brings every call here. A callback of the owner may destroy the
// HtmlView, so nothing of the controller is touched after a callback returns. Ownership: owns the web view (one
// reference) and its content manager; the parent is watched, not owned.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/bridge_origins.h"
#include "ui/html_view_init_data.h"

namespace QUILUtils::UIUtils {

class WebViewDelegate {
 public:
  WebViewDelegate();
  ~WebViewDelegate();
  WebViewDelegate(const WebViewDelegate&) = delete;
  WebViewDelegate& operator=(const WebViewDelegate&) = delete;

  bool createWebView(const HtmlViewInitData& data);
  // Removes the web view from its parent and releases it; later calls do nothing.
  bool deleteWebView();
  bool setUrl(const std::string& url);
  void sendMessageToView(const std::string& name, const std::string& data);
  // Reads "script" and "index": index 0 (or none) evaluates the script in the main frame, waiting for it, and
  // stores its text under "retVal"; another index evaluates nothing.
  void executeScript(std::map<std::string, std::string>& request);
  void showView();
  void hideView();
  // The view becomes its window's focused widget: keys typed in the window reach the page.
  void focusView();
  void ResizeView(int x, int y, int width, int height);
  void setAuthProxy(const std::string& user, const std::string& password);

  WebKitWebView* getWebView() const { return webView_; }
  bool isDebugMode() const { return isDebugMode_; }

 private:
  struct Callbacks;

  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean OnContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                WebKitHitTestResult* hit, gpointer self);
  static gboolean OnAuthenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static gboolean OnLoadFailedWithTlsErrors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                                            GTlsCertificateFlags errors, gpointer self);
  static void OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                                    gpointer self);
  static void OnResourceFailed(WebKitWebResource* resource, GError* error, gpointer self);
  static void OnResourceFinished(WebKitWebResource* resource, gpointer self);
  static void OnResourceGone(gpointer self, GObject* resource);
  static void OnScriptMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);
  static void OnFrameLoaded(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);
  static void OnParentSizeAllocate(GtkWidget* parent, GdkRectangle* allocation, gpointer self);

  void HandleBridgeMessage(JSCValue* message);
  // A failure of the page (main frame) or of another resource, sorted into an error or a warning by its URLs.
  void ReportFailure(int type, const std::string& pageUrl, const std::string& failingUrl, int code);
  void ReportError(int type, const std::string& url, int code);
  void ReportWarning(int type, const std::string& pageUrl, const std::string& resourceUrl, int code);
  void ReportComplete(const std::string& url);
  void ForgetResource(WebKitWebResource* resource);
  void ForgetResources();
  // Runs `work` on a later turn of the main loop unless the web view is gone by then.
  void Post(std::function<void(WebViewDelegate&)> work);
  std::string CurrentUri() const;
  void ApplySize();

  HtmlViewInitData initData_;
  WebKitWebView* webView_ = nullptr;
  WebKitUserContentManager* contentManager_ = nullptr;
  WebKitWebContext* ownContext_ = nullptr;  // a private view's own context, when it accepts the local services
  GtkWidget* parent_ = nullptr;  // weak pointer: cleared when the parent goes
  GtkWidget* holder_ = nullptr;  // what is placed in the parent (ui/internal/view_holder.h); holds a reference
  GCancellable* scripts_ = nullptr;  // cancelled when the web view goes
  bool isDebugMode_ = false;
  std::string token_;
  ui::BridgeOrigins origins_;
  std::shared_ptr<bool> alive_;

  // The view's size and the parent's last size, which the view follows.
  int width_ = 0;
  int height_ = 0;
  int parentWidth_ = 0;
  int parentHeight_ = 0;
  // The view follows the parent's size until its owner places it (ResizeView); a placed view keeps its geometry,
  // so that views laid out side by side never grow their parent through each other.
  bool followParent_ = true;

  // The main frame's current load: reported as failed, so no complete follows.
  bool mainLoadFailed_ = false;
  // Loads the view refused itself and reported already: WebKit's own failure of them follows. Kept until that
  // failure or the load's end, as challenges come from the network process and may arrive before the load's
  // start is reported.
  std::string policyRefusedUrl_;     // the page's response was refused
  bool proxyRefusalPending_ = false;  // a proxy challenge was cancelled

  std::vector<WebKitWebResource*> resources_;  // sub-resources whose signals are connected
};

}  // namespace QUILUtils::UIUtils
