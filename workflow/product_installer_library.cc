// The product installer library: obtaining it (the installer's own copy, the machine's copy when it is not older,
// else a download), checking its signature and loading it; the desktop application's install thread that runs it,
// and the progress callback through which it reports and asks.
#include "workflow/product_installer_library.h"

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
#include "workflow/workflow_view.h"

namespace {

using QUILUtils::FileUtils;

constexpr char kLibraryName[] = "MorvaHARN.so";
// Appended to the whole file name: the signature of "MorvaHARN.so" is "MorvaHARN.so.p7s" in the
// same folder.
constexpr char kSignatureSuffix[] = ".p7s";
constexpr char kEsdResourcesFolder[] = "resources";
constexpr char kInstalledFolder[] = "Core";
constexpr char kWorkFolder[] = "LMBRIX";
constexpr char kPackageMarkerSuffix[] = ".harnx";
// Root's cache of the library's package below the maker's common folder: "<cache>/LMBRIX/<version>".
constexpr char kPackageCacheFolder[] = "InstallerCache";
// Stands in for a version that cannot be used as a folder name, so such a package still has a
// place in the cache.
constexpr char kUnversionedPackage[] = "current";
// Access for the owner alone; PackageCacheFolder checks the finished folder again before using it.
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

using install_errors::kGenericError;
using install_errors::kLibraryNotVerified;
using install_errors::kLibraryCopyFailed;
using install_errors::kLibraryNotMakers;
using install_errors::kProxyAuthenticationRequired;

// In both of these modes the library lies in the application's "resources" folder, so nothing is
// copied or downloaded.
bool EsdLayout(InstallMode mode) { return mode == InstallMode::kEsd || mode == InstallMode::kOemEsd; }

// A version text as one folder name: the package version's own characters, else a fixed name.
std::string VersionFolderName(const std::string& version) {
  // "." and ".." consist of allowed characters and would pass the loop, yet they name the work
  // folder itself or its parent, so they are caught first.
  if (version.empty() || version == "." || version == "..") return kUnversionedPackage;
  // "5.3.1-beta" stays as it is, while "5.3/1" becomes "current": a slash would make two folders
  // of one version. The cast is needed because isalnum is undefined for negative char values.
  for (const char c : version) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-' && c != '_') return kUnversionedPackage;
  }
  return version;
}

// The root-only folder that holds the cache, opened; its path into `path`.
platform::UniqueFd OpenPackageCacheBase(std::string& path) {
  if (!FileUtils::GetDirectoryPath(FileUtils::PATH_MAKER_COMMON, path)) {
    // The caller builds its reason from errno, and this failure may not have set it.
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
  // The lookups, the removal and the creation below work relative to this open descriptor, so they
  // stay in the folder that was checked here.
  const platform::UniqueFd cache = OpenPackageCacheBase(base);
  if (!cache.valid()) {
    reason = base + ": " + std::strerror(errno);
    return "";
  }
  // The folder of the wanted version decides whether the cache is kept. With "LMBRIX/1.0" present,
  // asking for 1.0 leaves it for the download to resume; asking for 1.1 finds no such folder, so
  // all of "LMBRIX" is removed and "LMBRIX/1.1" is made.
  const std::string relative = std::string(kWorkFolder) + "/" + VersionFolderName(version);
  // Another version's package goes first.
  if (!platform::OpenFolderAt(cache.get(), relative).valid()) platform::RemoveTreeAt(cache.get(), kWorkFolder);
  const platform::UniqueFd folder = platform::MakeFoldersAt(cache.get(), relative, kPackageCacheMode);
  // The folder may have existed before, in which case the mode given above did not decide its
  // rights. It is therefore checked once it is open, and errno explains the failure in the case
  // where it could not be opened at all.
  if (!folder.valid() || !platform::IsRootOnlyFolder(folder.get())) {
    reason = base + "/" + relative + ": " + (folder.valid() ? "not root's alone" : std::strerror(errno));
    return "";
  }
  return base + "/" + relative;
}

}  // namespace

