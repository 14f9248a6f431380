// The product installer library: obtaining it (the installer's own copy, the machine's copy when it is not older,
// else a download), checking its signature and loading it; the desktop application's install thread that runs it,
// and the progress callback through which it reports and asks.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "foundation/file_utils.h"
#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"
#include "package_manager/asset_downloader.h"
#include "platform/descriptor_walk.h"
#include "platform/exclusive_create.h"
#include "platform/user_identity.h"
#include "workflow/internal/workflow_download_host.h"
#include "workflow/peer_channel.h"
#include "workflow/workflow_manager.h"
#include "workflow/workflow_view.h"

namespace {

using QUILUtils::FileUtils;

constexpr char kLibraryName[] = "MorvaHARN.so";
constexpr char kSignatureSuffix[] = ".p7s";
constexpr char kEsdResourcesFolder[] = "resources";
constexpr char kInstalledFolder[] = "Core";
constexpr char kWorkFolder[] = "LMBRIX";
constexpr char kPackageMarkerSuffix[] = ".harnx";
// Root's cache of the library's package below the maker's common folder: "<cache>/LMBRIX/<version>".
constexpr char kPackageCacheFolder[] = "InstallerCache";
constexpr char kUnversionedPackage[] = "current";
constexpr mode_t kPackageCacheMode = 0700;

constexpr char kNoInstalledVersion[] = "Failed to get the HARN version from location: %s";
constexpr char kLatestOnMachine[] = "HARN dll is latest on machine";
constexpr char kCopyFailed[] = "failed to copy harn library from machine to %s";
constexpr char kDownloadFailed[] = "Failed in download HARN ";
constexpr char kNoChain[] = "could not get the CANameChain of the library %s";
constexpr char kNotMakers[] =
    "HARN Validation Failed:Process certificate didnt match to Morva certificate! CANameChain: %s";
constexpr char kValidated[] = "HARN validation successful";
constexpr char kLoading[] = "Inside downloadAndLoadHARN | Loading HARN from %s";
constexpr char kLoadFailureDetail[] = "HARNLoadFailure";
constexpr char kNoPackageCache[] = "The library's package downloads into a folder of the run's: no root-only cache (%s)";
constexpr char kPackageCacheKept[] = "Downloading the library's package into %s, where a later run resumes it";
constexpr char kPackageCacheRemoved[] = "Removed the library's package cache %s";

constexpr char kInstallThreadRunning[] = "StartInstallWorkflow: thread (%lu) is already running";
constexpr char kInstallThreadFailed[] = "failed to create a new install workflow thread.";
constexpr char kThreadRunningDetail[] = "InstallThreadRunning";
constexpr char kThreadCreationDetail[] = "InstallThreadCreationFailure";

constexpr char kEuidMismatch[] = "Mismatch in euid: %d and uid:%d";
constexpr char kInstallingLatest[] = "Installing latest Morva Lumera";
constexpr char kSourcePathOption[] = "sourcePath";
constexpr char kPassingSourcePath[] = "Passing sourcePath information to HARN";
constexpr char kPassingData[] = "Inside InstallThreadProc. Passing dataXML to HARN: %s";
constexpr char kInvalidHarnDetail[] = "InvalidHARN";
constexpr char kInstallCancelled[] = "Installation of MLM is cancelled";
constexpr char kInstallCompleted[] = "MLM installation is completed successfully";

constexpr char kCancelEvent[] = "MLMC_BOOTSTRAP_INSTALL_CANCEL";
constexpr char kInstallEndEvent[] = "MLMC_BOOTSTRAP_INSTALL_END";
constexpr char kInstallFatalEvent[] = "MLMC_BOOTSTRAP_INSTALL_FATAL_ERROR";
constexpr char kDownloadStartEvent[] = "MLMC_BOOTSTRAP_DL_START";
constexpr char kDownloadEndEvent[] = "MLMC_BOOTSTRAP_DL_END";
constexpr char kDownloadFatalEvent[] = "MLMC_BOOTSTRAP_DL_FATAL_ERROR";
constexpr char kInstallStartEvent[] = "MLMC_BOOTSTRAP_INSTALL_START";
constexpr char kEventValueKey[] = "event.value";

constexpr uint32_t kGenericError = 1;
constexpr uint32_t kLibraryNotVerified = 42;
constexpr uint32_t kLibraryCopyFailed = 43;
constexpr uint32_t kLibraryNotMakers = 72;
constexpr uint32_t kProxyAuthenticationRequired = 212;

bool EsdLayout(InstallMode mode) { return mode == InstallMode::kEsd || mode == InstallMode::kOemEsd; }

// A version text as one folder name: the package version's own characters, else a fixed name.
std::string VersionFolderName(const std::string& version) {
  if (version.empty() || version == "." || version == "..") return kUnversionedPackage;
  for (const char c : version) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-' && c != '_') return kUnversionedPackage;
  }
  return version;
}

