/*
 * Runs one WebKitGTK view for a native owner: it builds and places the view, loads pages, passes
 * messages both ways over the script bridge, and turns WebKit's signals into the owner's load
 * callbacks. createWebView must come first. The load signals share mainLoadFailed_,
 * policyRefusedUrl_ and proxyRefusalPending_, which keep one failure from being reported twice or
 * followed by a completion. Signal handlers get the delegate as a raw pointer, so deleteWebView
 * disconnects them before it drops the view. Post defers work to the main loop and skips it once
 * the view is gone.
 */
#include "ui/internal/web_view_delegate.h"

#include <fcntl.h>

#include <cstdlib>
#include <utility>

#include "app/application_context_interface.h"
#include "foundation/application_log_hook.h"
#include "foundation/file_utils.h"
#include "foundation/process_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "platform/local_services_tls.h"
#include "platform/safe_open.h"
#include "ui/html_view_proxy_manager.h"
#include "ui/internal/bridge_script.h"
#include "ui/internal/load_errors.h"
#include "ui/internal/view_holder.h"
#include "ui/internal/web_view_settings.h"

namespace QUILUtils::UIUtils {
namespace {

constexpr char kTag[] = "HtmlView";
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};
constexpr char kDebugMarker[] = "webview.debug";
constexpr char kJsLogTag[] = "JS";
// Statuses from 401 up are reported as errors or warnings; a missing response counts as status 0
// and so stays below.
constexpr int kFirstErrorStatus = 401;

// The page's log functions and the levels they write at.
struct PageLogFunction {
  const char* name;
  int level;
};
constexpr PageLogFunction kPageLogFunctions[] = {
    {"logError", 50}, {"logWarn", 40}, {"logInfo", 30}, {"logDebug", 20}, {"logTrace", 10},
};

// The context every view shares: pages are documents, not a browsing history, so nothing is cached for later.
WebKitWebContext* SharedContext() {
  // Made at the first call and kept for the life of the process: the static holds a reference that
  // is not released, so views may come and go.
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_new();
    webkit_web_context_set_cache_model(made, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return made;
  }();
  return context;
}

std::string Text(const gchar* text) { return text != nullptr ? std::string(text) : std::string(); }

// Builds with the LOCAL environment: the loopback services' certificate, once it checks out against the CA that
// issued it, which the context then accepts for the loopback addresses and nowhere else; every other host meets
// the system store. Null when there is none to accept (release builds).
GTlsCertificate* LocalServicesCertificate() {
  const platform::LocalServicesTls tls = platform::GetLocalServicesTls();
  if (tls.caPem.empty() || tls.serverCertificatePem.empty()) return nullptr;
  GTlsCertificate* ca = g_tls_certificate_new_from_pem(tls.caPem.c_str(), -1, nullptr);
  GTlsCertificate* server = g_tls_certificate_new_from_pem(tls.serverCertificatePem.c_str(), -1, nullptr);
  // The null identity leaves host names unchecked. The pair counts only when verification raises
  // no flag at all, so an expired server certificate is refused too.
  const bool issued = ca != nullptr && server != nullptr && g_tls_certificate_verify(server, nullptr, ca) == 0;
  if (ca != nullptr) g_object_unref(ca);
  if (!issued) {
    Log(quil::QUIL_LOG_WARN, "The local services' certificate does not check out against their CA");
    if (server != nullptr) g_object_unref(server);
    return nullptr;
  }
  return server;
}

void AcceptForLoopback(WebKitWebContext* context, GTlsCertificate* certificate) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host);
  }
}

bool IsWebUrl(const std::string& url) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  const bool web = scheme != nullptr && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  g_free(scheme);
  return web;
}

// Plain http outside the loopback host: the connection could be read and changed on its way.
bool IsInsecureUrl(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NON_DNS, nullptr);
  if (uri == nullptr) return false;
  const bool plain = g_ascii_strcasecmp(g_uri_get_scheme(uri), "http") == 0;
  // GUri gives an IPv6 host without its brackets, so [::1] compares as ::1; the name localhost
  // does not match and counts as insecure.
  const std::string host = Text(g_uri_get_host(uri));
  g_uri_unref(uri);
  return plain && host != "127.0.0.1" && host != "::1";
}