ProductInstallerLibrary::ProductInstallerLibrary(WorkflowContext& context, HarnWorkflowHost& workflow,
                                                 const MlmApplication& applicationsList,
                                                 const WorkflowTimings& timings, HarnProgressCallback progressCallback)
    : context_(context),
      workflow_(workflow),
      applicationsList_(applicationsList),
      timings_(timings),
      progressCallback_(progressCallback),
      log_(context) {}

// The thread must be joined before the library is unloaded, since it may still be running the
// library's code.
ProductInstallerLibrary::~ProductInstallerLibrary() {
  close();
  if (library_.isLoaded()) library_.unloadLibrary();
}

void ProductInstallerLibrary::close() { installThread_.close(); }

// Picks one of three sources, then sends whichever file it chose through the same check and load
// at the end. A failed download is logged here; the other failures are handed to
// handleInstallError before false is returned.
bool ProductInstallerLibrary::downloadAndLoad() {
  quil::AbstractLogger* logger = context_.applicationContext().getLogger();
  std::string libraryPath;
  if (EsdLayout(context_.installMode())) {
    FileUtils::GetDirectoryPath(FileUtils::PATH_APPLICATION_FOLDER, libraryPath);
    FileUtils::AppendPath(libraryPath, kEsdResourcesFolder);
    FileUtils::AppendPath(libraryPath, kLibraryName);
  } else {
    // The run's own work folder. It is emptied first, so a library or signature left by an earlier
    // attempt is not taken for this one's.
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
    // A machine without the library is a normal case, not an error. The version goes back to its
    // default so that the comparison does not see a partly filled one.
    if (!FileUtils::GetDynamicLibraryVersion(installed, installedVersion, logger)) {
      log_(quil::QUIL_LOG_INFO, kNoInstalledVersion, installed.c_str());
      installedVersion = StringUtils::PackageVersion();
    }

    // The target of the machine's copy; the download branch sets another path once it knows its
    // folder.
    libraryPath = work;
    FileUtils::AppendPath(libraryPath, kLibraryName);
    // An equal version is good enough: with 5.3 wanted, an installed 5.3 or 5.4 is copied and a
    // 5.2 leads to the download.
    if (StringUtils::ComparePackageVersion(installedVersion, wanted) >= 0) {
      // The machine's copy with its signature: the check below reads the signature beside the file.
      const bool copied =
          FileUtils::CopyFileFromSourceToDestination(installed, libraryPath, false, false, false, logger) &&
          FileUtils::CopyFileFromSourceToDestination(installed + kSignatureSuffix, libraryPath + kSignatureSuffix,
                                                     false, false, false, logger);
      // Both files are needed. A library whose signature cannot be copied ends the attempt here;
      // there is no change over to the download.
      if (!copied) {
        log_(quil::QUIL_LOG_INFO, kCopyFailed, libraryPath.c_str());
        workflow_.handleInstallError(kLibraryCopyFailed, false);
        return false;
      }
      log_(quil::QUIL_LOG_INFO, "%s", kLatestOnMachine);
    } else {
      // The elevated process keeps the package's files in root's cache, where the next run resumes what a killed
      // one left; any other process downloads it into a folder of the run's and unpacks it in the work folder.
      std::string package = work;
      // Also serves as the switch between the two download calls below: empty means the work
      // folder, anything else the cache.
      std::string cache;
      if (platform::IsElevated()) {
        std::string reason;
        cache = PackageCacheFolder(applicationsList_.bootstrapperVersion, reason);
        // Having no cache does not stop the install. `package` still names the work folder, and
        // what is lost is the resuming in a later run.
        if (cache.empty()) {
          log_(quil::QUIL_LOG_WARN, kNoPackageCache, reason.c_str());
        } else {
          package = cache;
          log_(quil::QUIL_LOG_INFO, kPackageCacheKept, package.c_str());
        }
      }
      // Set again because the path still names the work folder, while the package may have gone to
      // the cache.
      libraryPath = package;
      FileUtils::AppendPath(libraryPath, kLibraryName);
      // The downloader works through this host, which is built on the context and the workflow;
      // both locals last until the download call returns.
      workflow_internal::WorkflowDownloadHost host(context_, workflow_);
      morva::PackageDownloadManager::AssetDownloader downloader(host, timings_.packageDownloads);
      const std::string& url = applicationsList_.bootstrapperManifestUrl;
      if (!(cache.empty() ? downloader.downloadHARNPackage(url, package)
                          : downloader.downloadHARNPackageInto(url, package))) {
        log_(quil::QUIL_LOG_ERROR, "%s", kDownloadFailed);
        return false;
      }
      // A package that marks its library's folder with one "*.harnx" file; the walk follows no link.
      const std::vector<std::string> markers = platform::FindFilesBelow(package, kPackageMarkerSuffix);
      // Exactly one marker is needed to tell the folder. With none, or with several, the library
      // is expected at the top of the package.
      if (markers.size() == 1) {
        // Cuts the marker's own name off: "/c/1.0/lib/x.harnx" gives "/c/1.0/lib", and the
        // library's name is then added to that.
        libraryPath = markers.front().substr(0, markers.front().rfind('/'));
        FileUtils::AppendPath(libraryPath, kLibraryName);
      }
    }
  }

  std::string reason;
  // The installer's own file, the machine's copy and the download all pass through this one call,
  // so no source skips the check of the signature. The result tells at which step it stopped.
  switch (library_.loadVerifiedLibraryWithPath(libraryPath, reason)) {
    case QUILUtils::VerifiedLoadResult::kLoaded:
      log_(quil::QUIL_LOG_INFO, "%s", kValidated);
      log_(quil::QUIL_LOG_INFO, kLoading, libraryPath.c_str());
      return true;
    // A missing file and a failed verification share one error code; the log line names the path.
    case QUILUtils::VerifiedLoadResult::kNotFound:
    case QUILUtils::VerifiedLoadResult::kNotVerified:
      log_(quil::QUIL_LOG_ERROR, kNoChain, libraryPath.c_str());
      workflow_.handleInstallError(kLibraryNotVerified, false);
      return false;
    case QUILUtils::VerifiedLoadResult::kNotMakersSignature:
      log_(quil::QUIL_LOG_ERROR, kNotMakers, reason.c_str());
      workflow_.handleInstallError(kLibraryNotMakers, false);
      return false;
    // Leaves the switch for the general error below, which carries a detail of its own because the
    // code does not name the cause.
    case QUILUtils::VerifiedLoadResult::kLoadFailed:
      break;
  }
  // The detail first, so that it travels with the alert's record.
  workflow_.setErrorDetail(kLoadFailureDetail);
  workflow_.handleInstallError(kGenericError, false);
  return false;
}

