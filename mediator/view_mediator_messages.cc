// ViewMediatorUI: the messages both ways. Native-to-page messages end here (some act natively and never reach the
// page); page messages arrive here ("documentReady" answered with "initialize" and the start of the workflow, the
// page's log lines, the prompt clock, then the dispatcher here or in the elevated process). Also the progress
// estimate and localisation.
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "foundation/os_utils.h"
#include "foundation/outside_json.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "mediator/internal/mediator_reach.h"
#include "mediator/internal/page_json.h"
#include "mediator/internal/sign_in_redirect.h"
#include "mediator/json_message_data.h"
#include "mediator/mediator_context.h"
#include "mediator/view_mediator_ui.h"
#include "ui/app_controller.h"
#include "ui/ui_utils.h"
#include "workflow/message_gateway.h"
#include "workflow/workflow_manager.h"

namespace {

constexpr char kTag[] = "ViewMediatorUI";
// A second logger follows with its own tag, so text written by the page can be told apart from
// what the mediator reports about itself.
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};
constexpr char kPageLogTag[] = "MainJs";
const quil::TaggedLog PageLog{kPageLogTag, getRegisteredApplicationLogger};

// Log lines.
constexpr char kSendingErrorMessage[] = "Sending error message to UI message: %s data: %s";
// Takes the name without the data, so a large payload such as the dictionary in "initialize" stays
// out of this line; the prompts have their own format that includes the data.
constexpr char kSendingMessage[] = "Sending message to UI: %s";
constexpr char kMlmSize[] = "MLM Size calculated %s";
constexpr char kProductSize[] = "Product Size calculated %ld";
constexpr char kWeightage[] = "MLM Install Weightage calculated %s";
constexpr char kContentUrl[] = "ContentURL is : %s";
constexpr char kDictionaryUnusable[] = "The localisation dictionary is not a JSON object; the page gets none.";
constexpr char kNoGateway[] = "Dropping %s: the elevated process runs this step and there is no channel to it.";

// Messages.
constexpr char kUpdateCancelButtonState[] = "updateCancelButtonState";
constexpr char kUpdateProgress[] = "updateProgress";
constexpr char kUpdateMLMProgress[] = "updateMLMProgress";
constexpr char kUpdateProductProgress[] = "updateProductProgress";
constexpr char kUpdateWeightage[] = "updateMLMInstallWeightage";
constexpr char kShowQuitConfirmation[] = "showQuitConfirmation";
constexpr char kShowMainScreen[] = "showMainScreen";
constexpr char kInitialize[] = "initialize";
constexpr char kDocumentReady[] = "documentReady";
constexpr char kLogMessage[] = "logMessage";

// Data keys and values.
constexpr char kTrue[] = "true";
constexpr char kFalse[] = "false";
constexpr char kEnabledKey[] = "enabled";
constexpr char kProgressKey[] = "progress";
constexpr char kCancelEnabledKey[] = "isCancelEnabled";
constexpr char kWeightageKey[] = "weightage";
constexpr char kMlmSizeKey[] = "mlmSize";
constexpr char kMinutesLeftMinKey[] = "minutesLeftMin";
constexpr char kMinutesLeftMaxKey[] = "minutesLeftMax";
constexpr char kBrennActionUrlKey[] = "brennActionUrl";
constexpr char kLirraCohort[] = "cohort1";
constexpr char kWindowTitleKey[] = "WindowTitle";
constexpr char kMessageMember[] = "message";
constexpr char kEmptyDictionary[] = "{}";
constexpr char kPlatform[] = "mac";

// Analytics.
constexpr char kUiLaunch[] = "brix-ui-launch";

// The progress estimate.
constexpr int kFirstMlmProgress = 6;
// The range stops at 99 because 100 has to stay distinguishable: reaching it with nothing seen
// from 6 to 99 is how updateInstallProgress recognises a jump to the end.
constexpr int kLastMlmProgress = 99;
constexpr float kWeightWithoutMlmProgress = 0.05f;
constexpr int64_t kSuiteAppQuietSeconds = 30;
constexpr int64_t kProductQuietSeconds = 60;
// Stands in for the estimate when percent is 0, where the division would fail. It gives about
// 110000 minutes, which still fits an int32_t.
constexpr float kNoEstimateSeconds = 6000000.0f;
constexpr float kExtraSeconds = 60.0f;

// "showQuitConfirmation" is left out because sendMessageToView handles it separately: whether its
// clock starts depends on the workflow state.
bool IsPrompt(const std::string& name) {
  return name == "showErrorAlert" || name == "showProxyAlert" || name == "showPathErrorAlert" ||
         name == "showCompatibilityErrorAlert";
}