// The debug marker counts only when it is a regular file of root's, so no user can switch the inspector on.
bool DebugMarkerPresent() {
  std::string folder;
  if (!FileUtils::GetDirectoryPath(FileUtils::PATH_MAKER_COMMON, folder)) return false;
  platform::SafeOpenOptions options;
  options.flags = O_RDONLY;
  options.owner = 0;
  return platform::OpenRegularFile(folder + "/" + kDebugMarker, options).valid();
}

std::string NewToken() {
  std::string first;
  std::string second;
  // Two GUIDs joined make the secret that a bridge message must carry; createWebView draws a new
  // one for each view.
  StringUtils::GUIDString(first);
  StringUtils::GUIDString(second);
  return first + second;
}

std::string StringProperty(JSCValue* object, const char* name) {
  // The getter returns a new reference, which is dropped whatever the type. An absent member or
  // one that is no text gives an empty string.
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value != nullptr && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    out = Text(text);
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

// The texts of an array member, in order; empty when the member is absent or no array. An item
// that is no text becomes an empty one, so later arguments keep their positions: ["a", 5, "b"]
// gives "a", "", "b".
std::vector<std::string> StringArrayProperty(JSCValue* object, const char* name) {
  std::vector<std::string> out;
  JSCValue* array = jsc_value_object_get_property(object, name);
  if (array != nullptr && jsc_value_is_array(array)) {
    JSCValue* length = jsc_value_object_get_property(array, "length");
    const int32_t count = length != nullptr ? jsc_value_to_int32(length) : 0;
    if (length != nullptr) g_object_unref(length);
    for (int32_t i = 0; i < count; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(array, static_cast<guint>(i));
      gchar* text = item != nullptr && jsc_value_is_string(item) ? jsc_value_to_string(item) : nullptr;
      out.push_back(Text(text));
      g_free(text);
      if (item != nullptr) g_object_unref(item);
    }
  }
  if (array != nullptr) g_object_unref(array);
  return out;
}

void OpenInBrowser(const std::string& url) {
  if (!IsWebUrl(url)) {
    Log(quil::QUIL_LOG_WARN, "A page asked for a new window that is not an http or https page; refused");
    return;
  }
  ProcessUtils::OpenURL(url, false);
}

// Shared by executeScript, which waits on done, and OnScriptDone, which sets it; each side holds
// its own shared_ptr, so either may end first.
struct ScriptResult {
  bool done = false;
  std::string text;
};

void OnScriptDone(GObject* view, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<ScriptResult>*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    // undefined and null leave the text empty instead of turning into the words "undefined" and
    // "null".
    if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
      gchar* text = jsc_value_to_string(value);
      (*pending)->text = Text(text);
      g_free(text);
    }
    g_object_unref(value);
  }
  // A script that throws or is cancelled gives an error and no value; done is still set, or
  // executeScript would wait forever.
  if (error != nullptr) g_error_free(error);
  (*pending)->done = true;
  delete pending;
}

}  // namespace

WebViewDelegate::WebViewDelegate() = default;

// deleteWebView returns at once when the owner has already called it, so the destructor may repeat
// it.
WebViewDelegate::~WebViewDelegate() { deleteWebView(); }

