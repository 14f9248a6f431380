// ViewMediatorUI: the view mediator of the interactive process, which runs as the user and shows the windows. It
// owns the three web views the installer's pages run in ("main": the installer's own page; "tavo": the identity
// service's sign-in pages; "tavoType3": another identity provider's pages in the sign-in window of their own), the
// progress on the window icon and the launcher, the localisation dictionary and the progress estimate, and it may
// hand its views to the optional view-testing library.
//
// Sources: view_mediator_ui.cc (construction, the views and their layout, the windows, the main view's
// callbacks), view_mediator_sign_in.cc (the sign-in views and their redirects), view_mediator_messages.cc (the
// page's start-up message, the messages both ways, the progress estimate, localisation).
//
// What differs from a plain reading of the design, for safety:
// - The view-testing library "HTMLViewTester.so" (local Application Support folder) is loaded only when it and
//   every folder on its way belong to root and may be written by nobody else, and only through the verified
//   loader (the maker's signature, checked on the bytes that run).
// - Sign-in redirects are recognised on the parsed URL (scheme, host and port of the redirect base, then the
//   path) and their query parameters by exact name; the redirect base is https, or loopback http in the LOCAL
//   environment. A provider page the sign-in is handed to ("/type3", "/delegation_start") must be such a URL too.
//   No query and no token is logged: URLs appear as scheme, host and path.
// - A final redirect of the sign-in window without a device token starts the sign-in again.
// - The dictionary reaches the page only when it is a JSON object ("{}" otherwise).
// - A failure of the main page's content frame shows the page's default content, never a workflow error.
//
// Thread rules: initViews, showMainView, showTavoView, initTavoType3View and the views' callbacks run on the main
// thread; sendMessageToView, getLocalizedString and the progress estimate on any thread; onMessageFromView on the
// main thread or the gateway's reader; showSignInScreen on the workflow thread or the main thread. The flags are
// atomic; the progress estimate and the prompt clock share one lock; the dictionary and the remembered content
// addresses another. No lock is held while a view, a window or the workflow is called.
// Ownership: the application context owns the mediator; the mediator owns its views, the progress control and
// the testing library (finalised and unloaded in the destructor).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/native_library.h"
#include "mediator/view_mediator_base.h"
#include "ui/html_view.h"
#include "ui/native_view.h"
#include "ui/os_bar_progress_control.h"

namespace Json {
class Value;
}

namespace mediator {
struct RedirectBase;
}

class ViewMediatorUI : public ViewMediatorBase {
 public:
  // visibleView values.
  static constexpr int32_t kMainViewShown = 0;
  static constexpr int32_t kTavoViewShown = 1;
  static constexpr int32_t kTavoType3WindowUp = 2;

  // The view-testing library in the local Application Support folder.
  static constexpr char kTesterLibraryName[] = "HTMLViewTester.so";

  // What the mediator is made with; each left empty is the real one.
  struct Parts {
    // Makes the view of that name ("main", "tavo", "tavoType3").
    std::function<std::unique_ptr<QUILUtils::UIUtils::HtmlView>(const std::string& name)> makeView;
    // Makes the progress control on the window icon and the launcher (maximum 100).
    std::function<std::unique_ptr<QUILUtils::UIUtils::OSBarProgressControl>()> makeDockProgress;
    // The current time in seconds (time(nullptr)).
    std::function<int64_t()> clock;
    // Whether the product is installed asynchronously after the desktop application (the asynchronous-install
    // manager's answer); false when not given.
    std::function<bool()> asyncInstallSupported;
  };

  // The testing library is looked for, checked, loaded and initialised with the process's arguments here.
  ViewMediatorUI(MediatorContext& context, int argc, char** argv, Parts parts = Parts());
  ~ViewMediatorUI() override;

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void onMessageFromView(const std::string& name, const std::string& data) override;
  void quitApplication() override;
  void showSignInScreen() override;
  std::string getLocalizedString(const std::string& key) override;
  void showWindow(const std::string& title) override;
  void hideWindow() override;
  void setProxyCredentials(const std::string& user, const std::string& password) override;

  // The localisation dictionary's text (a JSON object of {"message": text} members), set by the application
  // context; parsed when the page reports "documentReady".
  void setLocalizationText(const std::string& text);

  // Makes the main view (loading url) and the hidden sign-in view in parent.
  void initViews(ui::NativeView parent, const std::string& url);
  // Makes the type-3 view anew in the sign-in window (the previous one goes) and loads url.
  void initTavoType3View(const std::string& url, const std::string& windowTitle);
  // The main layout: the main view over the whole window, the sign-in view hidden, the sign-in window down.
  void showMainView();
  // The sign-in layout: the sign-in view shown; with web single sign-on the main view stays as a 110-point strip
  // above it.
  void showTavoView();

