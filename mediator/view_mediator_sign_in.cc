// ViewMediatorUI: the sign-in views. The embedded sign-in, the web single sign-on in the default browser, the
// social providers and the type-3 window; the redirects under the redirect base turned into a device token, a
// state of the workflow, an error page or another sign-in path, with their analytics events.
#include <map>
#include <optional>
#include <string>

#include "analytics/ravix_wrapper.h"
#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "app/system_browser_info.h"
#include "foundation/process_utils.h"
#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "mediator/internal/mediator_reach.h"
#include "mediator/internal/sign_in_redirect.h"
#include "mediator/mediator_context.h"
#include "mediator/view_mediator_ui.h"
#include "services/tavo_user_profile.h"
#include "ui/app_controller.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_manager.h"
#include "workflow/workflow_view.h"

namespace {

using Params = std::map<std::string, std::string>;

constexpr char kTag[] = "ViewMediatorUI";
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};

// Log lines.
constexpr char kHandleLoadComplete[] = "handleLoadComplete: %s";
constexpr char kTavoViewInError[] = "Ignoring handleLoadComplete as tavo html view is in error state";
constexpr char kGotDeviceToken[] = "got device token: %s";
constexpr char kGotCode[] = "got code param in redirect url";
constexpr char kCodeExchangeFailed[] = "Unable to fetch device token from authorisation code";
constexpr char kFallingBack[] = "got error param in redirect url falling back";
constexpr char kQuilRedirect[] = "got quil redirect url: %s";
constexpr char kHandleType3[] = "handleTavoType3LoadComplete: %s";
constexpr char kType3ViewInError[] =
    "Ignoring handleTavoType3LoadComplete as tavo type3 html view is in error state";
constexpr char kTavoError[] = "Error in tavo html type: %d url: %s code:%d";
constexpr char kTavoWarning[] = "Warning in tavo html type: Main Url: %s , Error in loading Url: %s type: %d code:%d";
constexpr char kType3Ignored[] = "Ignoring error in tavotype3 html type: %d url: %s code:%d";
constexpr char kType3Error[] = "Error in tavotype3 html type: %d url: %s code:%d";
constexpr char kInsecureUrl[] = "Error loading insecure url %s";
constexpr char kType3Warning[] = "Warning in tavotype3 html: Main Url: %s , Error in loading Url: %s type: %d code:%d";
constexpr char kNoRedirectBase[] = "The redirect base of the identity environment is not usable: %s";
constexpr char kUnsafeProviderPage[] = "The sign-in was handed to a page that is not https: %s";

// Query parameters.
constexpr char kDeviceTokenParameter[] = "device_token";
constexpr char kCodeParameter[] = "code";
constexpr char kErrorParameter[] = "error";
constexpr char kInternalUrlParameter[] = "internal_url";
constexpr char kExternalUrlParameter[] = "external_url";

// Alerts and texts.
constexpr char kNetworkUnavailable[] = "MLMInstallNetworkUnavailable";
constexpr char kSocialSignInError[] = "ErrorSocialSignIn";
constexpr char kInsecureUrlLoad[] = "ErrorInsecureUrlLoad";
constexpr char kType3WindowTitleKey[] = "Type3WindowTitle";
constexpr char kLocalEnvironment[] = "LOCAL";
constexpr uint32_t kHostUnreachableError = install_errors::kProxyAuthenticationRequired;
constexpr uint32_t kPageLoadError = install_errors::kNetworkUnavailable;
constexpr int kUnauthorized = 401;

// Analytics.
constexpr char kCombinedLabel[] = "Elevation+SSO+PII";
constexpr char kSsoLabel[] = "SSO";
constexpr char kPomoLabel[] = "POMO";
constexpr char kZeph[] = "zeph";
constexpr char kSignin[] = "signin";
constexpr char kPomoPage[] = "pomo-page";
constexpr char kPomo[] = "pomo";
constexpr char kSocialPomo[] = "social-pomo";
constexpr char kWebSsoUrlsFailed[] = "brix-webSSO-getUrls-failed";
constexpr char kPomoLoadStart[] = "brix-pomo-load-start";
constexpr char kPomoLoadEnd[] = "brix-pomo-load-end";
constexpr char kSocialStart[] = "brix-pomo-social-start";
constexpr char kSocialEnd[] = "brix-pomo-social-end";
constexpr char kSocialError[] = "brix-pomo-social-error";
constexpr char kFetchTokenFailed[] = "brix-webSSO-fetchTokenFromCode-failed";
constexpr char kSwitchToPomo[] = "brix-webSSO-switchToPOMO";
constexpr char kPomoError[] = "brix-POMO-error";
constexpr char kUnidentifiedRedirect[] = "brix-unidentified-quil-redirect";
constexpr char kErrorParamValue[] = "errorParamValue";
constexpr char kLoadedUrlParam[] = "lmi.loaded_url";
constexpr char kLoadedUrl[] = "loadedUrl";
constexpr char kEventValue[] = "event.value";