bool WebViewDelegate::createWebView(const HtmlViewInitData& data) {
  isDebugMode_ = DebugMarkerPresent();
  initData_ = data;
  // Token and origins go into the bridge script below and are checked again in
  // HandleBridgeMessage, so they must be set before the script is built.
  token_ = NewToken();
  origins_ = ui::CurrentBridgeOrigins();
  // A new flag for each view: work that Post queued for an earlier view holds a weak pointer to
  // the old flag and finds it expired.
  alive_ = std::make_shared<bool>(true);
  scripts_ = g_cancellable_new();

  contentManager_ = webkit_user_content_manager_new();
  g_signal_connect(contentManager_, (std::string("script-message-received::") + ui::kBridgeHandlerName).c_str(),
                   G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(contentManager_, ui::kBridgeHandlerName);
  WebKitUserScript* script = webkit_user_script_new(
      ui::BridgeUserScript(initData_.jsObjectName, token_, origins_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contentManager_, script);
  webkit_user_script_unref(script);
  // Child frames report their own loads from a world of their own.
  g_signal_connect(contentManager_, (std::string("script-message-received::") + ui::kFrameLoadedHandlerName).c_str(),
                   G_CALLBACK(OnFrameLoaded), this);
  webkit_user_content_manager_register_script_message_handler_in_world(contentManager_, ui::kFrameLoadedHandlerName,
                                                                       ui::kFrameWorldName);
  WebKitUserScript* frames = webkit_user_script_new_for_world(
      ui::FrameLoadUserScript().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, ui::kFrameWorldName, nullptr, nullptr);
  webkit_user_content_manager_add_script(contentManager_, frames);
  webkit_user_script_unref(frames);

  // A context accepts a certificate for its own website data only, and a private view of the shared context has
  // data of its own: such a view gets a private context of its own to accept the local services' certificate.
  WebKitWebContext* context = SharedContext();
  if (GTlsCertificate* local = LocalServicesCertificate()) {
    if (initData_.enablePrivateBrowsing) {
      ownContext_ = webkit_web_context_new_ephemeral();
      webkit_web_context_set_cache_model(ownContext_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
      context = ownContext_;
    }
    AcceptForLoopback(context, local);
    g_object_unref(local);
  }
  webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          contentManager_, "is-ephemeral",
                                          initData_.enablePrivateBrowsing ? TRUE : FALSE, nullptr));
  // Sinks the floating reference, so the delegate owns one of its own besides the container's;
  // deleteWebView releases it.
  g_object_ref_sink(webView_);

  WebKitSettings* settings = webkit_web_view_get_settings(webView_);
  webkit_settings_set_enable_tabs_to_links(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, isDebugMode_ ? TRUE : FALSE);

  WebKitWebsiteDataManager* data_manager = webkit_web_view_get_website_data_manager(webView_);
  // With the fail policy a refused certificate ends the load and arrives in
  // OnLoadFailedWithTlsErrors.
  webkit_website_data_manager_set_tls_errors_policy(data_manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  // The cookies of the view's own website data, a private view's included: every cookie is taken, those of the
  // remote content frame and the sign-in pages' other sites too.
  webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(data_manager),
                                          WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
  if (const std::string testProxy = ui::WebViewTestProxy(); !testProxy.empty()) {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(testProxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data_manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }

  // Nothing may be dropped on an installer page.
  gtk_drag_dest_unset(GTK_WIDGET(webView_));

  // Each handler gets this as its data, and deleteWebView disconnects them by that value; a
  // handler connected with other data would be missed there.
  g_signal_connect(webView_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(webView_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(webView_, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(webView_, "authenticate", G_CALLBACK(OnAuthenticate), this);
  g_signal_connect(webView_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(webView_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(webView_, "load-failed-with-tls-errors", G_CALLBACK(OnLoadFailedWithTlsErrors), this);
  g_signal_connect(webView_, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), this);

  parent_ = static_cast<GtkWidget*>(initData_.parentViewPtr);
  if (parent_ != nullptr && GTK_IS_CONTAINER(parent_)) {
    // The owner's parent is not referenced: GLib sets parent_ to null if the parent goes first,
    // and deleteWebView then leaves it alone.
    g_object_add_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
    GtkAllocation allocation;
    gtk_widget_get_allocation(parent_, &allocation);
    // An unallocated parent is 1 x 1; the view then starts empty and grows with the parent's first allocation.
    if (gtk_widget_get_realized(parent_) && allocation.width > 1) {
      parentWidth_ = allocation.width;
      parentHeight_ = allocation.height;
    }
    width_ = parentWidth_;
    height_ = parentHeight_;
    holder_ = ui::ViewHolderNew();
    g_object_ref_sink(holder_);
    gtk_container_add(GTK_CONTAINER(holder_), GTK_WIDGET(webView_));
    ApplySize();
    if (GTK_IS_FIXED(parent_)) {
      gtk_fixed_put(GTK_FIXED(parent_), holder_, 0, 0);
    } else {
      gtk_container_add(GTK_CONTAINER(parent_), holder_);
    }
    g_signal_connect(parent_, "size-allocate", G_CALLBACK(OnParentSizeAllocate), this);
  } else {
    // With no parent, or one that is no container, the view is made but placed nowhere, and it
    // gets no holder.
    parent_ = nullptr;
    ApplySize();
  }
  if (initData_.showOnInit) showView();

  setAuthProxy(initData_.proxyUserName, initData_.proxyPassword);
  return true;
}

bool WebViewDelegate::deleteWebView() {
  if (webView_ == nullptr) return true;
  *alive_ = false;
  // Cancelling makes a pending evaluation call OnScriptDone, which ends the loop of an
  // executeScript that is waiting further up the stack.
  g_cancellable_cancel(scripts_);
  ForgetResources();
  // Handlers carry this as a raw pointer and must be gone before the widget is destroyed, since
  // destruction can emit signals.
  g_signal_handlers_disconnect_by_data(webView_, this);
  g_signal_handlers_disconnect_by_data(contentManager_, this);
  webkit_user_content_manager_unregister_script_message_handler(contentManager_, ui::kBridgeHandlerName);
  webkit_user_content_manager_unregister_script_message_handler_in_world(contentManager_, ui::kFrameLoadedHandlerName,
                                                                         ui::kFrameWorldName);
  webkit_user_content_manager_remove_all_scripts(contentManager_);
  if (parent_ != nullptr) {
    g_signal_handlers_disconnect_by_data(parent_, this);
    // GLib holds the address of parent_ inside this object, so the registration has to go before
    // the delegate is freed.
    g_object_remove_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
    parent_ = nullptr;
  }
  // Destroying takes the widget out of its container, which drops the container's reference; the
  // unref after it gives up the delegate's own.
  gtk_widget_destroy(GTK_WIDGET(webView_));
  g_object_unref(webView_);
  webView_ = nullptr;
  if (holder_ != nullptr) {
    gtk_widget_destroy(holder_);
    g_object_unref(holder_);
    holder_ = nullptr;
  }
  g_object_unref(contentManager_);
  contentManager_ = nullptr;
  if (ownContext_ != nullptr) g_object_unref(ownContext_);
  ownContext_ = nullptr;
  g_object_unref(scripts_);
  scripts_ = nullptr;
  return true;
}

bool WebViewDelegate::setUrl(const std::string& url) {
  if (webView_ == nullptr) return true;
  // Checked here so that no request is sent; a redirect to plain http is met later, in
  // OnDecidePolicy.
  if (IsInsecureUrl(url)) {
    Log(quil::QUIL_LOG_WARN, "A plain-http page was refused");
    // Posted, not called, so the owner's callback does not run inside its own setUrl call.
    Post([url](WebViewDelegate& self) {
      self.ReportError(kLoadErrorOther, url, kURLErrorInsecureConnectionRefused);
    });
    return true;
  }
  webkit_web_view_load_uri(webView_, url.c_str());
  return true;
}

void WebViewDelegate::sendMessageToView(const std::string& name, const std::string& data) {
  if (webView_ == nullptr) return;
  // The call is aimed at the page shown now; while its origin has no bridge, the message is
  // dropped and not kept for a later page.
  if (!origins_.Admits(CurrentUri())) {
    Log(quil::QUIL_LOG_WARN, "A message for the page was dropped: the page has no bridge");
    return;
  }
  const std::string script = ui::NativeToPageCall(initData_.messageFromNativeFnName, name, data, origins_);
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Runs a script and waits for its result, which goes into the request as retVal; a script that
// fails gives an empty text. The wait runs the main loop, so other events and callbacks, even
// deleteWebView, can happen before it returns. After the loop only pending and request are used,
// not the delegate.
void WebViewDelegate::executeScript(std::map<std::string, std::string>& request) {
  if (webView_ == nullptr) return;
  const auto index = request.find("index");
  // A missing index, 0 or a text that does not start with a number runs the script; with index 2
  // the call returns and retVal is not set.
  if (index != request.end() && std::atoi(index->second.c_str()) != 0) return;
  const std::string script = request["script"];
  auto pending = std::make_shared<ScriptResult>();
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      scripts_, OnScriptDone, new std::shared_ptr<ScriptResult>(pending));
  while (!pending->done) g_main_context_iteration(nullptr, TRUE);
  request["retVal"] = pending->text;
}

void WebViewDelegate::showView() {
  if (webView_ == nullptr) return;
  gtk_widget_show(GTK_WIDGET(webView_));
  if (holder_ != nullptr) gtk_widget_show(holder_);
}

void WebViewDelegate::focusView() {
  if (webView_ != nullptr) gtk_widget_grab_focus(GTK_WIDGET(webView_));
}

void WebViewDelegate::hideView() {
  if (webView_ == nullptr) return;
  gtk_widget_hide(GTK_WIDGET(webView_));
  if (holder_ != nullptr) gtk_widget_hide(holder_);
}

void WebViewDelegate::ResizeView(int x, int y, int width, int height) {
  if (webView_ == nullptr) return;
  width_ = width;
  height_ = height;
  // From here on the owner sets the size; OnParentSizeAllocate only keeps the parent's measure up
  // to date.
  followParent_ = false;
  ApplySize();
  if (parent_ != nullptr && holder_ != nullptr && GTK_IS_FIXED(parent_)) {
    gtk_fixed_move(GTK_FIXED(parent_), holder_, x, y);
  }
}

void WebViewDelegate::setAuthProxy(const std::string& user, const std::string& password) {
  if (webView_ == nullptr) return;
  HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->setProxyCrdentials(user, password);
  HTMLViewProxyManager::addWebViewReference(webView_);
}

void WebViewDelegate::ApplySize() {
  GtkWidget* placed = holder_ != nullptr ? holder_ : GTK_WIDGET(webView_);
  // GTK reads -1 as no request at all, so a negative value becomes 0: width -1 and height 300 ask
  // for 0 x 300.
  gtk_widget_set_size_request(placed, width_ > 0 ? width_ : 0, height_ > 0 ? height_ : 0);
}

std::string WebViewDelegate::CurrentUri() const {
  return webView_ != nullptr ? Text(webkit_web_view_get_uri(webView_)) : std::string();
}

// Runs the work on a later turn of the main loop. The alive flag is held weakly: the pointer
// expires with the delegate, and deleteWebView sets the flag to false while the delegate lives on.
// self is touched only after both checks.
void WebViewDelegate::Post(std::function<void(WebViewDelegate&)> work) {
  struct Posted {
    std::weak_ptr<bool> alive;
    WebViewDelegate* self;
    std::function<void(WebViewDelegate&)> work;
  };
  auto* posted = new Posted{alive_, this, std::move(work)};
  // The destroy notify frees the item whether or not the work ran, and G_SOURCE_REMOVE makes it
  // run once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* item = static_cast<Posted*>(data);
        std::shared_ptr<bool> alive = item->alive.lock();
        if (alive && *alive) item->work(*item->self);
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<Posted*>(data); });
}

// Callbacks: the owner may destroy the view inside any of them, so each is the last thing a handler does.

void WebViewDelegate::ReportError(int type, const std::string& url, int code) {
  if (initData_.loadErrorCallbackFnPtr != nullptr) {
    initData_.loadErrorCallbackFnPtr(type, url, code, initData_.callbackContext);
  }
}

void WebViewDelegate::ReportWarning(int type, const std::string& pageUrl, const std::string& resourceUrl, int code) {
  if (initData_.loadWarningCallbackFnPtr != nullptr) {
    initData_.loadWarningCallbackFnPtr(type, pageUrl, resourceUrl, code, initData_.callbackContext);
  }
}

void WebViewDelegate::ReportComplete(const std::string& url) {
  if (initData_.loadCompleteCallbackFnPtr != nullptr) {
    initData_.loadCompleteCallbackFnPtr(url, initData_.callbackContext);
  }
}

// Something on the page that fails is a warning, the page itself an error. For page A and image B
// the owner gets a warning about B; for A and A with a timeout, an error; for A and A cancelled, a
// warning. While the page URL is unknown the failing URL is reported as an error; without a
// failing URL nothing is sent.
void WebViewDelegate::ReportFailure(int type, const std::string& pageUrl, const std::string& failingUrl, int code) {
  const bool bothKnown = !pageUrl.empty() && !failingUrl.empty();
  if (bothKnown && (pageUrl != failingUrl || code == kURLErrorCancelled)) {
    ReportWarning(type, pageUrl, failingUrl, code);
  } else if (!failingUrl.empty()) {
    ReportError(type, failingUrl, code);
  }
}

gboolean WebViewDelegate::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebViewDelegate*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // The pages keep no history: going back or forward is refused.
      if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string url = Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      OpenInBrowser(url);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Frames and subresources are left to WebKit; only the page's own response is judged here.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const std::string url = Text(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
      // setUrl sees only the URL it is given; a link or redirect that ends at plain http is caught
      // here.
      if (!IsInsecureUrl(url)) return FALSE;
      webkit_policy_decision_ignore(decision);
      // Both are set before the report, in which the owner may destroy the view: OnLoadFailed
      // needs the URL to drop WebKit's error about this refusal, and the flag keeps the finished
      // event from sending a completion.
      self->policyRefusedUrl_ = url;
      self->mainLoadFailed_ = true;
      Log(quil::QUIL_LOG_WARN, "A plain-http page was refused");
      self->ReportError(kLoadErrorOther, url, kURLErrorInsecureConnectionRefused);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* WebViewDelegate::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  OpenInBrowser(Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
  return nullptr;
}

gboolean WebViewDelegate::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer data) {
  return static_cast<WebViewDelegate*>(data)->isDebugMode_ ? FALSE : TRUE;
}

gboolean WebViewDelegate::OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  auto* self = static_cast<WebViewDelegate*>(data);
  if (!webkit_authentication_request_is_for_proxy(request)) return FALSE;
  HTMLViewProxyManager* store = HTMLViewProxyManager::existingInstance();
  const std::optional<std::string> user = store != nullptr ? store->getProxyUsername() : std::nullopt;
  // The stored pair is tried once: a retry means the proxy turned it down. An empty user name
  // counts as no pair, and a missing password is sent as an empty one.
  if (user && !user->empty() && !webkit_authentication_request_is_retry(request)) {
    const std::optional<std::string>& password = store->getProxyPassword();
    WebKitCredential* credential = webkit_credential_new(user->c_str(), password ? password->c_str() : "",
                                                         WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return TRUE;
  }
  // Without a pair, or when the proxy refused the one given, asking again would loop: the owner asks the user.
  const std::string url = self->CurrentUri();
  // Set before the cancel, so OnLoadFailed recognises the cancelled load that follows and reports
  // no second failure.
  self->proxyRefusalPending_ = true;
  webkit_authentication_request_cancel(request);
  Log(quil::QUIL_LOG_WARN, "The proxy asked for credentials the view does not have");
  self->ReportError(kLoadErrorCannotConnect, url, kHTTPProxyAuthenticationRequired);
  return TRUE;
}

void WebViewDelegate::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebViewDelegate*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // A new load starts without the failure and the resources of the last page; late signals of
      // those resources are no longer heard.
      self->mainLoadFailed_ = false;
      self->ForgetResources();
      break;
    case WEBKIT_LOAD_COMMITTED: {
      WebKitWebResource* main = webkit_web_view_get_main_resource(view);
      WebKitURIResponse* response = main != nullptr ? webkit_web_resource_get_response(main) : nullptr;
      const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
      // The error page is a loaded document: a 404 is reported here and its load can still end in
      // a completion, as mainLoadFailed_ is not set.
      if (status >= kFirstErrorStatus) {
        self->ReportError(kLoadErrorOther, self->CurrentUri(), static_cast<int>(status));
      }
      break;
    }
    case WEBKIT_LOAD_FINISHED: {
      // Finished follows failed loads as well, and the flag tells them apart. The markers are
      // cleared before the callback, in which the owner may destroy the delegate.
      const bool failed = self->mainLoadFailed_;
      self->policyRefusedUrl_.clear();
      self->proxyRefusalPending_ = false;
      if (!failed) self->ReportComplete(self->CurrentUri());
      break;
    }
    default:
      break;
  }
}

gboolean WebViewDelegate::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<WebViewDelegate*>(data);
  self->mainLoadFailed_ = true;
  const std::string url = Text(uri);
  // The view's own refusals were reported already; WebKit's note of them is not a second failure.
  if (!self->policyRefusedUrl_.empty() && url == self->policyRefusedUrl_ &&
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    self->policyRefusedUrl_.clear();
    return TRUE;
  }
  // A cancelled load stands for the proxy refusal only while that is pending; other cancels go on
  // below as failures of their own.
  if (self->proxyRefusalPending_ && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    self->proxyRefusalPending_ = false;
    return TRUE;
  }
  const ui::LoadFailure failure = ui::LoadFailureForError(error);
  // The page itself failed: page and failing URL are the same. TRUE keeps WebKit's own error page away.
  self->ReportFailure(failure.type, url, url, failure.code);
  return TRUE;
}

gboolean WebViewDelegate::OnLoadFailedWithTlsErrors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                                    GTlsCertificateFlags errors, gpointer data) {
  auto* self = static_cast<WebViewDelegate*>(data);
  self->mainLoadFailed_ = true;
  self->ReportError(kLoadErrorOther, Text(uri), ui::CodeForCertificateFlags(errors));
  return TRUE;
}