// Undoes what PackageCacheFolder made. Other processes than the elevated one use the run's work
// folder instead, so they have nothing to remove.
void ProductInstallerLibrary::removePackageCache() {
  if (!platform::IsElevated()) return;
  std::string base;
  const platform::UniqueFd cache = OpenPackageCacheBase(base);
  // Without the work folder there is no package, and the cache's own folder is then left alone as
  // well.
  if (!cache.valid() || !platform::OpenFolderAt(cache.get(), kWorkFolder).valid()) return;
  std::string reason;
  if (!platform::RemoveTreeAt(cache.get(), kWorkFolder, &reason)) {
    log_(quil::QUIL_LOG_WARN, "Could not remove the library's package cache: %s", reason.c_str());
    return;
  }
  log_(quil::QUIL_LOG_INFO, kPackageCacheRemoved, (base + "/" + kWorkFolder).c_str());
  // The cache's own folder goes with its last package.
  std::string common;
  if (FileUtils::GetDirectoryPath(FileUtils::PATH_MAKER_COMMON, common)) {
    // The cache's folder is removed by name relative to its parent, so the parent has to be opened
    // here. If this does not succeed the folder stays; the package itself is gone by then.
    const platform::UniqueFd parent = platform::OpenRootOnlyFolder(common);
    if (parent.valid()) platform::RemovePrivateFolderAt(parent.get(), kPackageCacheFolder, {});
  }
}