TAVOUserProfile* Profile(MediatorContext& context) { return context.profile(); }

// Writing the state is how the sign-in views hand control back to the workflow. Callers therefore
// do it after storing what the new state needs, such as the device token before SIGNIN_COMPLETE.
// Without a workflow the call does nothing.
void SetState(MediatorContext& context, WorkflowState state) {
  if (WorkflowManager* workflow = context.workflow()) workflow->sharedState().state = state;
}

void SetScreen(MediatorContext& context, WorkflowScreen screen) {
  if (WorkflowManager* workflow = context.workflow()) workflow->setCurrentScreen(screen);
}

void ShowError(MediatorContext& context, const char* errorType, const std::string& errorCode = "",
               const std::string& errorParam = "") {
  if (WorkflowManager* workflow = context.workflow()) {
    workflow->showError(errorType, alert_buttons::kRetry, errorCode, errorParam, "", "", false);
  }
}

// Reduces the view's error type to two install errors: a failure to connect is reported as
// kHostUnreachableError, every other type as kPageLoadError. The view's own error code is not
// passed on.
void HandleInstallError(MediatorContext& context, int type) {
  if (WorkflowManager* workflow = context.workflow()) {
    workflow->handleInstallError(type == QUILUtils::UIUtils::kLoadErrorCannotConnect ? kHostUnreachableError
                                                                                       : kPageLoadError,
                                 true);
  }
}

// The sign-in views' analytics labels, decided afresh for each event.
bool CombinedLabel(MediatorContext& context) {
  return context.launchConfig().isTestFlagSet(kCombinedWelcomeFlag, true);
}
// While the test flag is set, SsoLabel and PomoLabel both return "Elevation+SSO+PII", so the label
// alone does not tell the two sign-in paths apart; the event name and the other fields have to.
std::string SsoLabel(MediatorContext& context) { return CombinedLabel(context) ? kCombinedLabel : kSsoLabel; }
std::string PomoLabel(MediatorContext& context) { return CombinedLabel(context) ? kCombinedLabel : kPomoLabel; }

void CollectionError(const std::string& first, const std::string& subcategory, const std::string& subtype,
                     const std::string& description, const Params& params = {}) {
  if (RavixWrapper* ravix = RavixWrapper::getInstance()) {
    ravix->sendErrorEvent(first, subcategory, subtype, 0, kZeph, description, 0, params);
  }
}

// Takes its argument by value because the encoder rewrites the string in place; the caller's URL
// stays as it was for logging and parsing.
std::string Encoded(std::string text) {
  StringUtils::GetURLEncodedString(text);
  return text;
}

// The percent-decoded value; nullopt when it does not decode to UTF-8 text.
std::optional<std::string> Decoded(std::string text) {
  // A failed decode discards the working copy, so no half-decoded text can reach a caller.
  if (!StringUtils::GetURLDecodedString(text)) return std::nullopt;
  return text;
}

// The one switch for plain http on loopback addresses. It governs both the parsing of the redirect
// base and the check of sign-in pages, so the two accept the same environments.
bool LoopbackHttpAllowed(MediatorContext& context) {
  return context.launchConfig().getEnvironment() == kLocalEnvironment;
}

mediator::Redirect Classify(const std::optional<mediator::RedirectBase>& base, const std::string& url) {
  // Without a usable base there is nothing to compare the URL with, so the result is a default
  // Redirect.
  return base ? mediator::ClassifyRedirect(*base, url) : mediator::Redirect();
}

}  // namespace