void WebViewDelegate::OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                                            gpointer data) {
  auto* self = static_cast<WebViewDelegate*>(data);
  // The page itself is reported through the load events.
  if (resource == webkit_web_view_get_main_resource(view)) return;
  // Stored without a reference: OnResourceGone takes the entry out if the resource is freed first,
  // ForgetResource when its load is done.
  self->resources_.push_back(resource);
  g_object_weak_ref(G_OBJECT(resource), OnResourceGone, self);
  g_signal_connect(resource, "failed", G_CALLBACK(OnResourceFailed), self);
  g_signal_connect(resource, "finished", G_CALLBACK(OnResourceFinished), self);
}

void WebViewDelegate::OnResourceFailed(WebKitWebResource* resource, GError* error, gpointer data) {
  auto* self = static_cast<WebViewDelegate*>(data);
  const ui::LoadFailure failure = ui::LoadFailureForError(error);
  // The resource stays in the list, since WebKit emits finished after failed and
  // OnResourceFinished takes it out.
  self->ReportFailure(failure.type, self->CurrentUri(), Text(webkit_web_resource_get_uri(resource)), failure.code);
}

void WebViewDelegate::OnResourceFinished(WebKitWebResource* resource, gpointer data) {
  auto* self = static_cast<WebViewDelegate*>(data);
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
  // The URLs are read first, then the resource is forgotten, so nothing is left to do after the
  // callback, which may end the view.
  const std::string pageUrl = self->CurrentUri();
  const std::string resourceUrl =
      Text(response != nullptr ? webkit_uri_response_get_uri(response) : webkit_web_resource_get_uri(resource));
  self->ForgetResource(resource);
  if (status < kFirstErrorStatus) return;
  if (!pageUrl.empty() && !resourceUrl.empty() && pageUrl != resourceUrl) {
    self->ReportWarning(kLoadErrorOther, pageUrl, resourceUrl, static_cast<int>(status));
  } else if (!resourceUrl.empty()) {
    self->ReportError(kLoadErrorOther, resourceUrl, static_cast<int>(status));
  }
}