// The root-only folder that holds the cache, opened; its path into `path`.
platform::UniqueFd OpenPackageCacheBase(std::string& path) {
  if (!FileUtils::GetDirectoryPath(FileUtils::PATH_MAKER_COMMON, path)) {
    errno = ENOENT;
    return platform::UniqueFd();
  }
  FileUtils::AppendPath(path, kPackageCacheFolder);
  return platform::OpenRootOnlyFolder(path);
}

// The folder of the elevated process's cache for the library's package of `version`, made when missing: it outlives
// the run, so that the download engine resumes what a killed run left of the package and a complete one is not
// fetched again. Only one version is kept. "" with `reason` set when no such folder can be had.
std::string PackageCacheFolder(const std::string& version, std::string& reason) {
  std::string base;
  const platform::UniqueFd cache = OpenPackageCacheBase(base);
  if (!cache.valid()) {
    reason = base + ": " + std::strerror(errno);
    return "";
  }
  const std::string relative = std::string(kWorkFolder) + "/" + VersionFolderName(version);
  // Another version's package goes first.
  if (!platform::OpenFolderAt(cache.get(), relative).valid()) platform::RemoveTreeAt(cache.get(), kWorkFolder);
  const platform::UniqueFd folder = platform::MakeFoldersAt(cache.get(), relative, kPackageCacheMode);
  if (!folder.valid() || !platform::IsRootOnlyFolder(folder.get())) {
    reason = base + "/" + relative + ": " + (folder.valid() ? "not root's alone" : std::strerror(errno));
    return "";
  }
  return base + "/" + relative;
}

}  // namespace