// Read and parsed again for each load instead of being cached, so a change in the profile's base
// takes effect on the next load. Gives nullopt both for a missing profile, which is not logged,
// and for a base that does not parse, which is.
std::optional<mediator::RedirectBase> ViewMediatorUI::redirectBaseUrl() const {
  TAVOUserProfile* profile = Profile(context_);
  if (profile == nullptr) return std::nullopt;
  const std::string base = profile->getRedirectBase();
  std::optional<mediator::RedirectBase> parsed = mediator::ParseRedirectBase(base, LoopbackHttpAllowed(context_));
  if (!parsed) Log(quil::QUIL_LOG_ERROR, kNoRedirectBase, mediator::LoggedUrl(base).c_str());
  return parsed;
}

// Puts the token in two places, the workflow context and the profile. Each is skipped on its own
// if absent, so the other still receives it. Call this before setting SIGNIN_COMPLETE, since that
// state is where the token gets used.
void ViewMediatorUI::storeDeviceToken(const std::string& token) {
  if (WorkflowContext* workflowContext = RegisteredWorkflowContext()) {
    workflowContext->setText(WorkflowContext::Text::kDeviceToken, token);
  }
  // The workflow exchanges it for the access token at SIGNIN_COMPLETE.
  if (TAVOUserProfile* profile = Profile(context_)) profile->setDeviceToken(token);
}

// Starts or restarts a sign-in. The spinner covers the window first, then showSSOInfo picks the
// path: the default browser with an internal page in the embedded view, or the embedded sign-in
// page. What follows arrives through the view's load callbacks, which lead to handleLoadComplete.
void ViewMediatorUI::showSignInScreen() {
  showMainViewOnMainThread();
  showSpinnerScreen();
  SetScreen(context_, WorkflowScreen::SPINNER_BETWEEN_WELCOME_POMO);
  // Has to be cleared before any setUrl below. While it is set, handleLoadComplete ignores what
  // the view loads, and a retry after a load error would never get past the spinner.
  tavoViewInError_ = false;
  socialSignIn = false;
  TAVOUserProfile* profile = Profile(context_);
  if (profile == nullptr) return;

  if (showSSOInfo) {
    SetScreen(context_, WorkflowScreen::SPINNER_BEFORE_WEBSSO_POLLING_SCREEN);
    std::string internalUrl;
    std::string externalUrl;
    // Without the URLs the browser path cannot begin, so this attempt ends with an alert. Clearing
    // showSSOInfo sends the next call of this method to the embedded page unless the flag is set
    // again.
    if (!profile->getWebSSOUrls(internalUrl, externalUrl)) {
      mediator::SendServiceEvent(kWebSsoUrlsFailed);
      CollectionError(kWebSsoUrlsFailed, SsoLabel(context_), "sso-urls", "get-urls-failed");
      ShowError(context_, kNetworkUnavailable);
      showSSOInfo = false;
      return;
    }
    // The internal page is loaded once the browser has been opened. If the browser does not open,
    // the code falls through to the embedded sign-in in the same call, with no alert.
    if (openUrlInExternalBrowser(SystemBrowserInfo::getInstance(), externalUrl)) {
      mediator::SendCollectionEvent("", SsoLabel(context_), "success", "sso-urls", "");
      // The internal page polls for the browser's sign-in.
      tavoView_->setUrl(internalUrl);
      return;
    }
    // Cleared before the embedded path starts, since handleLoadComplete and handleFinalRedirect
    // use this flag to decide how a later redirect is reported and handled.
    showSSOInfo = false;
  }

  // The start events go out before setUrl, so they precede the load-end events that
  // handleLoadComplete sends for the same page.
  mediator::SendServiceEvent(kPomoLoadStart);
  mediator::SendCollectionEvent(kPomoLoadStart, PomoLabel(context_), "load-start", kPomoPage, kPomo);
  tavoView_->setUrl(profile->getAuthorizeURL(context_.locale(), context_.launchConfig().getContextID()));
}