void WebViewDelegate::OnResourceGone(gpointer data, GObject* resource) {
  auto* self = static_cast<WebViewDelegate*>(data);
  auto& list = self->resources_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // The resource is on its way out: only its entry is removed, as the weak reference is spent
    // and needs no unref.
    if (G_OBJECT(*it) == resource) {
      list.erase(it);
      return;
    }
  }
}

void WebViewDelegate::ForgetResource(WebKitWebResource* resource) {
  for (auto it = resources_.begin(); it != resources_.end(); ++it) {
    if (*it == resource) {
      g_signal_handlers_disconnect_by_data(resource, this);
      // Must name the same function and data as the weak reference taken in OnResourceLoadStarted;
      // left in place, it could later call OnResourceGone with a delegate that is gone.
      g_object_weak_unref(G_OBJECT(resource), OnResourceGone, this);
      resources_.erase(it);
      return;
    }
  }
}

void WebViewDelegate::ForgetResources() {
  for (WebKitWebResource* resource : resources_) {
    g_signal_handlers_disconnect_by_data(resource, this);
    g_object_weak_unref(G_OBJECT(resource), OnResourceGone, this);
  }
  resources_.clear();
}

void WebViewDelegate::OnFrameLoaded(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  gchar* url = jsc_value_to_string(value);
  const std::string frameUrl = Text(url);
  g_free(url);
  // A frame's load reaches the owner through the same callback as the page's, with the frame's own
  // URL.
  if (!frameUrl.empty()) static_cast<WebViewDelegate*>(data)->ReportComplete(frameUrl);
}

