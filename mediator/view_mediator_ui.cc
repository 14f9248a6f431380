// ViewMediatorUI: construction and destruction with the view-testing library, the views and their layout, the
// windows, and the main view's callbacks. The sign-in views are in view_mediator_sign_in.cc, the messages, the
// progress estimate and localisation in view_mediator_messages.cc.
#include "mediator/view_mediator_ui.h"

#include <json/json.h>

#include <ctime>
#include <utility>

#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "app/proxy_credentials.h"
#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "mediator/internal/mediator_reach.h"
#include "mediator/internal/sign_in_redirect.h"
#include "mediator/mediator_context.h"
#include "platform/exclusive_create.h"
#include "ui/app_controller.h"
#include "ui/main_thread.h"
#include "workflow/workflow_manager.h"

using QUILUtils::UIUtils::HtmlView;
using QUILUtils::UIUtils::HtmlViewInitData;
using QUILUtils::UIUtils::OSBarProgressControl;

namespace {

constexpr char kTag[] = "ViewMediatorUI";
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};

constexpr char kMainViewName[] = "main";
constexpr char kTavoViewName[] = "tavo";
constexpr char kTavoType3ViewName[] = "tavoType3";

constexpr char kInitializeTester[] = "initializeTester";
constexpr char kRegisterHTMLView[] = "registerHTMLView";
constexpr char kFinalizeTester[] = "finalizeTester";
constexpr char kTesterNotRootOnly[] =
    "Not loading the view-testing library %s: it or a folder on its way may be changed by another user.";
constexpr char kTesterNotVerified[] = "Not loading the view-testing library %s: %s";

constexpr char kWindowTitleKey[] = "WindowTitle";
constexpr char kConnectingToKey[] = "ConnectingTo";
constexpr char kProductNamePlaceholder[] = "{0}";

constexpr char kMainViewError[] = "Error in main html type: %d url: %s code:%d";
constexpr char kMainViewWarning[] = "Warning in Main View: Main Url: %s , Error in loading Url: %s type: %d code:%d";
constexpr char kContentFrameFailed[] = "The main page's content could not be loaded; the page shows its own: %s";
constexpr char kFileScheme[] = "file://";

constexpr unsigned long long kDockProgressMaximum = 100;
constexpr uint32_t kHostUnreachableError = install_errors::kProxyAuthenticationRequired;

// The layouts, in the window's top-left coordinates.
constexpr int kViewWidth = 446;
// The two sign-in heights must add up to the window's: a strip of 110 above a view of 570 fills
// 680 with no gap and no overlap.
constexpr int kWindowHeight = 680;
constexpr int kPollingStripHeight = 110;
constexpr int kSignInViewHeight = 570;

}  // namespace

// Fills in the parts left empty, then makes the view objects; createHtmlView gives them their web
// views later, in initViews and initTavoType3View. The other methods use these pointers unchecked,
// so a makeView passed in must not return null.
ViewMediatorUI::ViewMediatorUI(MediatorContext& context, int argc, char** argv, Parts parts)
    : ViewMediatorBase(context), parts_(std::move(parts)) {
  if (!parts_.makeView) {
    parts_.makeView = [](const std::string&) { return std::make_unique<HtmlView>(); };
  }
  if (!parts_.makeDockProgress) {
    parts_.makeDockProgress = [] { return std::make_unique<OSBarProgressControl>(kDockProgressMaximum); };
  }
  if (!parts_.clock) {
    parts_.clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
  }
  mainView_ = parts_.makeView(kMainViewName);
  tavoView_ = parts_.makeView(kTavoViewName);
  tavoType3View_ = parts_.makeView(kTavoType3ViewName);
  dockProgress_ = parts_.makeDockProgress();
  localization_ = std::make_unique<Json::Value>();
  loadTesterLibrary(argc, argv);
}

// Without the library the members go by themselves. With it the order is set by hand:
// testerLibrary_ is declared after the views, so the default reverse order would destroy it while
// the views still exist.
ViewMediatorUI::~ViewMediatorUI() {
  finishBackgroundWork();
  if (testerLibrary_.isLoaded()) {
    if (auto finalize = reinterpret_cast<FinalizeTesterFn>(testerLibrary_.getMethodHandle(kFinalizeTester))) {
      finalize();
    }
    // The views go first: the library may still hold them until it was told to finish.
    tavoType3View_.reset();
    tavoView_.reset();
    mainView_.reset();
    testerLibrary_.unloadLibrary();
  }
}

