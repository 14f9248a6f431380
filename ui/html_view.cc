/*
 * Forwards view operations to the delegate that owns the web view, moving to the main thread
 * first; getWebView alone asks the delegate on the calling thread. The delegate pointer is the
 * shared state. The mutex is held just long enough to copy, move or set it, and not across a
 * main-thread wait, because the lambda in createHtmlView takes the same lock there. Operations
 * work on a shared_ptr of their own, so replacing the view cannot free a delegate in use.
 */
#include "ui/html_view.h"

#include "app/application_context_interface.h"
#include "foundation/tagged_log.h"
#include "ui/html_view_proxy_manager.h"
#include "ui/internal/web_view_delegate.h"
#include "ui/internal/web_view_settings.h"
#include "ui/main_thread.h"

namespace QUILUtils::UIUtils {
namespace {

constexpr char kTag[] = "HtmlView";
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};

// Runs `fn` on the main thread, waiting: inline there, else dispatched.
void OnMain(const std::function<void()>& fn) { ui::RunOnMainThread(fn, true); }

// Ends a delegate on the main thread: the view leaves the proxy store's users, then goes. When the main loop is
// over the process is ending and the web view is left as it is: GTK may not be touched from another thread.
void Retire(std::shared_ptr<WebViewDelegate> delegate) {
  if (!delegate) return;
  // Waiting is what lets the lambda capture the local by reference. A false result means the
  // lambda did not run, so the delegate is still held here.
  const bool ran = ui::RunOnMainThread(
      [&delegate] {
        // The store knows a view by its pointer, so the entry is removed while the delegate can
        // still supply that pointer.
        if (WebKitWebView* view = delegate->getWebView()) HTMLViewProxyManager::removeWebViewReference(view);
        delegate->deleteWebView();
        delegate.reset();
      },
      true);
  // The heap copy is deliberately not freed: it holds a reference for good, so the delegate's
  // destructor cannot run on this thread.
  if (!ran) new std::shared_ptr<WebViewDelegate>(std::move(delegate));
}

}  // namespace

HtmlView::HtmlView() = default;

HtmlView::~HtmlView() { Retire(take()); }

std::shared_ptr<WebViewDelegate> HtmlView::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

// Moving leaves delegate_ empty, so a second take() yields null, which Retire ignores.
std::shared_ptr<WebViewDelegate> HtmlView::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(delegate_);
}

bool HtmlView::createHtmlView(const HtmlViewInitData& data) {
  ApplicationContextInterface* context = getRegisteredApplicationContext();
  if (context != nullptr && context->isChildProcess()) {
    Log(quil::QUIL_LOG_ERROR, "No web view is made in the elevated process");
    return false;
  }
  Retire(take());
  bool loaded = false;
  OnMain([&] {
    auto delegate = std::make_shared<WebViewDelegate>();
    delegate->createWebView(data);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Published once the web view is made and before the first load, so other threads cannot get
      // a half-made delegate. The lock is released before setUrl runs.
      delegate_ = delegate;
    }
    // An empty initUrl counts as success. After a failed load the result is false, yet the new
    // delegate stays in place.
    loaded = data.initUrl.empty() || delegate->setUrl(data.initUrl);
  });
  return loaded;
}

bool HtmlView::setUrl(const std::string& url) {
  std::shared_ptr<WebViewDelegate> delegate = current();
  if (!delegate) return false;
  OnMain([&] { delegate->setUrl(url); });
  return true;
}

bool HtmlView::sendMessageToView(const std::string& name, const std::string& data) {
  std::shared_ptr<WebViewDelegate> delegate = current();
  if (!delegate) return false;
  // The caller does not wait, so the texts are copied and the delegate is held weakly: a message
  // still queued when the view is released is dropped.
  std::weak_ptr<WebViewDelegate> target = delegate;
  ui::RunOnMainThread(
      [target, name, data] {
        if (std::shared_ptr<WebViewDelegate> live = target.lock()) live->sendMessageToView(name, data);
      },
      false);
  return true;
}

bool HtmlView::showView() {
  std::shared_ptr<WebViewDelegate> delegate = current();
  if (!delegate) return false;
  OnMain([&] { delegate->showView(); });
  return true;
}

bool HtmlView::focusView() {
  std::shared_ptr<WebViewDelegate> delegate = current();
  if (!delegate) return false;
  OnMain([&] { delegate->focusView(); });
  return true;
}

bool HtmlView::hideView() {
  std::shared_ptr<WebViewDelegate> delegate = current();
  if (!delegate) return false;
  OnMain([&] { delegate->hideView(); });
  return true;
}

void HtmlView::ResizeView(int width, int height, int x, int y) {
  std::shared_ptr<WebViewDelegate> delegate = current();
  if (!delegate) return;
  // The delegate takes the position first: ResizeView(800, 600, 0, 40) here becomes ResizeView(0,
  // 40, 800, 600) there.
  OnMain([&] { delegate->ResizeView(x, y, width, height); });
}

void HtmlView::setAuthProxy(const std::string& user, const std::string& password) {
  std::shared_ptr<WebViewDelegate> delegate = current();
  if (!delegate) return;
  OnMain([&] { delegate->setAuthProxy(user, password); });
}

ui::NativeView HtmlView::getWebView() const {
  std::shared_ptr<WebViewDelegate> delegate = current();
  return delegate ? static_cast<ui::NativeView>(delegate->getWebView()) : nullptr;
}

void SetWebViewProxyForTesting(const std::string& proxyUrl) { ui::SetWebViewTestProxy(proxyUrl); }

}  // namespace QUILUtils::UIUtils