bool WorkflowManager::downloadAndLoadHARN() {
  quil::AbstractLogger* logger = context_.applicationContext().getLogger();
  std::string libraryPath;
  if (EsdLayout(context_.installMode())) {
    FileUtils::GetDirectoryPath(FileUtils::PATH_APPLICATION_FOLDER, libraryPath);
    FileUtils::AppendPath(libraryPath, kEsdResourcesFolder);
    FileUtils::AppendPath(libraryPath, kLibraryName);
  } else {
    std::string work = context_.getTempExtractionPath();
    FileUtils::AppendPath(work, kWorkFolder);
    if (FileUtils::PathExists(work)) FileUtils::DeleteDirectoryAtPath(work, true, false, logger, false, true);
    FileUtils::CreateDirectoryAtPath(work, false, logger);

    StringUtils::PackageVersion wanted;
    StringUtils::GetPackageVersionFromPackageVersionString(applicationsList_.bootstrapperVersion, wanted);
    std::string installed;
    FileUtils::GetDirectoryPath(FileUtils::PATH_DESKTOP_COMMON, installed);
    FileUtils::AppendPath(installed, kInstalledFolder);
    FileUtils::AppendPath(installed, kLibraryName);
    StringUtils::PackageVersion installedVersion;
    if (!FileUtils::GetDynamicLibraryVersion(installed, installedVersion, logger)) {
      log(quil::QUIL_LOG_INFO, kNoInstalledVersion, installed.c_str());
      installedVersion = StringUtils::PackageVersion();
    }

    libraryPath = work;
    FileUtils::AppendPath(libraryPath, kLibraryName);
    if (StringUtils::ComparePackageVersion(installedVersion, wanted) >= 0) {
      // The machine's copy with its signature: the check below reads the signature beside the file.
      const bool copied =
          FileUtils::CopyFileFromSourceToDestination(installed, libraryPath, false, false, false, logger) &&
          FileUtils::CopyFileFromSourceToDestination(installed + kSignatureSuffix, libraryPath + kSignatureSuffix,
                                                     false, false, false, logger);
      if (!copied) {
        log(quil::QUIL_LOG_INFO, kCopyFailed, libraryPath.c_str());
        handleInstallError(kLibraryCopyFailed, false);
        return false;
      }
      log(quil::QUIL_LOG_INFO, "%s", kLatestOnMachine);
    } else {
      // The elevated process keeps the package's files in root's cache, where the next run resumes what a killed
      // one left; any other process downloads it into a folder of the run's and unpacks it in the work folder.
      std::string package = work;
      std::string cache;
      if (platform::IsElevated()) {
        std::string reason;
        cache = PackageCacheFolder(applicationsList_.bootstrapperVersion, reason);
        if (cache.empty()) {
          log(quil::QUIL_LOG_WARN, kNoPackageCache, reason.c_str());
        } else {
          package = cache;
          log(quil::QUIL_LOG_INFO, kPackageCacheKept, package.c_str());
        }
      }
      libraryPath = package;
      FileUtils::AppendPath(libraryPath, kLibraryName);
      workflow_internal::WorkflowDownloadHost host(context_, *this);
      morva::PackageDownloadManager::AssetDownloader downloader(host, timings_.packageDownloads);
      const std::string& url = applicationsList_.bootstrapperManifestUrl;
      if (!(cache.empty() ? downloader.downloadHARNPackage(url, package)
                          : downloader.downloadHARNPackageInto(url, package))) {
        log(quil::QUIL_LOG_ERROR, "%s", kDownloadFailed);
        return false;
      }
      // A package that marks its library's folder with one "*.harnx" file; the walk follows no link.
      const std::vector<std::string> markers = platform::FindFilesBelow(package, kPackageMarkerSuffix);
      if (markers.size() == 1) {
        libraryPath = markers.front().substr(0, markers.front().rfind('/'));
        FileUtils::AppendPath(libraryPath, kLibraryName);
      }
    }
  }

  std::string reason;
  switch (harnLibrary_.loadVerifiedLibraryWithPath(libraryPath, reason)) {
    case QUILUtils::VerifiedLoadResult::kLoaded:
      log(quil::QUIL_LOG_INFO, "%s", kValidated);
      log(quil::QUIL_LOG_INFO, kLoading, libraryPath.c_str());
      return true;
    case QUILUtils::VerifiedLoadResult::kNotFound:
    case QUILUtils::VerifiedLoadResult::kNotVerified:
      log(quil::QUIL_LOG_ERROR, kNoChain, libraryPath.c_str());
      handleInstallError(kLibraryNotVerified, false);
      return false;
    case QUILUtils::VerifiedLoadResult::kNotMakersSignature:
      log(quil::QUIL_LOG_ERROR, kNotMakers, reason.c_str());
      handleInstallError(kLibraryNotMakers, false);
      return false;
    case QUILUtils::VerifiedLoadResult::kLoadFailed:
      break;
  }
  // The detail first, so that it travels with the alert's record.
  setErrorDetail(kLoadFailureDetail);
  handleInstallError(kGenericError, false);
  return false;
}