// A missing folder or file ends this in silence, since the library is optional; a file that is
// present but refused is logged. In these cases registerHTMLView_ stays null.
void ViewMediatorUI::loadTesterLibrary(int argc, char** argv) {
  std::string folder;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_MAKER_COMMON, folder)) return;
  const std::string path = folder + "/" + kTesterLibraryName;
  if (!QUILUtils::FileUtils::PathExists(path)) return;
  // Whatever lies there runs in the process that drives the elevation: only root may have put it there.
  if (!platform::IsRootOnlyFile(path)) {
    Log(quil::QUIL_LOG_WARN, kTesterNotRootOnly, path.c_str());
    return;
  }
  std::string reason;
  if (testerLibrary_.loadVerifiedLibraryWithPath(path, reason) != QUILUtils::VerifiedLoadResult::kLoaded) {
    Log(quil::QUIL_LOG_WARN, kTesterNotVerified, path.c_str(), reason.c_str());
    return;
  }
  registerHTMLView_ = reinterpret_cast<RegisterViewFn>(testerLibrary_.getMethodHandle(kRegisterHTMLView));
  if (auto initialize = reinterpret_cast<InitializeTesterFn>(testerLibrary_.getMethodHandle(kInitializeTester))) {
    initialize(argc, argv);
  }
}

// Hands out a bare pointer while the mediator keeps ownership; this is why the destructor tells
// the library to finish before it drops the views.
void ViewMediatorUI::registerView(const char* name, HtmlView& view) {
  if (testerLibrary_.isLoaded() && registerHTMLView_ != nullptr) registerHTMLView_(name, &view);
}

int64_t ViewMediatorUI::now() const { return parts_.clock(); }

// A static callback has no this, so it looks the mediator up here. The result is null when no
// context is registered, or when its mediator is absent or of another class, and callers must
// check it.
ViewMediatorUI* ViewMediatorUI::running() {
  MediatorContext* context = RegisteredMediatorContext();
  return context != nullptr ? dynamic_cast<ViewMediatorUI*>(context->mediator()) : nullptr;
}

// --- Views ---

void ViewMediatorUI::initViews(ui::NativeView parent, const std::string& url) {
  HtmlViewInitData main;
  main.parentViewPtr = parent;
  main.initUrl = url;
  main.showOnInit = true;
  main.messageCallbackFnPtr = &ViewMediatorUI::onMainViewMessage;
  main.loadErrorCallbackFnPtr = &ViewMediatorUI::onMainViewLoadError;
  main.loadWarningCallbackFnPtr = &ViewMediatorUI::onMainViewLoadWarning;
  mainView_->createHtmlView(main);

  HtmlViewInitData tavo;
  tavo.parentViewPtr = parent;
  tavo.showOnInit = false;
  tavo.loadCompleteCallbackFnPtr = &ViewMediatorUI::onTavoViewLoadComplete;
  tavo.loadErrorCallbackFnPtr = &ViewMediatorUI::onTavoViewLoadError;
  tavo.loadWarningCallbackFnPtr = &ViewMediatorUI::onTavoViewLoadWarning;
  tavoView_->createHtmlView(tavo);

  // The bar on the window icon is drawn on the main window's.
  dockProgress_->setWindow(ui::getMainWindow());

  // Registered only once both views are created, so the library does not get one before its
  // createHtmlView call. The type-3 view is registered in initTavoType3View.
  registerView(kMainViewName, *mainView_);
  registerView(kTavoViewName, *tavoView_);
}

// The order matters: the view is created, then gets the proxy credentials, then the address.
// visibleView_ is not changed here; unless it is set to kTavoType3WindowUp elsewhere, showMainView
// and showTavoView will not hide the window.
void ViewMediatorUI::initTavoType3View(const std::string& url, const std::string& windowTitle) {
  ui::setTavoType3WindowTitle(windowTitle);
  tavoType3ViewInError_ = false;
  const std::string productName = context_.launchConfig().getProductName();

  HtmlViewInitData type3;
  type3.parentViewPtr = ui::getTavoType3MainView();
  type3.showOnInit = true;
  type3.loadCompleteCallbackFnPtr = &ViewMediatorUI::onTavoType3ViewLoadComplete;
  type3.loadErrorCallbackFnPtr = &ViewMediatorUI::onTavoType3ViewLoadError;
  type3.loadWarningCallbackFnPtr = &ViewMediatorUI::onTavoType3ViewLoadWarning;
  type3.headerForServerAuthDialog = getLocalizedString(kConnectingToKey);
  type3.titleForServerAuthDialog = localizedTitle(kWindowTitleKey, productName);
  // A new view each time: the one made before leaves the proxy store's users and calls nothing back any more.
  tavoType3View_->createHtmlView(type3);
  // The only view of its window: it has the keys when the window comes up.
  tavoType3View_->focusView();

  const ProxyCredentials proxy = context_.proxyCredentials().get();
  // Set before setUrl, so that the first load already has them; with an empty user name the view
  // gets no credentials at all.
  if (!proxy.userName.empty()) tavoType3View_->setAuthProxy(proxy.userName, proxy.password);
  tavoType3View_->setUrl(url);
  registerView(kTavoType3ViewName, *tavoType3View_);
}

// An empty translation falls back to the bare product name. For example, "Install {0}" with the
// product name "Editor" gives "Install Editor"; a text without the placeholder comes back
// unchanged.
std::string ViewMediatorUI::localizedTitle(const std::string& key, const std::string& productName) {
  std::string title = getLocalizedString(key);
  if (title.empty()) return productName;
  StringUtils::Replace(title, kProductNamePlaceholder, productName);
  return title;
}