// True says that an install thread exists, not that this call made it. A second start is reported
// as an error, but the first thread goes on.
bool ProductInstallerLibrary::startInstallThread() {
  const pthread_t running = installThread_.handle();
  if (running != pthread_t{}) {
    log_(quil::QUIL_LOG_WARN, kInstallThreadRunning, static_cast<unsigned long>(running));
    workflow_.setErrorDetail(kThreadRunningDetail);
    workflow_.handleInstallError(kGenericError, false);
    return true;
  }
  // A lambda without captures converts to the plain function pointer the thread needs; the object
  // travels as the argument.
  auto procedure = [](void* library) { static_cast<ProductInstallerLibrary*>(library)->runInstall(); };
  if (installThread_.start(procedure, this)) return true;
  log_(quil::QUIL_LOG_WARN, "%s", kInstallThreadFailed);
  // Set before the error is handled, as in the other failures here, so that the alert's record
  // includes it.
  workflow_.setErrorDetail(kThreadCreationDetail);
  workflow_.handleInstallError(kGenericError, false);
  return false;
}

// The body of the install thread: it prepares the call, stays in the library for the whole
// install, and then turns the result into the next workflow state.
void ProductInstallerLibrary::runInstall() {
  // Comes before the library is called, so that all of its work runs under the user identity set
  // here.
  if (const std::optional<platform::EffectiveUserReset> reset = platform::ResetForeignEffectiveUser()) {
    log_(quil::QUIL_LOG_INFO, kEuidMismatch, static_cast<int>(reset->effective), static_cast<int>(reset->real));
  }
  log_(quil::QUIL_LOG_INFO, "%s", kInstallingLatest);
  // A decision left over from an earlier install would otherwise be taken as the answer to the
  // first record of this one.
  workflow_.sharedState().installControl = InstallControl::kNone;
  // Kept in a local for the length of the library's call, because the library is given pointers
  // into its texts.
  const InstallCall call = buildInstallCall();
  const int result = callLibrary(call);
  finishInstall(result, resultCode(result));
}

// Gathers copies of everything the library is given. The text pointers in `input` are left for
// callLibrary, since returning the call may move its strings.
ProductInstallerLibrary::InstallCall ProductInstallerLibrary::buildInstallCall() const {
  ApplicationContextInterface& application = context_.applicationContext();
  InstallCall call;
  call.packageData = applicationsList_.applicationXml;
  call.proxyUserName = application.getProxyUserName();
  call.proxyPassword = application.getProxyPassword();
  application.getOptionValue(kSourcePathOption, call.sourcePath);
  call.input.installMode = static_cast<uint32_t>(context_.installMode());
  call.input.progressCallback = progressCallback_;
  return call;
}

int ProductInstallerLibrary::callLibrary(const InstallCall& call) {
  // The input points at the call's own texts, which outlive the library's workflow.
  HarnWorkflowInput input = call.input;
  // Set on a copy at the last moment: a short std::string keeps its characters inside the object,
  // so pointers taken before a move could be left dangling.
  input.packageData = call.packageData.c_str();
  input.proxyUserName = call.proxyUserName.c_str();
  input.proxyPassword = call.proxyPassword.c_str();
  void* out = nullptr;
  // Both conditions are needed. In kOemEsd mode, or without a source path, the library starts
  // through its plain entry point.
  if (!call.sourcePath.empty() && context_.installMode() == InstallMode::kEsd) {
    log_(quil::QUIL_LOG_INFO, "%s", kPassingSourcePath);
    QUILUtils::XMLParser data;
    void* root = nullptr;
    std::string dataXml;
    // Makes a document with the root "data" and one child "sourcePath" that holds the path.
    if (data.initWithXMLString("<data/>") && data.getRootNode(root) &&
        data.addChildToNode(kSourcePathOption, call.sourcePath, root)) {
      data.getXMLString(dataXml);
    }
    log_(quil::QUIL_LOG_INFO, kPassingData, dataXml.c_str());
    // When the library lacks this entry point the plain one is not tried, because the source path
    // would be lost; the call ends as an invalid library.
    if (auto start = reinterpret_cast<HarnStartWorkflowWithDataFunction>(
            library_.getMethodHandle(kHarnStartWorkflowWithData))) {
      return start(&input, dataXml.c_str(), &out);
    }
  } else if (auto start = reinterpret_cast<HarnStartWorkflowFunction>(library_.getMethodHandle(kHarnStartWorkflow))) {
    return start(&input, &out);
  }
  // Reached when the wanted entry point is missing. The library has not run then, and the generic
  // code goes through finishInstall like a result of its own.
  workflow_.setErrorDetail(kInvalidHarnDetail);
  return static_cast<int>(kGenericError);
}

