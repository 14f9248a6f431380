/*
 * Builds the inputs of package workflows, runs each workflow to its end on the calling thread and
 * maps the outcome to an install error on the host. The three downloads hand the logger over
 * first, fill a PDMInputStruct through makeInput and then take an AssetDownloadHandle through
 * initialize, startWorkflow and waitForEnd, in that order. The progress and error records copied
 * after the wait are what reportResult judges. Meanwhile onProgress is called back, because
 * makeInput registers this object as the workflow's intercept.
 */
#include "package_manager/asset_downloader.h"

#include <cstdio>
#include <map>

#include "download_engine/logger_bridge.h"
#include "foundation/file_utils.h"
#include "foundation/install_error_codes.h"
#include "foundation/os_utils.h"
#include "foundation/url_utils.h"
#include "package_manager/asset_download_handle.h"
#include "platform/file_bytes.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "AssetDownloader";
constexpr char kApplicationsFile[] = "applications.xml";
constexpr char kManifestFile[] = "manifest.xml";
// 1 << 20 is 1,048,576, the limit handed to ReadFileBytes when the manifest is read back.
constexpr size_t kManifestLimit = 1 << 20;
// The console form carries its own newline; the log form below leaves it out.
constexpr char kProgressLine[] = "Progress of PDM is %d\n";
constexpr char kProgressLogLine[] = "Progress of PDM is %d";

}  // namespace

// PDM_ERROR_NONE is answered before the table is searched, and a type without an entry falls back
// to kDownloadFailed. So -50 gives kNetworkUnavailable, while -999 gives kDownloadFailed; a new
// type needs an entry here to get a code of its own.
int AssetDownloader::InstallErrorCode(int32_t pdmErrorType) {
  using namespace install_errors;
  static const std::map<int32_t, uint32_t> kCodes = {
      {-60, kDownloadSegmentInvalid},
      {-50, kNetworkUnavailable},
      {-45, kDownloadServerUnresponsive},
      {-30, kDownloadDiskFull},
      {-20, kDownloadWritePermission},
      {-15, kDownloadRangeNotSupported},
      {-10, kDownloadInvalidConfiguration},
      {-8, kProxyAuthenticationRequired},
      {-4, kDownloadInvalidUrl},
      {-3, kDownloadInvalidData},
      {-230, kPackageActionsFailed},
      {-220, kDownloadSignatureInvalid},
      {-190, kDownloadFilePlacement},
  };
  if (pdmErrorType == PDM_ERROR_NONE) return static_cast<int>(kNoError);
  const auto found = kCodes.find(pdmErrorType);
  return static_cast<int>(found == kCodes.end() ? kDownloadFailed : found->second);
}

// Other intercept types are ignored and the result is 0 on every path. The console takes
// precedence over the log, so a percentage is written to one place at most; with neither it is
// dropped.
int AssetDownloader::onProgress(const PDMInterceptType& type, const void* data, unsigned int /*size*/) {
  if (type == kInterceptError) {
    lastError_ = static_cast<const PDMErrorStruct*>(data);
  } else if (type == kInterceptProgress && data != nullptr) {
    const int percentage = static_cast<const PDMProgressStruct*>(data)->percentage;
    if (progressOnConsole_) {
      std::printf(kProgressLine, percentage);
      // Standard output is usually block-buffered when it is not a terminal, so without the flush
      // a piped run would show its percentages late and in bursts.
      std::fflush(stdout);
    } else if (progressLog_ != nullptr) {
      progressLog_->logInfo(kTag, kProgressLogLine, percentage);
    }
  }
  return 0;
}

// Runs at the start of each download, so that code logging through the bridge, such as
// AssetFactory, finds the host's logger once the workflow is under way.
void AssetDownloader::handOverLogger() { LoggerBridge::GetInstance()->setLoggerInfo(host_.getLogger(), "Bootstrapper"); }

