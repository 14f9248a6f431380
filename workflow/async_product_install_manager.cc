/*
 * Folds the progress of separately installed components into one bar value, and runs a payload's
 * extra installs one by one through an outside setup program. On the first path a status message
 * fills the contributor map and fixes how the bar is shared; later events raise single entries,
 * the average goes to the applet host, and completion can move the workflow state on. An event for
 * a product without a contributor is dropped, so the status has to come first. On the second path
 * the folder is set, the driver list read, then its entries installed. Locks are released before
 * calling a method that locks, because the mutex is not recursive.
 */
#include "workflow/async_product_install_manager.h"


#include "app/launch_config.h"
#include "foundation/file_utils.h"
#include "foundation/process_utils.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"
#include "platform/program_identity.h"
#include "platform/user_identity.h"
#include "workflow/applet_host.h"
#include "workflow/product_progress_record.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_manager.h"
#include "workflow/workflow_view.h"

namespace {


constexpr char kAutoInstallsQuery[] = "//AutoInstalls/AutoInstall";
constexpr char kSapCodeKey[] = "sapcode";
constexpr char kProductCodeQuery[] = "//message/productCode";
constexpr char kEventTypeQuery[] = "//message/eventType";
constexpr char kProgressQuery[] = "//message/progress";
constexpr char kErrorCodeQuery[] = "//message/errorCode";
constexpr char kProductVersionQuery[] = "//message/productVersion";
constexpr char kDriverPathsQuery[] = "//Products/Product/DriverXmlPath";
constexpr char kProductsFile[] = "products.xml";
constexpr char kSetupProgram[] = "ZARev/Setup";
constexpr char kInstallArgument[] = "--install=1";
constexpr char kDriverArgument[] = "--driverXML=";

// An event's type is compared with these as a whole string, so the bare "Install", which reports
// the end of an install, does not also catch the longer names that begin with it.
constexpr char kInstallStart[] = "Install-Start";
constexpr char kInstall[] = "Install";
constexpr char kInstallProgress[] = "Install-Progress";
constexpr char kInstallError[] = "Install-Error";
constexpr char kInstallCancel[] = "Install-Cancel";

constexpr float kComponentWeight = 52428800.0f;  // each component counts as 50 MiB
// The limit and kBarStart add up to kFull: with the share at its limit, an overall value of 100 is
// reported as 100 / 100 * 90 + 10 = 100, the end of the bar.
constexpr float kManagedShareLimit = 90.0f;
constexpr float kBarStart = 10.0f;
constexpr float kFull = 100.0f;
constexpr int kFinished = 100;
constexpr int kMinimumAsyncMajorVersion = 5;

// True for a payload entry that stays inside the products folder: relative, without a ".." component.
bool IsContainedEntry(const std::string& entry) {
  if (entry.empty() || entry.front() == '/') return false;
  size_t start = 0;
  // The `<=` admits an empty last component, as after the slash in "a/"; compare accepts a start
  // equal to the size, and the step past it then ends the loop.
  while (start <= entry.size()) {
    size_t end = entry.find('/', start);
    if (end == std::string::npos) end = entry.size();
    // The whole component is compared, so "a/../b" is refused at its second component while "..a"
    // and "a..b" pass.
    if (entry.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

AsyncProductInstallManager::AsyncProductInstallManager(WorkflowContext& context) : context_(context) {}

// Call this before the driver list is read: a new folder clears neither the paths already loaded
// nor the mark that they were read, so old entries would be joined to the new folder.
void AsyncProductInstallManager::setProductsFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  productsFolder_ = folder;
}

void AsyncProductInstallManager::onAutoInstallAppsStatus(const std::string& xml) {
  log(quil::QUIL_LOG_INFO, "Received auto install apps status with data : %s", xml.c_str());
  QUILUtils::XMLParser status;
  if (!status.initWithXMLString(xml)) return;
  std::vector<std::string> codes;
  int count = 0;
  void* nodes = status.getNodeListForXQuery(kAutoInstallsQuery, &count);
  for (int i = 0; nodes != nullptr && i < count; ++i) {
    const std::map<std::string, std::string> values = status.getMapFromNode(status.getNodeAtIndexFromNodeList(nodes, i));
    const auto found = values.find(kSapCodeKey);
    // An entry without the key is kept as an empty code, so it still gets a contributor and its
    // weight.
    codes.push_back(found == values.end() ? std::string() : found->second);
  }
  const int64_t productSize = context_.applicationContext().getLaunchConfig().getProductSize();

  bool noneToWaitFor = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A known code goes back to 0 and codes from earlier statuses stay, so n below is the size of
    // the whole map, not of this message; a code listed twice counts once.
    for (const std::string& code : codes) progressContributors_[code] = 0;
    const size_t n = progressContributors_.size();
    // This case also keeps the division below from being 0 / 0. When only the contributors are
    // missing, the weight is 0: the share becomes 0, the base 10, and the empty map does not count
    // as complete.
    if (n == 0 && productSize == 0) {
      productProgressBase_ = kFull;
      managedComponentShare_ = kManagedShareLimit;
      noContributorsOrSize_ = true;
      noneToWaitFor = true;
    } else {
      // Example: two components weigh 104857600; with a product size of 104857600 the share is 0.5
      // * 90 = 45 and the base 45 + 10 = 55.
      const float weight = static_cast<float>(n) * kComponentWeight;
      managedComponentShare_ = weight / (weight + static_cast<float>(productSize)) * kManagedShareLimit;
      productProgressBase_ = managedComponentShare_ + kBarStart;
      noContributorsOrSize_ = false;
    }
  }
  for (const std::string& code : codes) log(quil::QUIL_LOG_INFO, "Adding %s as progress contributor", code.c_str());
  // Runs after the block has released the lock, which setOverallProgress takes again.
  if (noneToWaitFor) setOverallProgress(kFull);
}

void AsyncProductInstallManager::onProductDeploymentEvent(const std::string& xml) {
  log(quil::QUIL_LOG_INFO, "Received product deployment event with data : %s", xml.c_str());
  QUILUtils::XMLParser event;
  if (!event.initWithXMLString(xml)) return;
  std::string code;
  std::string type;
  event.stringValueForXQuery(kProductCodeQuery, code);
  event.stringValueForXQuery(kEventTypeQuery, type);
  // Events for a code without a contributor end here, so even an error of such a product reaches
  // neither the bar nor the workflow manager.
  if (!hasProgressContributor(code)) return;

  auto number = [&event](const char* query) {
    std::string text;
    event.stringValueForXQuery(query, text);
    return StringUtils::NativeStringToInt(text);
  };
  if (type == kInstallStart) {
    log(quil::QUIL_LOG_INFO, "%sed for product %s", type.c_str(), code.c_str());
    // Stored values are never below 0, so updateComponentProgress drops this and a late start
    // event cannot lower progress already stored.
    updateComponentProgress(code, 0);
  } else if (type == kInstall) {
    log(quil::QUIL_LOG_INFO, "%s finished for product %s", type.c_str(), code.c_str());
    updateComponentProgress(code, kFinished);
  } else if (type == kInstallProgress) {
    const int progress = number(kProgressQuery);
    log(quil::QUIL_LOG_INFO, "%s for product %s is %d", type.c_str(), code.c_str(), progress);
    updateComponentProgress(code, progress);
  } else if (type == kInstallError) {
    context_.setFlag(WorkflowContext::Flag::kSiblingProduct, false);
    std::string version;
    event.stringValueForXQuery(kProductVersionQuery, version);
    context_.appletHost().setAppsPanelProductKey(code + "_" + version);
    std::string errorText;
    event.stringValueForXQuery(kErrorCodeQuery, errorText);
    const int progress = number(kProgressQuery);
    log(quil::QUIL_LOG_INFO, "%s occured for product %s with error code %s and progress %d", type.c_str(),
        code.c_str(), errorText.c_str(), progress);
    // An error leaves the component at the progress it reached, so below 100 it keeps the whole
    // set from counting as complete.
    updateComponentProgress(code, progress);
    ProductProgressRecord record;
    record.errorCode = static_cast<uint32_t>(StringUtils::NativeStringToInt(errorText));
    record.isErrorResumable = true;
    context_.workflowManager().handleProductInstallProgress(record);
  } else if (type == kInstallCancel) {
    // Unlike an error, a cancel sends no record to the workflow manager; its code and progress are
    // only logged, and the remaining components can still bring the set to completion.
    std::string errorText;
    event.stringValueForXQuery(kErrorCodeQuery, errorText);
    log(quil::QUIL_LOG_INFO, "%sed for product %s with error code %s and progress %d", type.c_str(), code.c_str(),
        errorText.c_str(), number(kProgressQuery));
    // A cancelled component counts as finished.
    updateComponentProgress(code, kFinished);
  }
}

bool AsyncProductInstallManager::hasProgressContributor(const std::string& productCode) const {
  std::lock_guard<std::mutex> guard(lock_);
  return progressContributors_.count(productCode) != 0;
}

// Contributors at 100 and 51 give 75.5 with `complete` false, as one unfinished entry is enough.
// An empty map returns 0 before the division, and `complete` then tells whether the status had
// nothing to wait for.
float AsyncProductInstallManager::averageLocked(bool& complete) const {
  int sum = 0;
  complete = true;
  for (const auto& [code, progress] : progressContributors_) {
    sum += progress;
    if (progress < kFinished) complete = false;
  }
  if (progressContributors_.empty()) {
    complete = noContributorsOrSize_;
    return 0.0f;
  }
  return static_cast<float>(sum) / static_cast<float>(progressContributors_.size());
}

bool AsyncProductInstallManager::completeLocked() const {
  bool complete = false;
  averageLocked(complete);
  return complete;
}

void AsyncProductInstallManager::updateComponentProgress(const std::string& productCode, int progress) {
  float average = 0.0f;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Indexing adds a code that is not in the map yet, at 0, and it counts in the average from
    // then on.
    int& stored = progressContributors_[productCode];
    if (progress <= stored) return;
    stored = progress;
    bool complete = false;
    average = averageLocked(complete);
  }
  log(quil::QUIL_LOG_INFO, "Progress of component %s is %d", productCode.c_str(), progress);
  // Another thread may report a higher average between the unlock and this call;
  // setOverallProgress then ignores the lower one, so the bar does not move back.
  setOverallProgress(average);
}

// Maps the overall value onto the managed part of the bar: at a share of 45, a value of 50 is
// reported as 50 / 100 * 45 + 10 = 32.5.
void AsyncProductInstallManager::setOverallProgress(float progress) {
  bool raised = false;
  bool complete = false;
  float reported = 0.0f;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (progress > overallProgress_) {
      overallProgress_ = progress;
      raised = true;
      reported = overallProgress_ / kFull * managedComponentShare_ + kBarStart;
    }
    // Checked even when the value did not rise: if the overall value already stood at 100 and a
    // later status added a component, its finish raises nothing but must still move the workflow
    // on.
    complete = completeLocked();
  }
  AppletHost& host = context_.appletHost();
  if (raised) {
    log(quil::QUIL_LOG_INFO, "Overall managed component progress is %f", static_cast<double>(progress));
    host.setAppsPanelHeaderBarFlag(true);
    host.reportProgress(reported);
  }
  if (complete && context_.applicationContext().getLaunchConfig().isSuiteAppSapCode()) {
    // Only the product install waits for it: a late report never sends a finished workflow back to the launch.
    WorkflowRecord& record = context_.workflowManager().sharedState();
    if (record.state.load() == WorkflowState::INSTALLING_PRODUCT) {
      // Set before the state changes, so a thread that sees the new state finds the action already
      // reset. The exchange succeeds only from INSTALLING_PRODUCT: if another thread moved the
      // state after the check above, that newer state stands.
      record.uiAction = UIAction::kNone;
      WorkflowState installing = WorkflowState::INSTALLING_PRODUCT;
      record.state.compare_exchange_strong(installing, WorkflowState::LAUNCH_PRODUCT_AND_MLM);
    }
  }
}