uint32_t ProductInstallerLibrary::resultCode(int result) const {
  // A silent run cancels the library at its first error (nobody can answer it): that error is the run's code.
  const uint32_t reported = workflow_.lastReportedErrorCode();
  // In a silent run whose last reported error was 131, a cancelled result becomes 131. If nothing
  // was reported, or a user was there to cancel, the cancel code itself is kept.
  if (result == kHarnCancelled && context_.flag(WorkflowContext::Flag::kSilent) && reported != 0) return reported;
  return static_cast<uint32_t>(result);
}

// The library allocates the text, so it is copied first and then given back through the library's
// own release function, not freed here. A missing function or a null text leaves the stored result
// as it was.
void ProductInstallerLibrary::readInstallStatus() {
  auto status = reinterpret_cast<HarnGetInstallStatusFunction>(library_.getMethodHandle(kHarnGetInstallStatus));
  if (status == nullptr) return;
  char* text = nullptr;
  status(&text);
  if (text == nullptr) return;
  QELTWrapper::getInstance()->installResultXml = std::string(text);
  if (auto release = reinterpret_cast<HarnFreeStringFunction>(library_.getMethodHandle(kHarnFreeString))) {
    release(&text);
  }
}

// Sorts the end of the install into cancelled, installed or failed, and sets the state last in
// each branch, because the workflow thread goes on from that state.
void ProductInstallerLibrary::finishInstall(int result, uint32_t code) {
  WorkflowRecord& record = workflow_.sharedState();
  const bool silent = context_.flag(WorkflowContext::Flag::kSilent);
  record.errorCode = code;
  const std::string errorName = install_errors::ErrorCodeName(code);
  const std::string progressText = std::to_string(workflow_.windowState().progress.load());
  const std::map<std::string, std::string> attributes = {{kEventValueKey, progressText}};
  QELTWrapper* qelt = QELTWrapper::getInstance();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  const std::string workflowName = ravix->getInstallWorkflowName();

  // Tested before success: once the user has confirmed quitting, even a completed install ends the
  // workflow instead of going on to the next step.
  if (result == kHarnCancelled || record.quitConfirmed.load() != 0) {
    log_(quil::QUIL_LOG_ERROR, "%s", kInstallCancelled);
    // An event for the end is sent when the start was sent before, so the two stay paired.
    if (ravix->installStarted) {
      ravix->sendErrorEvent(kCancelEvent, workflowName, "cancel", static_cast<int32_t>(code), "install", errorName, 0,
                            attributes);
    }
    record.state = WorkflowState::TERMINATE_BRIX;
  } else if (result == kHarnInstalled || result == kHarnInstalledQuietly) {
    // The two successful results are different values, so they cannot both be 0; the code stored
    // above is cleared for either.
    record.errorCode = 0;
    // The quiet result sends no end events, but it clears the cache and moves the state on just
    // the same.
    if (result == kHarnInstalled) {
      qelt->sendInstallEndEvent();
      if (ravix->installStarted) ravix->sendEvent(kInstallEndEvent, workflowName, "install", "end", progressText, {});
      log_(quil::QUIL_LOG_INFO, "%s", kInstallCompleted);
    }
    // The desktop application and its library are installed: later runs take the machine's copy.
    removePackageCache();
    record.state = WorkflowState::POST_MLM_INSTALL_ADMIN;
  } else {
    // Fetched before the event below, so that the library's own account of the failure is in place
    // when the event is sent.
    readInstallStatus();
    qelt->sendInstallFatalErrorEvent(errorName);
    if (ravix->installStarted) {
      ravix->sendErrorEvent(kInstallFatalEvent, workflowName, "error", static_cast<int32_t>(code), "install",
                            errorName, 0, attributes);
    }
    // The alert before the end state: the workflow thread must not end the process before it is shown. A silent
    // run that its first error already ended reports nothing twice.
    if (!(silent && record.state.load() == WorkflowState::TERMINATE_BRIX)) workflow_.handleInstallError(code, false);
    record.state = WorkflowState::FATAL_ERROR_STATE;
  }
  // One call after all branches: the other process learns the state together with the error code
  // set above.
  workflow_.syncWorkflowStateToPeer();
}