// The answers to a prompt, which stop its clock.
bool IsPromptAnswer(const std::string& name) {
  return name == "quitConfirmationNoClicked" || name == "quitConfirmationYesClicked" || name == "retryClicked" ||
         name == "proxyAlertLoginButtonClicked";
}

// Page messages this process always runs itself: they act in the user's session or report on this process's page.
bool IsLocalMessage(const std::string& name) {
  return ViewMediatorBase::actsOnUserSession(name) || name == "carouselCardDisplayed" || name == "carouselDotClicked";
}

// Parses the whole record for a single key. Callers that want a boolean compare the result with
// the exact text "true", so other text counts as false.
std::string Value(const std::string& data, const char* key) {
  JsonMessageData record;
  record.parse(data);
  return record.getValue(key);
}

// The decimal text of a single-precision value, without the digits beyond its precision (15.000000, not the
// 15.000001 that 50 x 0.3f widens to).
std::string Decimal(float value) {
  // Rounds to thousandths in double precision: 50 x 0.3f is about 15.00000095, becomes
  // 15000.00095, rounds to 15000 and comes back as 15.0.
  std::string text;
  StringUtils::DoubleToNativeString(std::round(static_cast<double>(value) * 1000.0) / 1000.0, text);
  return text;
}

}  // namespace

// --- Native to page ---

void ViewMediatorUI::sendMessageToView(const std::string& name, const std::string& data) {
  // Branches that return are handled natively and stay hidden from the page; the others do their
  // native part first and then fall through to the web view at the end.
  if (name == kUpdateCancelButtonState) {
    ui::updateWindowCloseButton(Value(data, kEnabledKey) == kTrue);
    return;
  }
  if (name == kUpdateProgress) {
    const long long progress = StringUtils::NativeStringToLong(Value(data, kProgressKey));
    // Clamped before the cast, since a negative number made unsigned would become a huge dock
    // value. The message still goes on to the page.
    dockProgress_->setProgress(static_cast<unsigned long long>(std::max(0LL, progress)));
  } else if (name == kUpdateMLMProgress) {
    // The -1 marks which of the two progress values is absent. updateInstallProgress combines them
    // and calls this method again with "updateProgress", which is what the page receives, so this
    // branch must return.
    updateInstallProgress(-1, StringUtils::NativeStringToInt(Value(data, kProgressKey)),
                          Value(data, kCancelEnabledKey) == kTrue);
    return;
  } else if (name == kUpdateProductProgress) {
    updateInstallProgress(StringUtils::NativeStringToInt(Value(data, kProgressKey)), -1, true);
    return;
  } else if (IsPrompt(name)) {
    showMainViewOnMainThread();
    Log(quil::QUIL_LOG_TRACE, kSendingErrorMessage, name.c_str(), data.c_str());
    // The main view is shown for each prompt, but the window is brought to the front here just for
    // this cohort; the quit confirmation below does it unconditionally.
    if (context_.launchConfig().getLirraCohort() == kLirraCohort) ui::bringMainWindowToFront();
    onPromptShown(true);
  } else if (name == kUpdateWeightage) {
    applyInstallWeightage(data);
    return;
  } else if (name == kShowQuitConfirmation) {
    hideTavoType3WindowPosted();
    showMainViewOnMainThread();
    ui::bringMainWindowToFront();
    // While the product installs, its own progress goes on under the prompt: no wait is counted.
    const bool installingProduct = context_.workflow() != nullptr &&
                                   context_.workflow()->sharedState().state.load() == WorkflowState::INSTALLING_PRODUCT;
    onPromptShown(!installingProduct);
  } else if (name == kShowMainScreen) {
    // The carousel's address, which the content frame may load.
    Json::Value page;
    // Data that does not parse leaves the previously stored address in place, while the message
    // itself still reaches the page.
    if (mediator::ParsePageObject(data, page, {kBrennActionUrlKey})) {
      std::lock_guard<std::mutex> hold(textLock_);
      brennActionUrl_ = mediator::MemberText(page, kBrennActionUrlKey);
    }
  }
  Log(quil::QUIL_LOG_TRACE, kSendingMessage, name.c_str());
  mainView_->sendMessageToView(name, data);
}