// Fills both records after the wait has returned, so that reportResult sees the final state and
// not one from the middle of the run.
void AssetDownloader::waitForEnd(AssetDownloadHandle& handle, PDMProgressStruct& progress, PDMErrorStruct& error) {
  // Ends on 2, 4 and 32, and on 8: a workflow closed under the client never completes.
  handle.waitForEnd(timings_.poll);
  handle.getCurrentProgress(progress);
  handle.getCurrentError(error);
}

// Success needs the completed status and an empty error record together: a completed workflow that
// recorded -50 is still reported as kNetworkUnavailable.
bool AssetDownloader::reportResult(const PDMProgressStruct& progress, const PDMErrorStruct& error) {
  if (error.errorType == PDM_ERROR_NONE && progress.status == PDMStatus::kCompleted) return true;
  // An end without a recorded error still fails (the generic download code), never as success.
  const int32_t type = error.errorType == PDM_ERROR_NONE ? PDM_ERROR_DOWNLOAD_FAILED : error.errorType;
  host_.handleInstallError(InstallErrorCode(type), error.resumable);
  return false;
}

// The query holds osVersion while the host has no application version, and version once it has
// one, but not both. The multimap lets both name values stand side by side, which a plain map
// would reduce to the first.
std::string AssetDownloader::resolvePackageServiceURL() {
  std::multimap<std::string, std::string> query;  // by key; equal keys keep their order
  query.emplace("name", "Lumera");
  query.emplace("name", "LMBRIX");
  // Preset so that a lookup that leaves the variable untouched yields "osx10".
  QUILUtils::OSUtils::OSArchitecture architecture = QUILUtils::OSUtils::OS_ARCH_INTEL;
  QUILUtils::OSUtils::GetCurrentOSArchitecture(architecture);
  query.emplace("platform", architecture == QUILUtils::OSUtils::OS_ARCH_ARM ? "macarm64" : "osx10");
  const std::string version = host_.getDesktopApplicationVersion();
  if (version.empty()) {
    QUILUtils::OSUtils::OSVersion osVersion;
    std::string text;
    QUILUtils::OSUtils::GetCurrentOSVersion(osVersion);
    QUILUtils::OSUtils::GetOSVersionStringFromOSVersion(osVersion, text);
    query.emplace("osVersion", text);
  } else {
    query.emplace("version", version);
  }
  const std::string url = QUILUtils::URLUtils::addQueryParamsToUrl(host_.getPackageServiceUrl(), query);
  if (quil::AbstractLogger* logger = host_.getLogger()) {
    logger->logInfo(kTag, "The resolved URL for package service is %s", url.c_str());
  }
  return url;
}

// Sets what the workflows here have in common; the callers add the URL, the folder and, where the
// kind needs it, a file name or the manifest text. The proxy password is asked for only when a
// user name is stored.
PDMInputStruct AssetDownloader::makeInput(int32_t kind) {
  PDMInputStruct input;
  input.workflowKind = kind;
  input.validateSignature = false;
  // A plain pointer: this object must exist for as long as the workflow can call back.
  input.intercept = this;
  const std::string user = host_.getProxyUserName();
  if (!user.empty()) {
    input.preferences.proxyUserName = user;
    input.preferences.proxyPassword = host_.getProxyPassword();
  }
  return input;
}

bool AssetDownloader::downloadApplicationsXml(std::string& path) {
  handOverLogger();
  PDMInputStruct input = makeInput(kWorkflowSingleFile);
  input.initiatorUrl = resolvePackageServiceURL();
  input.operationLocation = host_.getTempExtractionPath();
  input.fileName = kApplicationsFile;
  input.preferences.singleStream = true;  // no size query
  path = input.operationLocation;
  QUILUtils::FileUtils::AppendPath(path, kApplicationsFile);
  // A list left by an earlier run must not be taken for the new one. The path is handed out even
  // when the download fails, so callers must go by the return value.
  QUILUtils::FileUtils::DeleteFileAtPath(path);

  AssetDownloadHandle handle(timings_.manager);
  if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) return false;
  PDMProgressStruct progress;
  PDMErrorStruct error;
  waitForEnd(handle, progress, error);
  return reportResult(progress, error);
}