void WorkflowManager::removeLibraryPackageCache() {
  if (!platform::IsElevated()) return;
  std::string base;
  const platform::UniqueFd cache = OpenPackageCacheBase(base);
  if (!cache.valid() || !platform::OpenFolderAt(cache.get(), kWorkFolder).valid()) return;
  std::string reason;
  if (!platform::RemoveTreeAt(cache.get(), kWorkFolder, &reason)) {
    log(quil::QUIL_LOG_WARN, "Could not remove the library's package cache: %s", reason.c_str());
    return;
  }
  log(quil::QUIL_LOG_INFO, kPackageCacheRemoved, (base + "/" + kWorkFolder).c_str());
  // The cache's own folder goes with its last package.
  std::string common;
  if (FileUtils::GetDirectoryPath(FileUtils::PATH_MAKER_COMMON, common)) {
    const platform::UniqueFd parent = platform::OpenRootOnlyFolder(common);
    if (parent.valid()) platform::RemovePrivateFolderAt(parent.get(), kPackageCacheFolder, {});
  }
}

bool WorkflowManager::StartInstallWorkflow() {
  const pthread_t running = installThread_.handle();
  if (running != pthread_t{}) {
    log(quil::QUIL_LOG_WARN, kInstallThreadRunning, static_cast<unsigned long>(running));
    setErrorDetail(kThreadRunningDetail);
    handleInstallError(kGenericError, false);
    return true;
  }
  if (installThread_.start(&WorkflowManager::InstallThreadProc, this)) return true;
  log(quil::QUIL_LOG_WARN, "%s", kInstallThreadFailed);
  setErrorDetail(kThreadCreationDetail);
  handleInstallError(kGenericError, false);
  return false;
}

void WorkflowManager::InstallThreadProc(void* workflowManager) {
  auto* self = static_cast<WorkflowManager*>(workflowManager);
  if (const std::optional<platform::EffectiveUserReset> reset = platform::ResetForeignEffectiveUser()) {
    self->log(quil::QUIL_LOG_INFO, kEuidMismatch, static_cast<int>(reset->effective), static_cast<int>(reset->real));
  }
  self->log(quil::QUIL_LOG_INFO, "%s", kInstallingLatest);
  self->sharedState_.installControl = InstallControl::kNone;
  ApplicationContextInterface& application = self->context_.applicationContext();
  const std::string packageData = self->applicationsList_.applicationXml;
  const std::string proxyUserName = application.getProxyUserName();
  const std::string proxyPassword = application.getProxyPassword();
  HarnWorkflowInput input;
  input.installMode = static_cast<uint32_t>(self->context_.installMode());
  input.progressCallback = &WorkflowManager::onHARNProgress;
  input.packageData = packageData.c_str();
  input.proxyUserName = proxyUserName.c_str();
  input.proxyPassword = proxyPassword.c_str();

  std::string sourcePath;
  application.getOptionValue(kSourcePathOption, sourcePath);
  void* out = nullptr;
  int result = static_cast<int>(kGenericError);
  bool entryPointFound = false;
  if (!sourcePath.empty() && self->context_.installMode() == InstallMode::kEsd) {
    self->log(quil::QUIL_LOG_INFO, "%s", kPassingSourcePath);
    QUILUtils::XMLParser data;
    void* root = nullptr;
    std::string dataXml;
    if (data.initWithXMLString("<data/>") && data.getRootNode(root) &&
        data.addChildToNode(kSourcePathOption, sourcePath, root)) {
      data.getXMLString(dataXml);
    }
    self->log(quil::QUIL_LOG_INFO, kPassingData, dataXml.c_str());
    if (auto start = reinterpret_cast<HarnStartWorkflowWithDataFunction>(
            self->harnLibrary_.getMethodHandle(kHarnStartWorkflowWithData))) {
      entryPointFound = true;
      result = start(&input, dataXml.c_str(), &out);
    }
  } else if (auto start = reinterpret_cast<HarnStartWorkflowFunction>(
                 self->harnLibrary_.getMethodHandle(kHarnStartWorkflow))) {
    entryPointFound = true;
    result = start(&input, &out);
  }
  if (!entryPointFound) self->setErrorDetail(kInvalidHarnDetail);

  const bool silent = self->context_.flag(WorkflowContext::Flag::kSilent);
  uint32_t code = static_cast<uint32_t>(result);
  // A silent run cancels the library at its first error (nobody can answer it): that error is the run's code.
  if (result == kHarnCancelled && silent && self->lastReportedErrorCode_ != 0) code = self->lastReportedErrorCode_;
  self->sharedState_.errorCode = code;
  const std::string errorName = getErrorCodeName(code);
  const std::string progressText = std::to_string(self->windowState_.progress.load());
  const std::map<std::string, std::string> attributes = {{kEventValueKey, progressText}};
  QELTWrapper* qelt = QELTWrapper::getInstance();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  const std::string workflowName = ravix->getInstallWorkflowName();

  if (result == kHarnCancelled || self->sharedState_.quitConfirmed.load() != 0) {
    self->log(quil::QUIL_LOG_ERROR, "%s", kInstallCancelled);
    if (ravix->installStarted) {
      ravix->sendErrorEvent(kCancelEvent, workflowName, "cancel", static_cast<int32_t>(code), "install", errorName, 0,
                            attributes);
    }
    self->sharedState_.state = WorkflowState::TERMINATE_BRIX;
  } else if (result == kHarnInstalled || result == kHarnInstalledQuietly) {
    self->sharedState_.errorCode = 0;
    if (result == kHarnInstalled) {
      qelt->sendInstallEndEvent();
      if (ravix->installStarted) ravix->sendEvent(kInstallEndEvent, workflowName, "install", "end", progressText, {});
      self->log(quil::QUIL_LOG_INFO, "%s", kInstallCompleted);
    }
    // The desktop application and its library are installed: later runs take the machine's copy.
    self->removeLibraryPackageCache();
    self->sharedState_.state = WorkflowState::POST_MLM_INSTALL_ADMIN;
  } else {
    if (auto status = reinterpret_cast<HarnGetInstallStatusFunction>(
            self->harnLibrary_.getMethodHandle(kHarnGetInstallStatus))) {
      char* text = nullptr;
      status(&text);
      if (text != nullptr) {
        qelt->installResultXml = std::string(text);
        if (auto release = reinterpret_cast<HarnFreeStringFunction>(
                self->harnLibrary_.getMethodHandle(kHarnFreeString))) {
          release(&text);
        }
      }
    }
    qelt->sendInstallFatalErrorEvent(errorName);
    if (ravix->installStarted) {
      ravix->sendErrorEvent(kInstallFatalEvent, workflowName, "error", static_cast<int32_t>(code), "install",
                            errorName, 0, attributes);
    }
    // The alert before the end state: the workflow thread must not end the process before it is shown. A silent
    // run that its first error already ended reports nothing twice.
    if (!(silent && self->sharedState_.state.load() == WorkflowState::TERMINATE_BRIX)) {
      self->handleInstallError(code, false);
    }
    self->sharedState_.state = WorkflowState::FATAL_ERROR_STATE;
  }
  self->syncWorkflowStateToPeer();
}