// Pairs with the prompt answers in onMessageFromView, which add the elapsed time to
// promptWaitSeconds_. A false startClock leaves a clock that is already running untouched, and a
// new start overwrites the old time, so the wait counts from the latest prompt.
void ViewMediatorUI::onPromptShown(bool startClock) {
  if (!startClock) return;
  const int64_t shown = now();
  std::lock_guard<std::mutex> hold(progressLock_);
  promptShownTime_ = shown;
}

// Sets mlmWeight_, the fraction of the whole progress bar given to the MLM part;
// updateInstallProgress gives the rest to the product. An explicit "weightage" takes precedence
// over the sizes and over the architecture.
void ViewMediatorUI::applyInstallWeightage(const std::string& data) {
  JsonMessageData record;
  record.parse(data);
  const std::string weightage = record.getValue(kWeightageKey);
  float weight = 0;
  if (!weightage.empty()) {
    // The message carries a percentage: "30" becomes 0.3.
    weight = static_cast<float>(StringUtils::NativeStringToInt(weightage)) / 100.0f;
  } else {
    const std::string mlmSize = record.getValue(kMlmSizeKey);
    const int64_t productSize = context_.launchConfig().getProductSize();
    Log(quil::QUIL_LOG_DEBUG, kMlmSize, mlmSize.c_str());
    Log(quil::QUIL_LOG_DEBUG, kProductSize, static_cast<long>(productSize));
    const long long mlm = StringUtils::NativeStringToLong(mlmSize);
    if (productSize == 0 || mlm == 0) {
      // Without both sizes no ratio can be formed, so a fixed share is used. An unset
      // asyncInstallSupported counts as unsupported and gives the MLM part the whole bar.
      weight = parts_.asyncInstallSupported && parts_.asyncInstallSupported() ? 0.5f : 1.0f;
    } else {
      // Both sizes must be in the same unit. 200 and 600 give 0.25; 900 and 600 would give 0.6 and
      // are capped at 0.5.
      weight = std::min(0.5f, static_cast<float>(mlm) / static_cast<float>(mlm + productSize));
      // Starts as Intel so that the size ratio stands unless the call reports ARM, where the MLM
      // part takes the whole bar.
      QUILUtils::OSUtils::OSArchitecture architecture = QUILUtils::OSUtils::OS_ARCH_INTEL;
      QUILUtils::OSUtils::GetCurrentOSArchitecture(architecture);
      if (architecture == QUILUtils::OSUtils::OS_ARCH_ARM) weight = 1.0f;
    }
  }
  {
    std::lock_guard<std::mutex> hold(progressLock_);
    mlmWeight_ = weight;
  }
  Log(quil::QUIL_LOG_DEBUG, kWeightage, Decimal(weight).c_str());
}