// Central handler for the embedded view, reached from its complete, error and warning callbacks.
// It classifies the URL against the redirect base and returns true when the load has been dealt
// with. fromLoadFailure says that the page did not really load, so only a redirect may be acted
// on.
bool ViewMediatorUI::handleLoadComplete(const std::string& url, bool fromLoadFailure) {
  Log(quil::QUIL_LOG_TRACE, kHandleLoadComplete, mediator::LoggedUrl(url).c_str());
  // Set by onTavoViewLoadErrorImpl and cleared by showSignInScreen. A late callback from the
  // failed page is dropped in between, so it cannot bring the view to the front over the error.
  if (tavoViewInError_) {
    Log(quil::QUIL_LOG_WARN, "%s", kTavoViewInError);
    return false;
  }
  const mediator::Redirect redirect = Classify(redirectBaseUrl(), url);
  switch (redirect.kind) {
    case mediator::RedirectKind::kNone:
      // An ordinary page that failed must not be shown as if it were ready. The false lets
      // onTavoViewLoadErrorImpl go on to report the failure.
      if (fromLoadFailure) return false;
      // A sign-in page finished loading: it comes to the front.
      SetScreen(context_, WorkflowScreen::POMO_SCREEN);
      mediator::SendServiceEvent(kPomoLoadEnd);
      mediator::SendCollectionEvent(kPomoLoadEnd, PomoLabel(context_), "load-end", kPomoPage, kPomo);
      showTavoViewOnMainThread();
      return true;
    case mediator::RedirectKind::kType3:
      // False means the redirect carried no usable target. The break then leads to the
      // unknown-redirect report below, as it does for a final redirect without a known parameter.
      if (handleType3Redirect(url, redirect.query)) return true;
      break;
    case mediator::RedirectKind::kDelegationStart:
      return handleDelegationStart(redirect.query);
    case mediator::RedirectKind::kDelegationEnd:
      return handleDelegationEnd(redirect.query);
    case mediator::RedirectKind::kDelegationError:
      return handleDelegationError();
    case mediator::RedirectKind::kFinal:
      if (handleFinalRedirect(url, redirect.query)) return true;
      break;
  }
  // An unknown redirect; the browser's own request for the site's icon is no event.
  if (!redirect.favicon) {
    const std::string encoded = Encoded(url);
    mediator::SendServiceEvent(kUnidentifiedRedirect, {{kLoadedUrl, encoded}});
    Params params = {{kLoadedUrlParam, encoded}};
    // The same event takes its label from the path in use. On the embedded path an extra value
    // tells a social sign-in from a plain one, because both share the POMO label.
    if (showSSOInfo) {
      CollectionError(kUnidentifiedRedirect, SsoLabel(context_), kSignin, "unidentified-quil-redirect", params);
    } else {
      params[kEventValue] = socialSignIn ? kSocialPomo : kPomo;
      CollectionError(kUnidentifiedRedirect, PomoLabel(context_), kSignin, "unidentified-quil-redirect", params);
    }
  }
  Log(quil::QUIL_LOG_INFO, kQuilRedirect, mediator::LoggedUrl(url).c_str());
  // Counts as not handled: if the call came from a load error, that error is then reported in the
  // ordinary way.
  return false;
}

// Moves the sign-in to the separate type-3 window. The target is the first query parameter,
// whatever its name. Returns false when there is none or it does not decode; a target that is
// refused returns true, because handleDelegationError has already dealt with it.
bool ViewMediatorUI::handleType3Redirect(const std::string&, const std::string& query) {
  std::optional<std::string> target = mediator::FirstQueryParameter(query);
  if (target) target = Decoded(*target);
  // No target: an unknown redirect.
  if (!target || target->empty()) return false;
  // The check comes after decoding because the decoded text is what the window will load; checking
  // the encoded form would test a different string.
  if (!mediator::IsSignInPageUrl(*target, LoopbackHttpAllowed(context_))) {
    Log(quil::QUIL_LOG_ERROR, kUnsafeProviderPage, mediator::LoggedUrl(*target).c_str());
    return handleDelegationError();
  }
  // The main window goes back to the spinner while the other provider's page loads. The type-3
  // window itself comes up later, when handleTavoType3LoadComplete sees the first page that is not
  // a redirect.
  showMainViewOnMainThread();
  showSpinnerScreen();
  SetScreen(context_, WorkflowScreen::SPINNER_BEFORE_POMO_TYPE3);
  initTavoType3View(*target, getLocalizedString(kType3WindowTitleKey));
  SetState(context_, WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN);
  return true;
}