void WebViewDelegate::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  static_cast<WebViewDelegate*>(data)->HandleBridgeMessage(webkit_javascript_result_get_js_value(result));
}

// Handles one message made of token, method and args. It goes to the owner when the method is
// messageFromHtmlFnName, to the application log when it is a log function, and nowhere otherwise.
// The owner's name is compared first and so wins over a log function of the same name.
void WebViewDelegate::HandleBridgeMessage(JSCValue* message) {
  const bool wellFormed = message != nullptr && jsc_value_is_object(message);
  const std::string token = wellFormed ? StringProperty(message, "token") : std::string();
  // Another frame can post to the handler, and so can a page without the bridge; neither holds the token.
  if (token.empty() || token != token_ || !origins_.Admits(CurrentUri())) {
    Log(quil::QUIL_LOG_WARN, "A message that did not come through the page bridge was dropped");
    return;
  }
  const std::string method = StringProperty(message, "method");
  const std::vector<std::string> args = StringArrayProperty(message, "args");
  // Missing arguments become empty texts, so a call with one argument gives the owner that text
  // and an empty second one.
  const std::string first = args.size() > 0 ? args[0] : std::string();
  if (method == initData_.messageFromHtmlFnName) {
    if (initData_.messageCallbackFnPtr != nullptr) {
      const std::string second = args.size() > 1 ? args[1] : std::string();
      initData_.messageCallbackFnPtr(first, second, initData_.callbackContext);
    }
    return;
  }
  for (const PageLogFunction& function : kPageLogFunctions) {
    if (method == function.name) {
      if (ApplicationLogHookFn hook = ApplicationLogHook()) {
        // The page's text is an argument of the "%s" format, so a percent sign in it is printed
        // and not read as a placeholder.
        hook(function.level, kApplicationLogDomain, kJsLogTag, "", "", "%s", first.c_str());
      }
      return;
    }
  }
}

// A view of 800 x 600 whose parent grows from 800 x 600 to 1000 x 700 gains 200 and 100 and
// becomes 1000 x 700. After ResizeView the size stays as the owner set it.
void WebViewDelegate::OnParentSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<WebViewDelegate*>(data);
  if (allocation->width == self->parentWidth_ && allocation->height == self->parentHeight_) return;
  if (!self->followParent_) {
    self->parentWidth_ = allocation->width;
    self->parentHeight_ = allocation->height;
    return;
  }
  // Width and height follow the parent, keeping the view's margins.
  self->width_ += allocation->width - self->parentWidth_;
  self->height_ += allocation->height - self->parentHeight_;
  self->parentWidth_ = allocation->width;
  self->parentHeight_ = allocation->height;
  // A size asked for inside the parent's layout would wait for the next one: ask after it.
  self->Post([](WebViewDelegate& delegate) { delegate.ApplySize(); });
}

}  // namespace QUILUtils::UIUtils