float AsyncProductInstallManager::overallProgress() const {
  std::lock_guard<std::mutex> guard(lock_);
  return overallProgress_;
}

float AsyncProductInstallManager::managedComponentShare() const {
  std::lock_guard<std::mutex> guard(lock_);
  return managedComponentShare_;
}

float AsyncProductInstallManager::productProgressBase() const {
  std::lock_guard<std::mutex> guard(lock_);
  return productProgressBase_;
}

// Not asynchronous only for the suite installers (the desktop application, the updater) whose desktop application
// is older than 5 or that install from their own media.
bool AsyncProductInstallManager::isAsyncInstallSupported() const {
  if (!context_.applicationContext().getLaunchConfig().isSuiteAppSapCode()) return true;
  StringUtils::PackageVersion version;
  const std::string text = context_.text(WorkflowContext::Text::kDesktopAppVersion);
  // A text the parser refuses is converted as a plain integer instead, and that number is taken as
  // the major version.
  if (!StringUtils::GetPackageVersionFromPackageVersionString(text, version)) {
    version.major = StringUtils::NativeStringToInt(text);
  }
  return version.major >= kMinimumAsyncMajorVersion && context_.installMode() != InstallMode::kEsd;
}

int AsyncProductInstallManager::loadDriverXmlPaths() {
  std::string folder;
  {
    std::lock_guard<std::mutex> guard(lock_);
    folder = productsFolder_;
    // Marked before the file is looked at, so a missing or invalid list also counts as read and
    // installAsyncProducts does not try it again.
    driverListRead_ = true;
  }
  std::string path = folder;
  if (folder.empty() || !QUILUtils::FileUtils::AppendPath(path, kProductsFile) ||
      !QUILUtils::FileUtils::PathExists(path)) {
    log(quil::QUIL_LOG_INFO, "Couldn't find any product.xml at %s", path.c_str());
    return 0;
  }
  QUILUtils::XMLParser products;
  std::vector<std::string> values;
  int count = 0;
  if (!products.initWithXMLPath(path) || !products.stringValueListForXQuery(kDriverPathsQuery, values, &count) ||
      values.empty()) {
    log(quil::QUIL_LOG_WARN, "Invalid product.xml at %s", path.c_str());
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Replaced only after a successful read; the failure returns above leave an earlier list in
    // place.
    driverXmlPaths_ = values;
  }
  log(quil::QUIL_LOG_INFO, "Successfully parsed products.xml at %s", path.c_str());
  return static_cast<int>(values.size());
}