// The library calls this through the progress callback, and the return value tells it what to do
// next. A pending user decision is answered first, then the event records, then plain progress or
// an error.
int32_t ProductInstallerLibrary::onProgressRecord(HarnProgressRecord& record) {
  const auto type = static_cast<HarnProgressType>(record.type);
  // Nobody is left to answer once this process stops or the other process has gone (the user's page is there): the
  // library is cancelled instead of told to wait, so the install thread, which shutdown joins, ends.
  if (context_.quitFlag() || context_.messageGateway().channelEnded()) return kHarnCancel;
  // Pending decisions first.
  switch (workflow_.sharedState().installControl.load()) {
    // While the page waits for the user, ordinary records are answered with another wait. A new
    // error is let through so that it is reported as well.
    case InstallControl::kAwaitingDecision:
      if (type != HarnProgressType::kError) return kHarnWait;
      break;
    // The decision is cleared once it is answered, here and in the cases below; otherwise the next
    // record would get the same answer again.
    case InstallControl::kQuitDeclined:
      workflow_.sharedState().installControl = InstallControl::kNone;
      workflow_.syncWorkflowStateToPeer();
      return kHarnResume;
    case InstallControl::kQuitConfirmed:
      // An error that arrives after the user confirmed is not answered here; it takes the error
      // path at the end, where it is reported.
      if (type == HarnProgressType::kError) break;
      workflow_.sharedState().installControl = InstallControl::kNone;
      workflow_.syncWorkflowStateToPeer();
      return kHarnCancel;
    case InstallControl::kRetry:
      workflow_.sharedState().installControl = InstallControl::kNone;
      // New credentials go along when the proxy asked for them; a retry after any other error
      // leaves the record's fields alone.
      if (record.errorCode == kProxyAuthenticationRequired) {
        // The texts stay the workflow's until the next retry; the library reads them after this answer.
        std::lock_guard<std::mutex> guard(proxyLock_);
        // Copied into members because the record takes bare pointers: a local string would be gone
        // before the library reads it.
        proxyUserName_ = context_.applicationContext().getProxyUserName();
        proxyPassword_ = context_.applicationContext().getProxyPassword();
        record.proxyUserName = proxyUserName_.c_str();
        record.proxyPassword = proxyPassword_.c_str();
      }
      workflow_.syncWorkflowStateToPeer();
      return kHarnRetry;
    default:
      break;
  }

  QELTWrapper* qelt = QELTWrapper::getInstance();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  const std::string workflowName = ravix->getInstallWorkflowName();
  const std::string progressText = std::to_string(workflow_.windowState().progress.load());
  const std::map<std::string, std::string> attributes = {{kEventValueKey, progressText}};
  // The record as the download status record the download events read.
  HarnDownloadStatus status;
  // Copies the leading bytes of the record, so both structures must have the same layout there and
  // the status must not be larger than the record.
  std::memcpy(static_cast<void*>(&status), &record, sizeof status);
  switch (type) {
    case HarnProgressType::kDownloadStart:
      workflow_.sharedState().installControl = InstallControl::kDownloadStarted;
      workflow_.syncWorkflowStateToPeer();
      qelt->sendDownloadStartEvent();
      ravix->sendEvent(kDownloadStartEvent, workflowName, "download", "start", progressText, attributes);
      // Remembered so that the end and error events of the download go to this service when a
      // start was sent first.
      ravix->downloadStarted = true;
      return kHarnCarryOn;
    case HarnProgressType::kDownloadEnd:
      workflow_.sharedState().installControl = InstallControl::kDownloadFinished;
      workflow_.syncWorkflowStateToPeer();
      qelt->sendDownloadEndEvent(&status);
      if (ravix->downloadStarted) {
        ravix->sendEvent(kDownloadEndEvent, workflowName, "download", "end", progressText, attributes);
      }
      return kHarnCarryOn;
    case HarnProgressType::kDownloadError: {
      workflow_.sharedState().installControl = InstallControl::kDownloadFinished;
      workflow_.syncWorkflowStateToPeer();
      // A download the user stopped arrives as an error record too; the code tells it apart, so
      // the event says "cancel" and not "error".
      const bool cancelled = record.errorCode == static_cast<uint32_t>(kHarnCancelled);
      const std::string errorName = install_errors::ErrorCodeName(record.errorCode);
      const std::string subErrorName = install_errors::ErrorCodeName(record.subErrorCode);
      qelt->sendDownloadErrorEvent(errorName, subErrorName, cancelled, &status);
      if (ravix->downloadStarted) {
        ravix->sendErrorEvent(kDownloadFatalEvent, workflowName, cancelled ? "cancel" : "error",
                              static_cast<int32_t>(record.errorCode), "download", errorName,
                              static_cast<int32_t>(record.subErrorCode), attributes);
      }
      // The record feeds the events and raises no alert here; the library is told to go on.
      return kHarnCarryOn;
    }
    // Unlike the download cases this one does not return, so the progress or error in the same
    // record is still handled below.
    case HarnProgressType::kInstallStart:
      qelt->sendInstallStartEvent();
      ravix->sendEvent(kInstallStartEvent, workflowName, "install", "start", progressText, attributes);
      ravix->installStarted = true;
      break;
    default:
      break;
  }

  if (record.errorCode == 0) {
    workflow_.sharedState().errorCode = 0;
    workflow_.syncWorkflowStateToPeer();
    // Maps 0 to 100 onto 5 to 100, cut to whole numbers: 0 gives 5, 50 gives 52 (52.5) and 100
    // gives 100.
    const int percent = static_cast<int>(record.progress * 95.0f / 100.0f + 5.0f);
    // The shared progress follows each record, downwards too; the mark below holds for the page's
    // bar.
    workflow_.sharedState().progress = static_cast<float>(percent);
    // The highest percent shown stays the mark: a drop and a partial climb back are not shown as progress.
    int shown = lastPercent_.load();
    // With the mark at 52, a 40 changes nothing and a 53 is shown. The exchange lets just one of
    // two threads that raise the same mark update the page.
    if (percent > shown && lastPercent_.compare_exchange_strong(shown, percent)) {
      context_.viewMediator().updateMLMProgress(percent, true);
    }
    return kHarnCarryOn;
  }
  const bool recoverable = record.recoverable != 0;
  // Set before the alert is raised: the user may answer while handleInstallError still runs, and a
  // later store would overwrite that answer.
  if (recoverable) workflow_.sharedState().installControl = InstallControl::kAwaitingDecision;
  workflow_.handleInstallError(record.errorCode, recoverable);
  // A silent run has nobody to answer a recoverable error: the library is told to stop.
  if (recoverable && context_.flag(WorkflowContext::Flag::kSilent)) return kHarnCancel;
  // After a wait, the user's answer reaches the library through the switch at the top, on a later
  // record. An error that cannot be recovered leaves nothing to decide, so the library is
  // cancelled.
  return recoverable ? kHarnWait : kHarnCancel;
}