// Exactly one progress argument is meaningful per call, the other being -1. The figures are
// computed under progressLock_, but messages are sent outside it: sendMessageToView takes that
// non-recursive mutex itself for prompts and for the weightage.
void ViewMediatorUI::updateInstallProgress(int productProgress, int mlmProgress, bool isCancelEnabled) {
  updateCancelButtonState(isCancelEnabled);
  const int64_t quietSeconds =
      context_.launchConfig().isSuiteAppSapCode() ? kSuiteAppQuietSeconds : kProductQuietSeconds;
  float percent = 0;
  int32_t minutesLeftMin = 0;
  int32_t minutesLeftMax = 0;
  {
    std::lock_guard<std::mutex> hold(progressLock_);
    // Zero means not started, so the first progress report of either kind sets the origin of the
    // elapsed time.
    if (progressStartTime_ == 0) progressStartTime_ = now();
    const int64_t current = now();
    if (mlmProgress >= kFirstMlmProgress && mlmProgress <= kLastMlmProgress) noMlmProgressSeen_ = false;
    if (productProgress == -1) {
      // The desktop application jumped to its end without progress in between: its share is small.
      if (mlmProgress == 100 && noMlmProgressSeen_) mlmWeight_ = kWeightWithoutMlmProgress;
      // With a weight of 0.3, an MLM progress of 50 shows as 15. After a jump to 100 the weight is
      // 0.05, so the bar stands at 5, and the changed weight also applies to the product reports
      // that follow.
      percent = static_cast<float>(mlmProgress) * mlmWeight_;
    } else {
      // Counts the MLM part as complete: with a weight of 0.3, a product progress of 50 gives 35 +
      // 30 = 65.
      percent = (1.0f - mlmWeight_) * static_cast<float>(productProgress) + 100.0f * mlmWeight_;
    }
    // Time spent on answered prompts is taken out, because it says nothing about install speed. A
    // prompt still open is deducted once its answer arrives.
    const int32_t elapsed = static_cast<int32_t>(current - progressStartTime_ - promptWaitSeconds_);
    // An estimate needs both enough elapsed time and about a fifth of the MLM share done, for
    // example 10 percent at a weight of 0.5. Until then both minute values stay 0.
    if (elapsed > quietSeconds && percent >= static_cast<float>(static_cast<int>(mlmWeight_ * 20.0f))) {
      // Extrapolates linearly: 25 percent after 120 seconds leaves 75 x 120 / 25 = 360 seconds,
      // and the extra minute makes it 420.
      float estimate = percent > 0 ? (100.0f - percent) * static_cast<float>(elapsed) / percent : kNoEstimateSeconds;
      estimate += kExtraSeconds;
      // Adds a tenth and halves the minutes so that doubling gives an even lower bound: 420
      // seconds become 7.7 minutes, half is 3, and the range is 6 to 8.
      const int32_t half = static_cast<int32_t>(estimate * 1.1f / 60.0f * 0.5f);
      // The range shown never grows.
      shownMinutesLeftMin_ = std::min(shownMinutesLeftMin_, 2 * half);
      shownMinutesLeftMax_ = std::min(shownMinutesLeftMax_, 2 * half + 2);
      // Copied while the lock is held, so that the page message and the window record below carry
      // the same pair.
      minutesLeftMin = shownMinutesLeftMin_;
      minutesLeftMax = shownMinutesLeftMax_;
    }
  }
  JsonMessageData record;
  record.addStringValue(kProgressKey, Decimal(percent));
  record.addStringValue(kMinutesLeftMinKey, std::to_string(minutesLeftMin));
  record.addStringValue(kMinutesLeftMaxKey, std::to_string(minutesLeftMax));
  WorkflowManager* workflow = context_.workflow();
  if (workflow != nullptr) workflow->setCurrentScreen(WorkflowScreen::MAIN_SCREEN);
  sendMessageToView(kUpdateProgress, record.toString());
  if (workflow != nullptr) {
    WorkflowWindowRecord& window = workflow->windowState();
    // The record keeps the percentage as a whole number, cut off rather than rounded (52.5 becomes
    // 52), and is then synchronised to the peer process.
    window.overwrite({minutesLeftMin, minutesLeftMax, static_cast<int32_t>(percent)});
    workflow->syncWindowStateToPeer();
  }
}

// --- Page to native ---

void ViewMediatorUI::onMessageFromView(const std::string& name, const std::string& data) {
  // The page is initialised before the launch events are sent, and either analytics wrapper may be
  // absent.
  if (name == kDocumentReady) {
    sendInitializeMessage();
    if (QELTWrapper* qelt = QELTWrapper::getInstance()) qelt->sendServiceEvent(kUiLaunch);
    if (RavixWrapper* ravix = RavixWrapper::getInstance()) {
      ravix->sendEvent(kUiLaunch, "Boot Strap", "success", "binary", "", {});
    }
    return;
  }
  if (name == kLogMessage) {
    // The page's text, not a format.
    PageLog(quil::QUIL_LOG_TRACE, "%s", data.c_str());
    return;
  }
  // Checked before the prompt clock and the elevated routing, so these messages stay in this
  // process even during an elevated step.
  if (IsLocalMessage(name)) {
    processMessageFromView(name, data);
    return;
  }
  // The clock stops before the routing below, so the wait is counted whichever process handles the
  // answer.
  if (IsPromptAnswer(name)) {
    const int64_t answered = now();
    std::lock_guard<std::mutex> hold(progressLock_);
    // Zero means no clock is running, as after a quit confirmation during the product install or
    // on a repeated click, and then nothing is added. A prompt shown at second 100 and answered at
    // 145 adds 45.
    if (promptShownTime_ != 0) {
      promptWaitSeconds_ += static_cast<uint32_t>(answered - promptShownTime_);
      promptShownTime_ = 0;
    }
  }
  // Without a workflow this is false and the message is processed here.
  const bool elevatedStep =
      context_.workflow() != nullptr && HasKind(context_.workflow()->sharedState().state.load(), kElevatedStep);
  if (elevatedStep && !context_.isAdmin()) {
    if (context_.gateway() == nullptr) {
      Log(quil::QUIL_LOG_WARN, kNoGateway, name.c_str());
      return;
    }
    // Once the elevated process has gone, this process's workflow takes the user's answers itself.
    if (context_.gateway()->channelUp()) {
      context_.gateway()->sendMessageToOtherViewMediator(name, data, true);
      return;
    }
  }
  processMessageFromView(name, data);
}