int32_t WorkflowManager::onHARNProgress(HarnProgressRecord* record) {
  if (record == nullptr) return kHarnNoRecord;
  WorkflowContext* context = RegisteredWorkflowContext();
  if (context == nullptr) return kHarnNoRecord;
  return context->workflowManager().onHarnProgressRecord(*record);
}

int32_t WorkflowManager::onHarnProgressRecord(HarnProgressRecord& record) {
  const auto type = static_cast<HarnProgressType>(record.type);
  // Nobody is left to answer once this process stops or the other process has gone (the user's page is there): the
  // library is cancelled instead of told to wait, so the install thread, which shutdown joins, ends.
  if (context_.quitFlag() || context_.messageGateway().channelEnded()) return kHarnCancel;
  // Pending decisions first.
  switch (sharedState_.installControl.load()) {
    case InstallControl::kAwaitingDecision:
      if (type != HarnProgressType::kError) return kHarnWait;
      break;
    case InstallControl::kQuitDeclined:
      sharedState_.installControl = InstallControl::kNone;
      syncWorkflowStateToPeer();
      return kHarnResume;
    case InstallControl::kQuitConfirmed:
      if (type == HarnProgressType::kError) break;
      sharedState_.installControl = InstallControl::kNone;
      syncWorkflowStateToPeer();
      return kHarnCancel;
    case InstallControl::kRetry:
      sharedState_.installControl = InstallControl::kNone;
      if (record.errorCode == kProxyAuthenticationRequired) {
        // The texts stay the workflow's until the next retry; the library reads them after this answer.
        std::lock_guard<std::mutex> guard(harnProxyLock_);
        harnProxyUserName_ = context_.applicationContext().getProxyUserName();
        harnProxyPassword_ = context_.applicationContext().getProxyPassword();
        record.proxyUserName = harnProxyUserName_.c_str();
        record.proxyPassword = harnProxyPassword_.c_str();
      }
      syncWorkflowStateToPeer();
      return kHarnRetry;
    default:
      break;
  }

  QELTWrapper* qelt = QELTWrapper::getInstance();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  const std::string workflowName = ravix->getInstallWorkflowName();
  const std::string progressText = std::to_string(windowState_.progress.load());
  const std::map<std::string, std::string> attributes = {{kEventValueKey, progressText}};
  // The record as the download status record the download events read.
  HarnDownloadStatus status;
  std::memcpy(static_cast<void*>(&status), &record, sizeof status);
  switch (type) {
    case HarnProgressType::kDownloadStart:
      sharedState_.installControl = InstallControl::kDownloadStarted;
      syncWorkflowStateToPeer();
      qelt->sendDownloadStartEvent();
      ravix->sendEvent(kDownloadStartEvent, workflowName, "download", "start", progressText, attributes);
      ravix->downloadStarted = true;
      return kHarnCarryOn;
    case HarnProgressType::kDownloadEnd:
      sharedState_.installControl = InstallControl::kDownloadFinished;
      syncWorkflowStateToPeer();
      qelt->sendDownloadEndEvent(&status);
      if (ravix->downloadStarted) {
        ravix->sendEvent(kDownloadEndEvent, workflowName, "download", "end", progressText, attributes);
      }
      return kHarnCarryOn;
    case HarnProgressType::kDownloadError: {
      sharedState_.installControl = InstallControl::kDownloadFinished;
      syncWorkflowStateToPeer();
      const bool cancelled = record.errorCode == static_cast<uint32_t>(kHarnCancelled);
      const std::string errorName = getErrorCodeName(record.errorCode);
      const std::string subErrorName = getErrorCodeName(record.subErrorCode);
      qelt->sendDownloadErrorEvent(errorName, subErrorName, cancelled, &status);
      if (ravix->downloadStarted) {
        ravix->sendErrorEvent(kDownloadFatalEvent, workflowName, cancelled ? "cancel" : "error",
                              static_cast<int32_t>(record.errorCode), "download", errorName,
                              static_cast<int32_t>(record.subErrorCode), attributes);
      }
      return kHarnCarryOn;
    }
    case HarnProgressType::kInstallStart:
      qelt->sendInstallStartEvent();
      ravix->sendEvent(kInstallStartEvent, workflowName, "install", "start", progressText, attributes);
      ravix->installStarted = true;
      break;
    default:
      break;
  }

  if (record.errorCode == 0) {
    sharedState_.errorCode = 0;
    syncWorkflowStateToPeer();
    const int percent = static_cast<int>(record.progress * 95.0f / 100.0f + 5.0f);
    sharedState_.progress = static_cast<float>(percent);
    // The highest percent shown stays the mark: a drop and a partial climb back are not shown as progress.
    int shown = lastHarnPercent_.load();
    if (percent > shown && lastHarnPercent_.compare_exchange_strong(shown, percent)) {
      context_.viewMediator().updateMLMProgress(percent, true);
    }
    return kHarnCarryOn;
  }
  const bool recoverable = record.recoverable != 0;
  if (recoverable) sharedState_.installControl = InstallControl::kAwaitingDecision;
  handleInstallError(record.errorCode, recoverable);
  // A silent run has nobody to answer a recoverable error: the library is told to stop.
  if (recoverable && context_.flag(WorkflowContext::Flag::kSilent)) return kHarnCancel;
  return recoverable ? kHarnWait : kHarnCancel;
}