// Begins a social sign-in that uses two pages at once: the internal one in the embedded view and
// the external one in the user's browser. A parameter that is missing or does not decode becomes
// an empty string and goes through the same page check as any other value.
bool ViewMediatorUI::handleDelegationStart(const std::string& query) {
  const std::string internalUrl =
      Decoded(mediator::QueryParameter(query, kInternalUrlParameter).value_or("")).value_or("");
  const std::string externalUrl =
      Decoded(mediator::QueryParameter(query, kExternalUrlParameter).value_or("")).value_or("");
  const bool loopback = LoopbackHttpAllowed(context_);
  // Both pages are checked before either is opened, so a bad external page cannot leave the
  // internal one loading on its own.
  for (const std::string* page : {&internalUrl, &externalUrl}) {
    if (!mediator::IsSignInPageUrl(*page, loopback)) {
      Log(quil::QUIL_LOG_ERROR, kUnsafeProviderPage, mediator::LoggedUrl(*page).c_str());
      return handleDelegationError();
    }
  }
  // Remembered so that later error events carry "social-pomo" instead of "pomo". showSignInScreen
  // resets it.
  socialSignIn = true;
  mediator::SendServiceEvent(kSocialStart);
  mediator::SendCollectionEvent(kSocialStart, PomoLabel(context_), "load-start", kPomoPage, kSocialPomo);
  tavoView_->setUrl(internalUrl);
  // The provider's page opens in the user's browser, without the analytics parameters.
  QUILUtils::ProcessUtils::OpenURL(externalUrl, false);
  return true;
}

bool ViewMediatorUI::handleDelegationEnd(const std::string& query) {
  mediator::SendServiceEvent(kSocialEnd);
  mediator::SendCollectionEvent(kSocialEnd, PomoLabel(context_), "load-end", kPomoPage, kSocialPomo);
  const std::string internalUrl =
      Decoded(mediator::QueryParameter(query, kInternalUrlParameter).value_or("")).value_or("");
  // With no page to continue from, the sign-in starts over from the beginning, which also clears
  // socialSignIn.
  if (internalUrl.empty()) {
    showSignInScreen();
  } else {
    tavoView_->setUrl(internalUrl);
    showMainViewOnMainThread();
    showSpinnerScreen();
  }
  ui::bringMainWindowToFront();
  return true;
}

// Also serves redirects whose pages were refused. The state returns to START_SIGNIN_WORKFLOW after
// the alert has been requested. The result is true on purpose: the redirect has been handled, so
// the caller reports neither an unknown redirect nor a load error.
bool ViewMediatorUI::handleDelegationError() {
  mediator::SendServiceEvent(kSocialError);
  CollectionError(kSocialError, PomoLabel(context_), kSignin, "pomo-social-error");
  ShowError(context_, kSocialSignInError);
  SetState(context_, WorkflowState::START_SIGNIN_WORKFLOW);
  ui::bringMainWindowToFront();
  return true;
}

// The final redirect: a device token, an authorisation code or an error, in that order. False when the query has
// none of them (an unknown redirect, for the caller to report).
bool ViewMediatorUI::handleFinalRedirect(const std::string& url, const std::string& query) {
  // The token wins over the other parameters: a query holding both device_token and error
  // completes the sign-in, and the error is not looked at.
  if (const std::optional<std::string> token = mediator::QueryParameter(query, kDeviceTokenParameter)) {
    Log(quil::QUIL_LOG_TRACE, kGotDeviceToken, mediator::LoggedUrl(url).c_str());
    // Must come before SIGNIN_COMPLETE below; the workflow could otherwise reach that state and
    // find no token.
    storeDeviceToken(*token);
    showMainViewOnMainThread();
    showSpinnerScreen();
    SetScreen(context_, WorkflowScreen::SPINNER_AFTER_POMO_SCREEN);
    SetState(context_, WorkflowState::SIGNIN_COMPLETE);
    return true;
  }
  if (const std::optional<std::string> code = mediator::QueryParameter(query, kCodeParameter)) {
    Log(quil::QUIL_LOG_TRACE, "%s", kGotCode);
    // The spinner and the window are brought up before the exchange, so the user returning from
    // the browser has something to look at while the code is traded for a token.
    showMainViewOnMainThread();
    showSpinnerScreen();
    ui::bringMainWindowToFront();
    SetScreen(context_, WorkflowScreen::SPINNER_AFTER_WEBSSO_POLLING_SCREEN);
    TAVOUserProfile* profile = Profile(context_);
    // A missing profile is treated as a failed exchange and takes the same error path.
    if (profile != nullptr && profile->getDeviceTokenFromAuthCode(*code)) {
      mediator::SendCollectionEvent("", SsoLabel(context_), "success", "device-token-from-auth-code", "");
      SetState(context_, WorkflowState::SIGNIN_COMPLETE);
      return true;
    }
    mediator::SendServiceEvent(kFetchTokenFailed);
    CollectionError(kFetchTokenFailed, SsoLabel(context_), "device-token-from-auth-code",
                    "device-token-from-code-failed");
    Log(quil::QUIL_LOG_ERROR, "%s", kCodeExchangeFailed);
    ShowError(context_, kNetworkUnavailable);
    // The next sign-in uses the embedded page instead of repeating the browser path that has just
    // failed.
    showSSOInfo = false;
    SetState(context_, WorkflowState::START_SIGNIN_WORKFLOW);
    return true;
  }
  // This lookup runs on the whole URL, not on the query as the two above do. It is tried last, so
  // it matters only when neither a token nor a code is present.
  if (const std::optional<std::string> errorValue = mediator::UrlRestAfterParameter(url, kErrorParameter)) {
    // An error on the browser path switches to the embedded sign-in by clearing the flag. On the
    // embedded path there is nothing to fall back to, so the error is reported and the same path
    // starts again. Both branches end in START_SIGNIN_WORKFLOW.
    if (showSSOInfo) {
      mediator::SendServiceEvent(kSwitchToPomo, {{kErrorParamValue, *errorValue}});
      CollectionError(kSwitchToPomo, SsoLabel(context_), kSignin, *errorValue, {{kLoadedUrlParam, Encoded(url)}});
      Log(quil::QUIL_LOG_INFO, "%s", kFallingBack);
      showSSOInfo = false;
    } else {
      signInRestartedAfterError(url, *errorValue);
    }
    SetState(context_, WorkflowState::START_SIGNIN_WORKFLOW);
    ui::bringMainWindowToFront();
    return true;
  }
  return false;
}

