/*
 * Turns the applet host's progress records into page updates, alerts and state changes, and runs
 * the thread that starts the applet host's workflow. onProgressRecord drops what arrives outside
 * INSTALLING_PRODUCT, then sorts by type: an installed product or a cancelled panel moves the
 * state on, other errors go to showErrorAlert, and plain progress moves the bar. showErrorAlert
 * finds the code in one of two constant tables and lets the workflow show the alert. runInstall
 * reports a failed start through the error sink; failures after that arrive as records.
 */
#include "workflow/product_install_progress.h"

#include <initializer_list>

#include "app/launch_config.h"
#include "foundation/shared_constants.h"
#include "foundation/xml_parser.h"
#include "workflow/applet_host.h"
#include "workflow/workflow_view.h"

namespace {

constexpr char kReceived[] =
    "WorkflowManager::updateProductProgressCallbackProc : Received progress : type : %d, error code : %d, "
    "progress : %f";
constexpr char kIgnored[] =
    "WorkflowManager::updateProductProgressCallbackProc : Ignoring Apps progress message as we are not in Product "
    "Installing State!";
constexpr char kReceivedError[] =
    "WorkflowManager::updateProductProgressCallbackProc : Received ERROR : type : %d, error code : %d, suberror "
    "code : %s, progress : %f, errorParamXML : %s, isErrorResumable : %s, moreInfoLink : %s";
constexpr char kProgressDropped[] =
    "Got incorrect progress value from apps panel. Ignoring. Current progress : %f, received progress : %f";
constexpr char kCancelCommand[] = "cancel";
constexpr char kRetryCommand[] = "retry";
// Put before the number in the alert's code text: code 118 is shown as "C118".
constexpr char kCodePrefix[] = "C";
constexpr char kDone[] = "1";
// Handled in onProgressRecord before any alert lookup, so it has no entry in the tables below.
constexpr uint32_t kPanelCancelled = 205;
using install_errors::kProductProxyAuthentication;
// A computed 100 is not sent to the page; the change of state marks the end instead.
constexpr int kLastShownPercent = 99;
constexpr char kInstallingProduct[] = "Installing product";
constexpr char kStartLMIMWorkflowReturned[] = "Start LMIM workflow returned: %d";
constexpr char kLMIMStartFailure[] = "LMIMStartWorkflowFailure";
constexpr char kProductInstallThreadRunning[] = "StartProductInstallWorkflow: thread (%lu) is already running";
constexpr char kProductInstallThreadFailed[] = "failed to create a new product install workflow thread.";
using install_errors::kGenericError;

// kRetryIfResumable depends on the record as well: when the error is not resumable, the alert
// offers Close.
enum class Buttons { kClose, kRetryIfResumable, kContinue };
// Where the alert's parameter text comes from: the product name from the launch configuration, the
// other two from the record's parameter XML.
enum class Parameter { kNone, kProductName, kDriveName, kConflictingProcess };

// The texts are page keys held as pointers to string literals, so entries can be copied freely and
// own nothing. `link` decides whether the record's moreInfoLink is passed to the page.
struct ErrorAlert {
  const char* key;
  const char* title;
  Parameter parameter;
  Buttons buttons;
  bool link;
};

// `productName` decides whether the product's name goes along as the parameter; otherwise the
// parameter is empty.
struct PathAlert {
  const char* title;
  const char* text;
  bool productName;
};

const ErrorAlert kOtherError = {"ProductInstallationInitializeFailed", "", Parameter::kProductName,
                                Buttons::kRetryIfResumable, false};

// The alert of each product installer error code; codes not listed show kOtherError.
const std::map<uint32_t, ErrorAlert>& ErrorAlerts() {
  // Built once, at the first call; C++ makes the initialisation of a local static thread-safe. The
  // table is constant afterwards, so the applet host's threads read it without a lock.
  static const std::map<uint32_t, ErrorAlert> table = [] {
    std::map<uint32_t, ErrorAlert> alerts;
    auto add = [&alerts](std::initializer_list<uint32_t> codes, ErrorAlert alert) {
      // Assignment by index means that a code listed twice would take the later alert without
      // notice; keep each code in one list.
      for (uint32_t code : codes) alerts[code] = alert;
    };
    const char* const failedTitle = "InstallationFailedTitle";
    const char* const httpTitle = "ProductInstallationTitlegenericHTTPError";
    add({104, 107, 115, 116, 117, 126, 128, 139, 143, 209},
        {"ProductInstallationInvalidFile", "", Parameter::kNone, Buttons::kClose, false});
    add({108}, {"ProductInstallationmsiRunningErr", "", Parameter::kNone, Buttons::kClose, false});
    add({113, 122, 123, 125},
        {"ProductInstallationgenericHTTPError", httpTitle, Parameter::kNone, Buttons::kRetryIfResumable, false});
    add({114, 127},
        {"ProductInstallationgenericExtractionErr", "", Parameter::kNone, Buttons::kRetryIfResumable, false});
    add({118},
        {"ProductInstallationnetworkUnavailable", httpTitle, Parameter::kNone, Buttons::kRetryIfResumable, false});
    add({119},
        {"ProductInstallationnetworkUnavailableRetry", httpTitle, Parameter::kNone, Buttons::kRetryIfResumable, false});
    add({120, 203}, {"ProductInstallationdiskSpaceErr", "ProductInstallationTitlediskSpaceErr", Parameter::kDriveName,
                     Buttons::kRetryIfResumable, false});
    add({121}, {"ProductInstallationwriteErrorNew", "", Parameter::kNone, Buttons::kClose, false});
    // The one entry with kContinue; that choice also makes showErrorAlert pass true for
    // appendParamsAtEnd.
    add({131}, {"ProductInstallationconflictingProcessErr", "ProductInstallationTitleConflict",
                Parameter::kConflictingProcess, Buttons::kContinue, false});
    add({138}, {"ProductInstallationNoMemoryError", "", Parameter::kNone, Buttons::kClose, false});
    // The last value is true here, so the record's moreInfoLink reaches the page for this code.
    add({145}, {"ProductInstallationFileAlreadyExist", failedTitle, Parameter::kNone, Buttons::kClose, true});
    add({146}, {"ProductInstallationFileMoveError", failedTitle, Parameter::kNone, Buttons::kClose, true});
    add({147}, {"ProductInstallationFileCopyError", failedTitle, Parameter::kNone, Buttons::kClose, true});
    add({149}, {"ProductInstallationFolderDelError", failedTitle, Parameter::kNone, Buttons::kClose, true});
    add({150}, {"ProductInstallationFileDelError", failedTitle, Parameter::kNone, Buttons::kClose, true});
    add({151, 156},
        {"ProductInstallationSymlinkCreateError", "", Parameter::kProductName, Buttons::kRetryIfResumable, false});
    add({160}, {"ProductInstallationRegistryError", "ProductInstallationTitleRegistryError", Parameter::kNone,
                Buttons::kRetryIfResumable, false});
    add({192},
        {"ProductInstallationHigherVersionAlreadyInstalled", failedTitle, Parameter::kNone, Buttons::kClose, true});
    add({202}, {"ProductInstallationpathUnavailableFatal", "", Parameter::kNone, Buttons::kClose, false});
    add({204}, {"ProductInstallationmaxPathErr", "", Parameter::kNone, Buttons::kClose, false});
    add({206}, {"ProductInstallationsystemReqErr", "", Parameter::kProductName, Buttons::kClose, false});
    add({207}, {"ProductInstallationbetaVersionErr", "", Parameter::kProductName, Buttons::kClose, false});
    add({208}, {"ProductInstallationSyncFailureError", "", Parameter::kProductName, Buttons::kClose, false});
    add({301}, {"ProductInstallationDLLPatchRequiredErr", "", Parameter::kProductName, Buttons::kClose, false});
    add({310}, {"InitErrorIncompatibleOSGeneric", "", Parameter::kNone, Buttons::kClose, false});
    return alerts;
  }();
  return table;
}

// The codes whose alert asks for another install location.
const std::map<uint32_t, PathAlert>& PathAlerts() {
  // Searched before ErrorAlerts, so a code present in both tables would get the install location
  // alert.
  static const std::map<uint32_t, PathAlert> table = {
      {133, {"ProductInstallationTitlediskSpaceErr", "ProductInstallationdiskSpaceErr3", false}},
      {140, {"ProductInstallationTitleRegistryError", "ProductInstallationaccessPermissionErrNew", true}},
      {179, {"ProductInstallationTitleInvalidPath", "ProductInstallationNotFullPathError", false}},
      {181, {"ProductInstallationTitleInvalidPath", "ProductInstallationNotFullPathError", false}},
  };
  return table;
}

// The text of `query` in the error's parameter XML; empty when it does not parse or holds none.
std::string ParameterValue(const char* parameterXml, const char* query) {
  // The null test comes first because the XML is optional in a record; the alert is still shown,
  // with an empty parameter.
  std::string value;
  if (parameterXml == nullptr) return value;
  QUILUtils::XMLParser parameters;
  if (parameters.initWithXMLString(parameterXml)) parameters.stringValueForXQuery(query, value);
  return value;
}

// Null must not reach a "%s" in the log or the constructor of std::string; both are undefined for
// it.
const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

ProductInstallProgress::ProductInstallProgress(WorkflowContext& context, ProductInstallWorkflow& workflow,
                                               InstallErrorSink& errors)
    : context_(context), workflow_(workflow), errors_(errors), log_(context) {}

// Each type either returns from the switch or falls out of it to the progress bar. The error code
// is looked at for kError records; other types are not checked for one.
void ProductInstallProgress::onProgressRecord(const ProductProgressRecord& record) {
  log_(quil::QUIL_LOG_TRACE, kReceived, static_cast<int>(record.type), static_cast<int>(record.errorCode),
       static_cast<double>(record.progress));
  WorkflowRecord& shared = workflow_.sharedState();
  // Records can arrive after the workflow has moved on. Without this test a late error would put
  // up an alert in another state.
  if (shared.state.load() != WorkflowState::INSTALLING_PRODUCT) {
    log_(quil::QUIL_LOG_INFO, "%s", kIgnored);
    return;
  }
  // The product is installed (or the panel cancelled it): on to the launch; an alert that was waiting is dropped.
  auto finish = [&shared] {
    // The waiting UI action is cleared before the state changes, so the next state does not start
    // with an old answer.
    shared.uiAction = UIAction::kNone;
    WorkflowState installing = WorkflowState::INSTALLING_PRODUCT;
    // Exchanged rather than stored: if another thread left INSTALLING_PRODUCT after the test
    // above, its state stays. `installing` is a local because a failed exchange writes the state
    // it found into it.
    shared.state.compare_exchange_strong(installing, WorkflowState::LAUNCH_PRODUCT_AND_MLM);
  };
  switch (record.type) {
    case ProductProgressType::kProductInstalled:
      finish();
      return;
    case ProductProgressType::kError:
      // A cancel made in the panel is no failure to show: "cancel" is passed to the applet host,
      // then the workflow leaves the state as it does after an install.
      if (record.errorCode == kPanelCancelled) {
        workflow_.sendProductCommand(kCancelCommand, false);
        finish();
        return;
      }
      log_(quil::QUIL_LOG_WARN, kReceivedError, static_cast<int>(record.type), static_cast<int>(record.errorCode),
           TextOrEmpty(record.subErrorCode), static_cast<double>(record.progress), TextOrEmpty(record.errorParamXML),
           record.isErrorResumable ? "true" : "false", TextOrEmpty(record.moreInfoLink));
      // A retry reports from the start again; with the old mark kept, its records would be dropped
      // as running backwards.
      lastProductProgress_ = 0.0f;
      showErrorAlert(record);
      return;
    case ProductProgressType::kForeignInstallCancelled: {
      std::lock_guard<std::mutex> guard(productsDoneLock_);
      // Keyed by the record's context, so a repeated report changes nothing. A null context is
      // stored under the empty key and still counts for anyProductDone.
      productsDone_[TextOrEmpty(record.context)] = kDone;
      return;
    }
    default:
      break;
  }
  // An equal value passes, a smaller one does not: after 40, a 35 is dropped and another 40 is
  // taken.
  const float last = lastProductProgress_.load();
  if (record.progress < last) {
    log_(quil::QUIL_LOG_DEBUG, kProgressDropped, static_cast<double>(last), static_cast<double>(record.progress));
    return;
  }
  lastProductProgress_ = record.progress;
  // Maps 0 to 100 onto 7 to 100, cut to whole numbers: 0 gives 7, 50 gives 53 (53.5), 99 gives 99
  // (99.07), and 100 gives 100, which the test below holds back.
  const int percent = static_cast<int>(record.progress * 93.0f / 100.0f + 7.0f);
  if (percent <= kLastShownPercent) context_.viewMediator().updateProductProgress(percent);
}

// Looks in a fixed order: proxy authentication, which needs no error alert, then the install
// location codes, then the general table with kOtherError as the fallback.
void ProductInstallProgress::showErrorAlert(const ProductProgressRecord& record) {
  const uint32_t code = record.errorCode;
  const std::string productName = context_.applicationContext().getLaunchConfig().getProductName();
  if (code == kProductProxyAuthentication) {
    // The credentials the user gave travel with the retry; without any the page asks for them (UI action 1).
    if (!context_.applicationContext().getProxyUserName().empty()) {
      workflow_.sendProductCommand(kRetryCommand, false);
    } else {
      context_.viewMediator().showProxyAlert();
    }
    return;
  }
  if (const auto path = PathAlerts().find(code); path != PathAlerts().end()) {
    // The location is read at the time of the error, so the page offers the folder that was just
    // refused.
    workflow_.showInstallLocationError(path->second.title, path->second.text, workflow_.getInstallLocation(), false,
                                       path->second.productName ? productName : "");
    return;
  }
  const auto found = ErrorAlerts().find(code);
  // An unlisted code, 999 for example, gives the general text with the product's name and still
  // shows "C999".
  const ErrorAlert& alert = found == ErrorAlerts().end() ? kOtherError : found->second;
  std::string parameter;
  switch (alert.parameter) {
    case Parameter::kProductName:
      parameter = productName;
      break;
    case Parameter::kDriveName:
      parameter = ParameterValue(record.errorParamXML, "//driveName");
      break;
    case Parameter::kConflictingProcess:
      parameter = ParameterValue(record.errorParamXML, "//conflictingProcess");
      break;
    case Parameter::kNone:
      break;
  }
  // Close is the default, and one of the two tests below may replace it. Code 120 gives Retry when
  // the record is resumable and Close when it is not.
  unsigned buttonKind = alert_buttons::kClose;
  if (alert.buttons == Buttons::kContinue) buttonKind = alert_buttons::kContinue;
  if (alert.buttons == Buttons::kRetryIfResumable && record.isErrorResumable) buttonKind = alert_buttons::kRetry;
  // For a resumable code 120 this passes "C120", the drive name from the XML, the disk space
  // title, an empty link and false.
  workflow_.showError(alert.key, buttonKind, kCodePrefix + std::to_string(code), parameter, alert.title,
                      alert.link ? TextOrEmpty(record.moreInfoLink) : "", alert.buttons == Buttons::kContinue);
}

// Takes the lock because the applet host's threads may be adding products at the same time.
bool ProductInstallProgress::anyProductDone() const {
  std::lock_guard<std::mutex> guard(productsDoneLock_);
  return !productsDone_.empty();
}

bool ProductInstallProgress::startInstallThread() {
  // A non-zero handle stands for a thread that was started already. No second one is made, since
  // both would run the applet host's workflow.
  const pthread_t running = installThread_.handle();
  if (running != pthread_t{}) {
    log_(quil::QUIL_LOG_WARN, kProductInstallThreadRunning, static_cast<unsigned long>(running));
    return true;
  }
  // The thread works on this object through a bare pointer, so close() has to join it before the
  // object goes.
  if (installThread_.start(&ProductInstallProgress::installThreadProc, this)) return true;
  log_(quil::QUIL_LOG_WARN, "%s", kProductInstallThreadFailed);
  return false;
}

// Thread procedures are plain functions; this one turns the pointer back into the object.
void ProductInstallProgress::installThreadProc(void* progress) {
  static_cast<ProductInstallProgress*>(progress)->runInstall();
}

void ProductInstallProgress::runInstall() {
  log_(quil::QUIL_LOG_INFO, "%s", kInstallingProduct);
  // Runs on the install thread, not the caller's. The result covers the start of the core library
  // alone.
  const int result = context_.appletHost().startLMIMWorkflow();
  log_(quil::QUIL_LOG_INFO, kStartLMIMWorkflowReturned, result);
  if (result != 0) {
    // The detail first, so that it travels with the alert's record.
    errors_.setErrorDetail(kLMIMStartFailure);
    errors_.handleInstallError(kGenericError, false);
    return;
  }
  // Set after a zero result, so the end of the workflow does not finalise a core that failed to
  // start.
  appletWorkflowStarted_ = true;
}