  // One URL of the sign-in view: true when it was a sign-in step handled here (or a sign-in page that finished
  // loading), false when the caller must treat the URL itself.
  bool handleLoadComplete(const std::string& url, bool fromLoadFailure);
  // One URL the type-3 view finished loading.
  void handleTavoType3LoadComplete(const std::string& url);

  // "initialize" to the page, then the workflow starts, the main view comes up and the window shows.
  void sendInitializeMessage();
  // The progress estimate from the desktop application's (mlmProgress) or the product's progress; -1 marks the
  // one that does not apply.
  void updateInstallProgress(int productProgress, int mlmProgress, bool isCancelEnabled);

  int32_t visibleView() const { return visibleView_.load(); }

  // The views' callbacks; they reach the mediator through the application context.
  static bool onMainViewMessage(const std::string& name, const std::string& data, void* context);
  static bool onMainViewLoadError(int type, const std::string& url, int code, void* context);
  static bool onMainViewLoadWarning(int type, const std::string& pageUrl, const std::string& failingUrl, int code,
                                    void* context);
  static bool onTavoViewLoadComplete(const std::string& url, void* context);
  static bool onTavoViewLoadError(int type, const std::string& url, int code, void* context);
  static bool onTavoViewLoadWarning(int type, const std::string& pageUrl, const std::string& failingUrl, int code,
                                    void* context);
  static bool onTavoType3ViewLoadComplete(const std::string& url, void* context);
  static bool onTavoType3ViewLoadError(int type, const std::string& url, int code, void* context);
  static bool onTavoType3ViewLoadWarning(int type, const std::string& pageUrl, const std::string& failingUrl,
                                         int code, void* context);

 private:
  using RegisterViewFn = void (*)(const char* name, QUILUtils::UIUtils::HtmlView* view);
  using InitializeTesterFn = void (*)(int argc, char** argv);
  using FinalizeTesterFn = void (*)();

  // The mediator the views' callbacks reach: the context's, when it is an interactive one.
  static ViewMediatorUI* running();

  void loadTesterLibrary(int argc, char** argv);
  void registerView(const char* name, QUILUtils::UIUtils::HtmlView& view);
  int64_t now() const;
  // The delegate's showMainView / showTavoView on the main thread, waiting.
  void showMainViewOnMainThread();
  void showTavoViewOnMainThread();
  // The sign-in window down (posted) and visibleView 0.
  void hideTavoType3WindowPosted();

  // Sign-in steps.
  // The redirect base URL the sign-in pages end on: the identity environment's, parsed; nullopt (logged) when it is
  // not usable, so that no URL is a redirect.
  std::optional<mediator::RedirectBase> redirectBaseUrl() const;
  void onTavoViewLoadErrorImpl(int type, const std::string& url, int code);
  void onTavoType3ViewLoadErrorImpl(int type, const std::string& url, int code);
  bool handleType3Redirect(const std::string& url, const std::string& query);
  bool handleDelegationStart(const std::string& query);
  bool handleDelegationEnd(const std::string& query);
  bool handleDelegationError();
  bool handleFinalRedirect(const std::string& url, const std::string& query);
  void signInRestartedAfterError(const std::string& url, const std::string& errorValue);
  void storeDeviceToken(const std::string& token);

  // Messages.
  void onPromptShown(bool startClock);
  void applyInstallWeightage(const std::string& data);
  std::string initializeData(const std::string& productName, const std::string& contentUrl);
  std::string localizedTitle(const std::string& key, const std::string& productName);

  // The slots' fields.
  std::atomic<int32_t> visibleView_{kMainViewShown};
  std::unique_ptr<QUILUtils::UIUtils::HtmlView> mainView_;
  std::unique_ptr<QUILUtils::UIUtils::HtmlView> tavoView_;
  std::unique_ptr<QUILUtils::UIUtils::HtmlView> tavoType3View_;
  std::unique_ptr<QUILUtils::UIUtils::OSBarProgressControl> dockProgress_;
  std::atomic<bool> tavoViewInError_{false};
  std::atomic<bool> tavoType3ViewInError_{false};

  // The dictionary and the content addresses the page was given; guarded by textLock_.
  mutable std::mutex textLock_;
  std::string localizationText_;
  std::unique_ptr<Json::Value> localization_;
  std::string contentUrl_;
  std::string brennActionUrl_;

  QUILUtils::NativeLibrary testerLibrary_;

  // The progress estimate and the prompt clock; guarded by progressLock_.
  std::mutex progressLock_;
  float mlmWeight_ = 0.3f;
  bool noMlmProgressSeen_ = true;
  int64_t progressStartTime_ = 0;
  int64_t promptShownTime_ = 0;
  uint32_t promptWaitSeconds_ = 0;
  int32_t shownMinutesLeftMin_ = 10000;
  int32_t shownMinutesLeftMax_ = 10002;

  RegisterViewFn registerHTMLView_ = nullptr;
  // Set once the workflow thread was started: a reloaded page sends "initialize" again, not a second start.
  std::atomic<bool> workflowStarted_{false};
  Parts parts_;
};