void ViewMediatorUI::showMainView() {
  // Both views go back to the full 446 by 680, which undoes the split showTavoView makes for web
  // single sign-on; the hidden one is then ready for a sign-in layout without the strip.
  mainView_->ResizeView(kViewWidth, kWindowHeight, 0, 0);
  tavoView_->ResizeView(kViewWidth, kWindowHeight, 0, 0);
  tavoView_->hideView();
  mainView_->showView();
  // The view shown takes the keys: the one hidden had them.
  mainView_->focusView();
  // visibleView_ still holds the previous state here, so the window is hidden only if it was up;
  // storing the new value first would leave it on the screen.
  if (visibleView_ == kTavoType3WindowUp) ui::hideTavoType3Window();
  visibleView_ = kMainViewShown;
}

void ViewMediatorUI::showTavoView() {
  // With the strip, the main view covers y 0 to 110 and the sign-in view y 110 to 680. Otherwise
  // nothing is resized: the sign-in view keeps the bounds it had, which are the full window after
  // showMainView.
  if (showSSOInfo) {
    showWebSSOPollingScreen();
    mainView_->ResizeView(kViewWidth, kPollingStripHeight, 0, 0);
    tavoView_->ResizeView(kViewWidth, kSignInViewHeight, 0, kPollingStripHeight);
    mainView_->showView();
  } else {
    mainView_->hideView();
  }
  tavoView_->showView();
  // The sign-in page takes the keys, also below the polling strip.
  tavoView_->focusView();
  if (visibleView_ == kTavoType3WindowUp) ui::hideTavoType3Window();
  visibleView_ = kTavoViewShown;
}

// Waits for the main thread, so the caller may hold neither textLock_ nor progressLock_: a
// main-thread callback wanting the same lock would block both threads. The wait also keeps this
// valid for the lambda.
void ViewMediatorUI::showMainViewOnMainThread() { ui::RunOnMainThread([this] { showMainView(); }, true); }

void ViewMediatorUI::showTavoViewOnMainThread() { ui::RunOnMainThread([this] { showTavoView(); }, true); }

void ViewMediatorUI::hideTavoType3WindowPosted() {
  ui::hideTavoType3Window();
  visibleView_ = kMainViewShown;
}

// --- Windows ---

void ViewMediatorUI::quitApplication() { ui::quitApplication(); }

void ViewMediatorUI::showWindow(const std::string& title) { ui::showWindow(title); }

void ViewMediatorUI::hideWindow() { ui::hideWindow(); }

// --- The main view's callbacks ---

bool ViewMediatorUI::onMainViewMessage(const std::string& name, const std::string& data, void*) {
  MediatorContext* context = RegisteredMediatorContext();
  if (context != nullptr && context->mediator() != nullptr) context->mediator()->onMessageFromView(name, data);
  return true;
}

bool ViewMediatorUI::onMainViewLoadError(int type, const std::string& url, int code, void*) {
  Log(quil::QUIL_LOG_ERROR, kMainViewError, type, mediator::LoggedUrl(url).c_str(), code);
  // The main page is the bundle's own file: its failures are only logged.
  if (url.rfind(kFileScheme, 0) == 0) return true;
  ViewMediatorUI* mediator = running();
  if (mediator == nullptr) return true;
  // Only a failed connection becomes a workflow error, and the main view is brought up first, so
  // that it is in place when the workflow handles the error. Other failures go no further than the
  // default content.
  if (type == QUILUtils::UIUtils::kLoadErrorCannotConnect) {
    mediator->showMainViewOnMainThread();
    if (MediatorContext* context = RegisteredMediatorContext(); context != nullptr && context->workflow() != nullptr) {
      context->workflow()->handleInstallError(kHostUnreachableError, true);
    }
  } else {
    mediator->showDefaultContent(url);
  }
  return true;
}

bool ViewMediatorUI::onMainViewLoadWarning(int type, const std::string& pageUrl, const std::string& failingUrl,
                                           int code, void*) {
  Log(quil::QUIL_LOG_WARN, kMainViewWarning, mediator::LoggedUrl(pageUrl).c_str(),
      mediator::LoggedUrl(failingUrl).c_str(), type, code);
  ViewMediatorUI* mediator = running();
  // An empty address must be sorted out before the comparison below: both remembered addresses are
  // empty until they are set, and it would match them.
  if (mediator == nullptr || failingUrl.empty()) return true;
  bool contentFrame = false;
  {
    std::lock_guard<std::mutex> hold(mediator->textLock_);
    // The whole string must match: a failed image or script with an address of its own ends with
    // the warning logged above.
    contentFrame = failingUrl == mediator->contentUrl_ || failingUrl == mediator->brennActionUrl_;
  }
  // The content frame could not be loaded: the page shows its own panel instead.
  if (contentFrame) {
    Log(quil::QUIL_LOG_WARN, kContentFrameFailed, mediator::LoggedUrl(failingUrl).c_str());
    mediator->showDefaultContent(failingUrl);
  }
  return true;
}