// Sends the analytics for a failed embedded or type-3 sign-in and nothing more. The restart itself
// is the caller's step: it has to set START_SIGNIN_WORKFLOW afterwards.
void ViewMediatorUI::signInRestartedAfterError(const std::string& url, const std::string& errorValue) {
  mediator::SendServiceEvent(kPomoError, {{kErrorParamValue, errorValue}});
  CollectionError(kPomoError, PomoLabel(context_), kSignin, errorValue,
                  {{kLoadedUrlParam, Encoded(url)}, {kEventValue, socialSignIn ? kSocialPomo : kPomo}});
}

// The type-3 window's counterpart of handleLoadComplete, with an error flag of its own. It
// distinguishes just two cases: an ordinary page, which shows the window, and a redirect of
// whatever kind, which closes the attempt with or without a token.
void ViewMediatorUI::handleTavoType3LoadComplete(const std::string& url) {
  Log(quil::QUIL_LOG_TRACE, kHandleType3, mediator::LoggedUrl(url).c_str());
  if (tavoType3ViewInError_) {
    Log(quil::QUIL_LOG_WARN, "%s", kType3ViewInError);
    return;
  }
  const mediator::Redirect redirect = Classify(redirectBaseUrl(), url);
  if (redirect.kind == mediator::RedirectKind::kNone) {
    // Every page of the other identity provider brings the window up.
    ui::showTavoType3Window();
    visibleView_ = kTavoType3WindowUp;
    return;
  }
  // The window is hidden for every redirect, before the token is looked at, because success and
  // failure both continue in the main window.
  hideTavoType3WindowPosted();
  const std::optional<std::string> token = mediator::QueryParameter(redirect.query, kDeviceTokenParameter);
  showMainViewOnMainThread();
  showSpinnerScreen();
  if (!token) {
    // No token: the sign-in starts again.
    signInRestartedAfterError(url, mediator::UrlRestAfterParameter(url, kErrorParameter).value_or(""));
    SetState(context_, WorkflowState::START_SIGNIN_WORKFLOW);
    return;
  }
  Log(quil::QUIL_LOG_TRACE, kGotDeviceToken, mediator::LoggedUrl(url).c_str());
  // Token, then screen, then state: once SIGNIN_COMPLETE is set the workflow may proceed, so the
  // other two have to be in place.
  storeDeviceToken(*token);
  SetScreen(context_, WorkflowScreen::SPINNER_AFTER_POMO_TYPE3);
  SetState(context_, WorkflowState::SIGNIN_COMPLETE);
}

// --- The sign-in views' callbacks ---

bool ViewMediatorUI::onTavoViewLoadComplete(const std::string& url, void*) {
  // running() can give null. A callback that arrives with no mediator is dropped and still answers
  // true; the other callbacks below follow the same pattern.
  if (ViewMediatorUI* mediator = running()) mediator->handleLoadComplete(url, false);
  return true;
}

