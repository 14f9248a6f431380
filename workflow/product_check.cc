/*
 * Looks up the installed product, records the consent to the notice, sends the audience-matching
 * request and runs the thread that has the applet host fetch the products' data. A successful
 * findInstalledProduct stores the launch path under its lock and productLaunchPath returns a copy;
 * before the first success that copy is empty. savePiiNoticeConsent picks its button label from
 * piiNoticeNeeded_, so setPiiNoticeNeeded has to run before it. A notice that cannot be written
 * and a request that is not sent are logged and do not stop the caller.
 */
#include "workflow/product_check.h"

#include <ctime>
#include <optional>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/launch_config.h"
#include "app/products_data.h"
#include "foundation/app_utils.h"
#include "foundation/file_utils.h"
#include "foundation/shared_constants.h"
#include "workflow/applet_host.h"
#include "workflow/audience_match.h"
#include "workflow/pii_notice_file.h"
#include "workflow/workflow_view.h"

namespace {

constexpr char kInstalledProductEvent[] = "brix-appstore-installed-product";
constexpr char kBootStrapWorkflow[] = "Boot Strap";
constexpr char kDetectType[] = "detect";
constexpr char kAppStoreBuildSubtype[] = "app-store-build";
constexpr char kFoundLaunchPath[] = "Found product launch path : %s";

constexpr char kSavePiiFailed[] = "Save PII failed - File: %s";
constexpr char kSavePiiFailedReason[] = "The notice file was not written: %s";
constexpr char kTimestampFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr char kContinueLabel[] = "Continue";
constexpr char kStartInstallingLabel[] = "StartInstalling";

constexpr char kNoAudienceHost[] = "No audience-matching host in this environment; the request is not sent.";
constexpr char kAudienceValueNotText[] = "The audience-matching values are not text; the request is not sent.";

constexpr char kGettingProductData[] = "Getting product data";

// Gives text such as "2024-05-01 09:30:00", 19 characters, which fits the 32-byte buffer; strftime
// returns 0 when the text does not fit, and the result is then empty. localtime_r fills the
// caller's own tm, so threads do not share one.
std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  return std::strftime(text, sizeof text, kTimestampFormat, &local) != 0 ? std::string(text) : std::string();
}

}  // namespace

ProductCheck::ProductCheck(WorkflowContext& context, const WorkflowTimings& timings)
    : context_(context), timings_(timings), log_(context) {}

// Without a bundle id there is nothing to look up, so neither event is sent. Otherwise each step
// feeds the next: bundle id, application, executable; a directory at the executable's path counts
// as not installed.
bool ProductCheck::findInstalledProduct() {
  std::string bundleId;
  if (!context_.productsData().getBundleId(bundleId)) return false;
  std::string executable;
  bool isDirectory = false;
  std::string application;
  const bool found = QUILUtils::AppUtils::getApplicationForBundle(bundleId, application) &&
                     QUILUtils::FileUtils::GetBundleExecutablePath(application, executable) && !executable.empty() &&
                     QUILUtils::FileUtils::PathExists(executable, isDirectory) && !isDirectory;
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (!found) {
    ravix->sendEvent(kInstalledProductEvent, kBootStrapWorkflow, kDetectType, kAppStoreBuildSubtype, "no", {});
    return false;
  }
  {
    // The guard ends before the logging and the events, so a reader of the path does not wait for
    // them.
    std::lock_guard<std::mutex> guard(productLaunchPathLock_);
    productLaunchPath_ = executable;
  }
  log_(quil::QUIL_LOG_INFO, kFoundLaunchPath, executable.c_str());
  QELTWrapper::getInstance()->sendServiceEvent(kInstalledProductEvent);
  ravix->sendEvent(kInstalledProductEvent, kBootStrapWorkflow, kDetectType, kAppStoreBuildSubtype, "yes", {});
  return true;
}

std::string ProductCheck::productLaunchPath() const {
  std::lock_guard<std::mutex> guard(productLaunchPathLock_);
  return productLaunchPath_;
}

bool ProductCheck::isPiiNoticeShown() { return PiiNoticeFile::IsNoticeShown(); }

void ProductCheck::savePiiNoticeConsent() {
  // The label is looked up in the page's language and stored, so the record shows which button
  // text the user agreed to.
  const std::string consentLabel =
      context_.viewMediator().getLocalizedString(piiNoticeNeeded_ ? kContinueLabel : kStartInstallingLabel);
  const PiiNoticeFile::Properties properties = {
      {"piiNoticeShown", "YES"},
      {"piiNoticeVersion", "2.0"},
      {"timestamp", LocalTimestamp()},
      {"morvaID", context_.text(WorkflowContext::Text::kSignedInAccountId)},
      {"userGuid", context_.text(WorkflowContext::Text::kUserGuid)},
      {"locale", context_.applicationContext().getLocale()},
      {"$consentButtonLabel", consentLabel},
  };
  std::string error;
  if (PiiNoticeFile::Write(properties, error)) return;
  log_(quil::QUIL_LOG_ERROR, kSavePiiFailed, PiiNoticeFile::Path().c_str());
  log_(quil::QUIL_LOG_DEBUG, kSavePiiFailedReason, error.c_str());
}

bool ProductCheck::sendAudienceMatch() {
  ApplicationContextInterface& application = context_.applicationContext();
  LaunchConfig& launchConfig = application.getLaunchConfig();
  const std::string mamUuid = launchConfig.getMamUuid();
  // No "mam_uuid" means that there is no audience to match; this counts as done, like the two
  // skips below.
  if (mamUuid.empty()) return true;
  const std::string host = launchConfig.getAudienceMatchBaseUrl();
  if (host.empty()) {
    log_(quil::QUIL_LOG_DEBUG, "%s", kNoAudienceHost);
    return true;
  }
  const std::optional<std::string> url =
      AudienceMatchUrl(host, context_.text(WorkflowContext::Text::kAudienceUserId), mamUuid);
  if (!url) {
    log_(quil::QUIL_LOG_DEBUG, "%s", kAudienceValueNotText);
    return true;
  }
  // The outcome of the request is not passed on; the timeout from the timings goes with the call.
  SendAudienceMatchRequest(*url, application.getProxyUserName(), application.getProxyPassword(),
                           timings_.audienceMatchTimeout);
  return true;
}

bool ProductCheck::startProductDataThread() {
  // The thread gets a bare pointer to this object, so the object must stay alive until close() has
  // joined the thread.
  return productDataThread_.start(&ProductCheck::productDataThreadProc, this);
}

void ProductCheck::productDataThreadProc(void* productCheck) {
  auto* self = static_cast<ProductCheck*>(productCheck);
  self->log_(quil::QUIL_LOG_INFO, "%s", kGettingProductData);
  self->context_.appletHost().fetchProductsData();
}