// The order matters: the dictionary is parsed before the title is looked up, and "initialize" is
// sent before the workflow starts, so the page has its texts and settings ahead of the workflow's
// own messages. The window is shown last.
void ViewMediatorUI::sendInitializeMessage() {
  const std::string productName = context_.launchConfig().getProductName();
  {
    // Held just for this block, because initializeData takes the same non-recursive mutex later.
    std::lock_guard<std::mutex> hold(textLock_);
    Json::Value parsed;
    Json::Reader reader;
    // A dictionary that does not parse leaves what the reader made of it; its texts are then missing.
    reader.parse(localizationText_, parsed, true);
    *localization_ = parsed;
  }
  const std::string title = localizedTitle(kWindowTitleKey, productName);
  const std::string contentUrl =
      context_.launchConfig().getZephPageUrl(context_.launchConfig().getSapCode(), context_.locale());
  {
    std::lock_guard<std::mutex> hold(textLock_);
    contentUrl_ = contentUrl;
  }
  const std::string data = initializeData(productName, contentUrl);
  Log(quil::QUIL_LOG_INFO, kContentUrl, mediator::LoggedUrl(contentUrl).c_str());
  sendMessageToView(kInitialize, data);
  // A page that reports ready again gets "initialize" again but does not start a second workflow;
  // a start that returned false is tried again then.
  if (!workflowStarted_) workflowStarted_ = context_.startWorkflow();
  showMainViewOnMainThread();
  showWindow(title);
}

std::string ViewMediatorUI::initializeData(const std::string& productName, const std::string& contentUrl) {
  JsonMessageData record;
  record.addStringValue("applicationName", productName);
  record.addStringValue("autoDeleteAfterInstall", context_.installMode() == InstallMode::kNormal ? kTrue : kFalse);
  record.addStringValue("contentURL", contentUrl);
  record.addStringValue("environment", context_.launchConfig().getEnvironment());
  record.addStringValue("iconInProgressBar", context_.launchConfig().isIconInProgressBar() ? kTrue : kFalse);
  record.addStringValue("isHighDpi", QUILUtils::UIUtils::GetDpiRatio() > 1.0f ? kTrue : kFalse);
  record.addStringValue("isTestWorkflow", context_.isTestWorkflow() ? kTrue : kFalse);
  record.addStringValue("locale", context_.locale());
  record.addStringValue("platform", kPlatform);
  std::string dictionary;
  {
    std::lock_guard<std::mutex> hold(textLock_);
    // Copied out so that the strict parse below runs without holding the lock.
    dictionary = localizationText_;
  }
  // The page reads the dictionary with JSON.parse: only a plain JSON object is handed on whole.
  Json::Value strict;
  // Stricter than the parse in sendInitializeMessage, so native lookups can still find texts in a
  // dictionary that the page receives as an empty object.
  if (!QUILUtils::ParseOutsideJson(dictionary, strict) || !strict.isObject()) {
    Log(quil::QUIL_LOG_ERROR, "%s", kDictionaryUnusable);
    dictionary = kEmptyDictionary;
  }
  record.addRawValue("localizationStringMap", dictionary);
  return record.toString();
}

// --- Localisation and proxy ---

void ViewMediatorUI::setLocalizationText(const std::string& text) {
  // Stores the text alone. getLocalizedString keeps answering from the earlier parsed dictionary
  // until sendInitializeMessage parses this one.
  std::lock_guard<std::mutex> hold(textLock_);
  localizationText_ = text;
}

std::string ViewMediatorUI::getLocalizedString(const std::string& key) {
  std::lock_guard<std::mutex> hold(textLock_);
  const Json::Value& dictionary = *localization_;
  // The type is tested before isMember, which JsonCpp does not accept on a value such as a string
  // or an array. An entry looks like {"WindowTitle": {"message": "Setup"}}; a missing key or a
  // different shape yields the empty text.
  if (!dictionary.isObject() || !dictionary.isMember(key)) return "";
  const Json::Value& entry = dictionary[key];
  if (!entry.isObject() || !entry.isMember(kMessageMember) || !entry[kMessageMember].isString()) return "";
  return entry[kMessageMember].asString();
}

void ViewMediatorUI::setProxyCredentials(const std::string& user, const std::string& password) {
  // The three web views are given the credentials separately, so another view would need its own
  // call here.
  mainView_->setAuthProxy(user, password);
  tavoView_->setAuthProxy(user, password);
  tavoType3View_->setAuthProxy(user, password);
}