// Gives the workflow the manifest's URL and leaves fetching it to the workflow, where
// downloadHARNPackageInto passes the manifest's text.
bool AssetDownloader::downloadHARNPackage(const std::string& url, const std::string& folder) {
  handOverLogger();
  PDMInputStruct input = makeInput(kWorkflowManifestUrl);
  input.initiatorUrl = url;
  input.operationLocation = folder;
  return runHARNWorkflow(input);
}

// Runs two workflows in turn, the manifest as a single file and then the package from the
// manifest's text. If the first fails, its error has already been reported by runHARNWorkflow and
// the second does not start.
bool AssetDownloader::downloadHARNPackageInto(const std::string& url, const std::string& folder) {
  handOverLogger();
  // The manifest first, into the folder, fetched afresh.
  PDMInputStruct manifest = makeInput(kWorkflowSingleFile);
  manifest.initiatorUrl = url;
  manifest.operationLocation = folder;
  manifest.fileName = kManifestFile;
  manifest.preferences.singleStream = true;  // no size query
  std::string path = folder;
  QUILUtils::FileUtils::AppendPath(path, kManifestFile);
  QUILUtils::FileUtils::DeleteFileAtPath(path);
  if (!runHARNWorkflow(manifest)) return false;
  std::string text;
  // An empty manifest counts as unreadable. The download before it succeeded and so reported
  // nothing, which is why the install error is raised here.
  if (!platform::ReadFileBytes(path, text, kManifestLimit) || text.empty()) {
    if (quil::AbstractLogger* logger = host_.getLogger()) {
      logger->logError(kTag, "", "The manifest of the LMBRIX package at %s cannot be read", path.c_str());
    }
    host_.handleInstallError(InstallErrorCode(PDM_ERROR_INVALID_DATA), false);
    return false;
  }
  // Then its asset, downloaded and unpacked in the same folder, where the engine's resume state stays.
  PDMInputStruct package = makeInput(kWorkflowManifestText);
  package.initiatorUrl = url;
  package.initiatorData = text;
  package.operationLocation = folder;
  return runHARNWorkflow(package);
}

bool AssetDownloader::runHARNWorkflow(const PDMInputStruct& input) {
  quil::AbstractLogger* logger = host_.getLogger();
  AssetDownloadHandle handle(timings_.manager);
  if (handle.initialize(input) != 0) {
    if (logger != nullptr) logger->logError(kTag, "", "%s", "Failed to initialize LMBRIX asset downloader");
    host_.handleInstallError(install_errors::kGenericError, false);
    // Both early failures share kGenericError, so this detail is what tells a failed initialize
    // from a failed start.
    host_.setErrorDetail("LMBRIXDownloadInitFailure");
    return false;
  }
  if (handle.startWorkflow() != 0) {
    if (logger != nullptr) logger->logError(kTag, "", "%s", "Failed to start LMBRIX asset download");
    host_.handleInstallError(install_errors::kGenericError, false);
    host_.setErrorDetail("LMBRIXDownloadFailure");
    return false;
  }
  PDMProgressStruct progress;
  PDMErrorStruct error;
  waitForEnd(handle, progress, error);
  // The branches choose the wording of the log line and nothing else. The last one also covers
  // plain success, where the number printed is PDM_ERROR_NONE; reportResult decides the outcome.
  if (logger != nullptr) {
    if (progress.status == PDMStatus::kResumableError) {
      logger->logError(kTag, "", "PDM paused with error in downloading HARN with error %d", error.errorType);
    } else if (progress.status == PDMStatus::kFatalError) {
      logger->logError(kTag, "", "PDM stopped with fatal error in downloading HARN with error %d", error.errorType);
    } else {
      logger->logInfo(kTag, "PDM completed with error in downloading HARN with error %d", error.errorType);
    }
  }
  return reportResult(progress, error);
}

}  // namespace morva::PackageDownloadManager