bool ViewMediatorUI::onTavoViewLoadError(int type, const std::string& url, int code, void*) {
  Log(quil::QUIL_LOG_ERROR, kTavoError, type, mediator::LoggedUrl(url).c_str(), code);
  if (ViewMediatorUI* mediator = running()) mediator->onTavoViewLoadErrorImpl(type, url, code);
  return true;
}

void ViewMediatorUI::onTavoViewLoadErrorImpl(int type, const std::string& url, int) {
  // A redirect host that serves no page still completes the sign-in.
  if (handleLoadComplete(url, true)) return;
  // Set after handleLoadComplete has had its chance, since that method refuses all work while the
  // flag is up. It stays set until showSignInScreen begins a new attempt.
  tavoViewInError_ = true;
  HandleInstallError(context_, type);
  SetState(context_, WorkflowState::START_SIGNIN_WORKFLOW);
}

bool ViewMediatorUI::onTavoViewLoadWarning(int type, const std::string& pageUrl, const std::string& failingUrl,
                                           int code, void*) {
  Log(quil::QUIL_LOG_WARN, kTavoWarning, mediator::LoggedUrl(pageUrl).c_str(), mediator::LoggedUrl(failingUrl).c_str(),
      type, code);
  // The failing URL is examined rather than the page's own, because it may be the redirect that
  // ends the sign-in. An ordinary resource that fails gives false, which is ignored here, so it
  // leaves the page as it is.
  if (ViewMediatorUI* mediator = running()) mediator->handleLoadComplete(failingUrl, true);
  return true;
}

bool ViewMediatorUI::onTavoType3ViewLoadComplete(const std::string& url, void*) {
  if (ViewMediatorUI* mediator = running()) mediator->handleTavoType3LoadComplete(url);
  return true;
}

bool ViewMediatorUI::onTavoType3ViewLoadError(int type, const std::string& url, int code, void*) {
  // A 401 of this type is logged and otherwise ignored. Passing it on would set
  // tavoType3ViewInError_, and the pages loaded after it would be discarded.
  if (type == QUILUtils::UIUtils::kLoadErrorOther && code == kUnauthorized) {
    Log(quil::QUIL_LOG_WARN, kType3Ignored, type, mediator::LoggedUrl(url).c_str(), code);
    return true;
  }
  Log(quil::QUIL_LOG_ERROR, kType3Error, type, mediator::LoggedUrl(url).c_str(), code);
  if (ViewMediatorUI* mediator = running()) mediator->onTavoType3ViewLoadErrorImpl(type, url, code);
  return true;
}

// Ends the type-3 attempt. Every error is first reported as an install error; a certificate or
// secure-connection failure then gets an alert of its own, with the code as text and the site of
// the URL. The workflow state is set last, after showSSOInfo has its new value.
void ViewMediatorUI::onTavoType3ViewLoadErrorImpl(int type, const std::string& url, int code) {
  using namespace QUILUtils::UIUtils;
  tavoType3ViewInError_ = true;
  HandleInstallError(context_, type);
  const bool insecure = code == kURLErrorSecureConnectionFailed || code == kURLErrorServerCertificateHasBadDate ||
                        code == kURLErrorServerCertificateUntrusted ||
                        code == kURLErrorServerCertificateHasUnknownRoot ||
                        code == kURLErrorServerCertificateNotYetValid || code == kURLErrorInsecureConnectionRefused;
  // The codes count only together with kLoadErrorOther; the same number under another type stays a
  // plain install error and leaves showSSOInfo alone.
  if (type == kLoadErrorOther && insecure) {
    Log(quil::QUIL_LOG_ERROR, kInsecureUrl, mediator::LoggedUrl(url).c_str());
    ShowError(context_, kInsecureUrlLoad, std::to_string(code), mediator::UrlSite(url));
    // The next sign-in goes through the default browser.
    showSSOInfo = true;
  }
  SetState(context_, WorkflowState::START_SIGNIN_WORKFLOW);
}

// Only logs. Unlike the embedded view's warning, the failing URL is not checked for a redirect.
bool ViewMediatorUI::onTavoType3ViewLoadWarning(int type, const std::string& pageUrl, const std::string& failingUrl,
                                                int code, void*) {
  Log(quil::QUIL_LOG_WARN, kType3Warning, mediator::LoggedUrl(pageUrl).c_str(), mediator::LoggedUrl(failingUrl).c_str(),
      type, code);
  return true;
}