bool AsyncProductInstallManager::installAsyncProducts(std::vector<std::string>* failedEntries) {
  log(quil::QUIL_LOG_TRACE, "Start installing async products...");
  bool listRead = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    listRead = driverListRead_;
  }
  // A silent run skips the step that reads the list: it is read here, so the payload is installed all the same.
  if (!listRead) loadDriverXmlPaths();
  std::string folder;
  std::vector<std::string> entries;
  {
    // Copied out so that the lock is not held through the loop below, which calls the view and
    // starts processes.
    std::lock_guard<std::mutex> guard(lock_);
    folder = productsFolder_;
    entries = driverXmlPaths_;
  }
  std::string setup;
  QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_DESKTOP_COMMON, setup);
  QUILUtils::FileUtils::AppendPath(setup, kSetupProgram);
  // Root runs the setup only from where nobody but root can change it.
  std::string refusal;
  // Decided once for the whole run, and the ownership test is skipped when there is nothing to
  // install. A refusal does not end the run: the loop still records each entry as failed and takes
  // the progress to 100.
  const bool setupUsable = entries.empty() || !platform::IsElevated() || platform::IsRootOwnedAllTheWay(setup, &refusal);
  if (!setupUsable) log(quil::QUIL_LOG_WARN, "The setup at %s is not used: %s", setup.c_str(), refusal.c_str());

  WorkflowView& view = context_.viewMediator();
  quil::AbstractLogger* logger = context_.applicationContext().getLogger();
  const int n = static_cast<int>(entries.size());
  std::vector<std::string> failed;
  for (int i = 1; i <= n; ++i) {
    const std::string& entry = entries[static_cast<size_t>(i - 1)];
    std::string driver = folder;
    QUILUtils::FileUtils::AppendPath(driver, entry);
    log(quil::QUIL_LOG_INFO, "Driver xml path for entry %d is %s", i - 1, driver.c_str());
    // With three entries the view gets 32 and 33, then 65 and 66, then 99 and 100. Multiplying
    // before dividing keeps the integer steps; with no entries the loop, and so the division by n,
    // is never reached.
    view.updateProductProgress(i * 100 / n - 1);
    // Tested before the disk is touched for this entry. A failure here or below only records the
    // entry, and the next one is still tried.
    if (!IsContainedEntry(entry)) {
      log(quil::QUIL_LOG_WARN, "Async product entry %s leaves the products folder; not installed", entry.c_str());
      failed.push_back(entry);
    } else if (!QUILUtils::FileUtils::PathExists(driver)) {
      log(quil::QUIL_LOG_WARN, "Found async product entry %s but path doesn't exist", entry.c_str());
      failed.push_back(entry);
    } else if (!setupUsable) {
      failed.push_back(entry);
    } else {
      unsigned long errorCode = 0;
      // Preset to a value other than 0, so a return code that was never filled in cannot pass for
      // success.
      unsigned long returnCode = static_cast<unsigned long>(-1);
      int unused = 0;
      const bool launched = QUILUtils::ProcessUtils::LaunchProcess(
          setup, {kInstallArgument, kDriverArgument + driver}, errorCode, true, returnCode, false, unused, logger);
      if (!launched || returnCode != 0) {
        log(quil::QUIL_LOG_ERROR,
            "Error occured while trying to install async product from %s with return code : %d and error code : %d",
            driver.c_str(), static_cast<int>(returnCode), static_cast<int>(errorCode));
        failed.push_back(entry);
      } else {
        log(quil::QUIL_LOG_INFO, "Successfully installed async product from %s", driver.c_str());
      }
    }
    view.updateProductProgress(i * 100 / n);
  }
  log(quil::QUIL_LOG_TRACE, "End installing async products...");
  // Replaces whatever the caller's vector held, so it ends up empty when nothing failed.
  if (failedEntries != nullptr) *failedEntries = failed;
  return failed.empty();
}

