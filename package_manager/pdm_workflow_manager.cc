/*
 * Carries out one step of a package workflow per call. execute records the state and the
 * workflow's data, then hands over to the step for that state. A finished step calls
 * doStateCompleteWork, which stores the paths, URLs and names that later states read and then
 * advances the state executor. A step that returns without doing so leaves the executor where it
 * is, which is how downloads and extraction are polled over repeated calls. Failed steps report
 * through setPDMInErrorState or handleDownloadError instead of advancing.
 */
#include "package_manager/pdm_workflow_manager.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "download_engine/logger_bridge.h"
#include "foundation/file_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "package_manager/asset_download_manager.h"
#include "package_manager/http_user_agent.h"
#include "platform/atomic_file_writer.h"
#include "platform/descriptor_walk.h"
#include "platform/file_status.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "PackageDownloadManager";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);
constexpr char kManifestName[] = "manifest.xml";
constexpr char kValidationName[] = "validation.xml";

// Null for states without a completion line, such as kStateCheckExistingFile and kStateEnd;
// doStateCompleteWork then logs nothing.
const char* CompletionText(int32_t state) {
  switch (state) {
    case kStateDownloadManifest: return "DOWNLOAD_ASSET_MANIFEST done";
    case kStateParseManifest: return "Pasring manifest state done";
    case kStateDownloadValidation: return "DOWNLOAD_ASSET_VALIDATION state done";
    case kStateParseValidation: return "validation parsing done done";
    case kStateStartExtraction: return "asset overlapped extraction started";
    case kStateDownloadAsset: return "Asset download state done";
    case kStateWaitForExtraction: return "asset overlapped extraction completed";
    case kStateValidateSignature: return "asset signature validation done";
    case kStateExecuteActions: return "asset execution state done";
    default: return nullptr;
  }
}

std::string Join(const std::string& folder, const std::string& name) {
  std::string path = folder;
  QUILUtils::FileUtils::AppendPath(path, name);
  return path;
}

// The asset's file name without its extension, for the log.
std::string PackageName(AssetDownloadManager& manager) {
  std::string name;
  // A workflow without a manifest has no asset object, so the name then comes from the manager's
  // own file path.
  const std::string path = manager.asset ? manager.asset->getAssetLocalPath() : manager.filePath;
  QUILUtils::FileUtils::GetFileNameFromPath(path, name);
  return QUILUtils::FileUtils::RenameExtension(name, "");
}

// Gives the partial file its final name when the engine left it under the partial name (tail-first downloads);
// nothing when the final file is there already.
void PlacePartialFile(AssetDownloadManager& manager) {
  std::string name;
  platform::UniqueFd folder = platform::OpenFolder(manager.operationFolder);
  if (!folder.valid()) return;
  const std::string partial = manager.fileName + FileExtractManager::kPartialFileSuffix;
  // A file that already has the final name wins: the partial one is neither moved over it nor
  // removed.
  if (platform::StatusOfNameAt(folder.get(), manager.fileName)) return;
  const std::optional<struct stat> status = platform::StatusOfNameAt(folder.get(), partial);
  // Only a regular file is renamed. A missing partial file or a folder of that name ends the work
  // here without an error.
  if (!status || !S_ISREG(status->st_mode)) return;
  if (!platform::MoveIntoPlaceAt(folder.get(), partial, folder.get(), manager.fileName)) {
    Log(quil::QUIL_LOG_ERROR, "Failed to rename %s to its final name", partial.c_str());
  }
}

}  // namespace

void PDMWorkflowManager::execute(int32_t state, void* data) {
  // Kept in a member because setUpDownload, downloadStep and doStateCompleteWork choose their
  // branch by it rather than by a parameter.
  currentState_ = state;
  manager_ = static_cast<AssetDownloadManager*>(data);
  if (manager_ == nullptr) return;
  AssetDownloadManager& manager = *manager_;
  switch (state) {
    case kStateDownloadManifest:
    case kStateDownloadValidation:
    case kStateDownloadAsset:
      downloadStep(manager);
      break;
    case kStateParseManifest:
      parseManifest(manager);
      break;
    case kStateParseValidation:
      parseValidation(manager);
      break;
    case kStateCheckExistingFile:
      checkExistingFile(manager);
      break;
    case kStateStartExtraction:
      startExtraction(manager);
      break;
    case kStateWaitForExtraction:
      waitForExtraction(manager);
      break;
    case kStateValidateSignature:
      validateSignature(manager);
      break;
    case kStateExecuteActions:
      executeActions(manager);
      break;
    case kStateEnd:
      // The end state has no work of its own; doStateCompleteWork falls to its default branch and
      // only advances the executor.
      doStateCompleteWork(&manager);
      break;
    default:
      Log(quil::QUIL_LOG_WARN, "Unknown state %d received by PDM workflow Manager", state);
      break;
  }
}

void PDMWorkflowManager::setUpDownload(AssetDownloadManager& manager) {
  FileDownloader& downloader = manager.getFileDownloader();
  // A copy, so that changes made for one file, such as a single stream for the manifest, do not
  // carry over to the workflow's other downloads.
  DLEPrefStruct preferences = manager.preferences;
  switch (currentState_) {
    case kStateDownloadManifest:
      // Fetched afresh every time: a copy left by an earlier run would make the engine refuse to place the file.
      QUILUtils::FileUtils::DeleteFileAtPath(Join(manager.operationFolder, kManifestName));
      downloader.initialize(manager.manifestUrl, manager.operationFolder, kManifestName, "");
      preferences.singleStream = true;
      downloader.setDownloadPreferences(preferences);
      downloader.setValidator(nullptr);
      break;
    case kStateDownloadValidation:
      QUILUtils::FileUtils::DeleteFileAtPath(Join(manager.operationFolder, kValidationName));
      downloader.initialize(manager.validationUrl, manager.operationFolder, kValidationName, "");
      preferences.singleStream = true;
      preferences.tailSegmentsFirst = false;
      if (manager.assetInfo.sendUserAgent) {
        preferences.customHeaders["User-Agent"] = Lumera::HTTPUserAgent::getHTTPUserAgentForGLIM();
      }
      downloader.setDownloadPreferences(preferences);
      // The validation file itself is not checked by segments; the validator is built from it only
      // in parseValidation.
      downloader.setValidator(nullptr);
      break;
    default: {
      downloader.initialize(manager.assetUrl, manager.operationFolder, manager.fileName, manager.sizeRequestUrl);
      // The overlapped extraction needs the archive's tail (its central directory) early.
      if (manager.assetInfo.workflowKind == kWorkflowOverlapped) preferences.tailSegmentsFirst = true;
      downloader.setDownloadPreferences(preferences);
      // The downloader gets a bare pointer while the manager keeps ownership. The validator must
      // therefore outlive its use there, and parseValidation detaches it before replacing it.
      downloader.setValidator(manager.validator.get());
      // For a single stream the size is supplied here: the manifest's asset size first, else the
      // client's assetSize. A client value of 0 counts as not given and is not passed on.
      if (preferences.singleStream) {
        if (manager.asset) {
          downloader.setTotalSize(static_cast<unsigned long long>(manager.asset->getAssetSize()));
        } else if (manager.assetInfo.assetSize != 0) {
          downloader.setTotalSize(manager.assetInfo.assetSize);
        }
      }
      break;
    }
  }
}

// Called again and again for the same state; each call moves the downloader one stage further or,
// while data is arriving, only reports progress. The step is over when the downloader reaches
// kComplete.
void PDMWorkflowManager::downloadStep(AssetDownloadManager& manager) {
  FileDownloader& downloader = manager.getFileDownloader();
  // Both conditions hold only for a downloader that has not been set up, so later calls for the
  // same file do not initialize it again and lose its progress.
  if (!downloader.isDownloaderInitialized() && downloader.getCurrentState() == FileDownloader::kNothingCreated) {
    setUpDownload(manager);
  }
  bool failed = false;
  switch (downloader.getCurrentState()) {
    // These three stages share one call: performPreDownloadSteps is repeated on later calls until
    // the downloader reports kReady.
    case FileDownloader::kNothingCreated:
    case FileDownloader::kCreated:
    case FileDownloader::kRequestAccepted:
      failed = !downloader.performPreDownloadSteps();
      break;
    case FileDownloader::kReady:
      failed = !downloader.start();
      break;
    case FileDownloader::kDownloading:
      manager.updateProgressForState(currentState_, static_cast<int>(downloader.getProgressPercentage()), false);
      // With the tail fetched first, the archive may be unpacked while it is still downloading, so
      // extracted bytes are reported alongside the download percentage.
      if (currentState_ == kStateDownloadAsset && downloader.getPreferences().tailSegmentsFirst) {
        manager.updateExtractionProgress(manager.getExtractor().getExtractedBytes());
      }
      break;
    case FileDownloader::kResumableError:
    case FileDownloader::kFatalError:
      Log(quil::QUIL_LOG_WARN, "Manifest file could not be downloaded");
      failed = true;
      break;
    case FileDownloader::kComplete:
      Log(quil::QUIL_LOG_TRACE, "Download Complete for the file");
      break;
    default:
      break;
  }
  // The state is read again after the switch, because the call made there may have changed it. A
  // download that finishes during start() is thus completed in the same call, and a failure takes
  // precedence over completion.
  if (failed) {
    manager.handleDownloadError();
  } else if (downloader.getCurrentState() == FileDownloader::kComplete) {
    doStateCompleteWork(&manager);
  }
}

void PDMWorkflowManager::parseManifest(AssetDownloadManager& manager) {
  const PDMErrorStruct error(PDM_ERROR_INVALID_DATA, false, "");
  QUILUtils::XMLParser parser;
  const int32_t kind = manager.assetInfo.workflowKind;
  // These two kinds have no manifest download, so the text comes from the client. Otherwise
  // manifestPath is read, which doStateCompleteWork set when the manifest download ended.
  if (kind == kWorkflowManifestText || kind == kWorkflowOverlapped) {
    if (!parser.initWithXMLString(manager.manifestText)) {
      Log(quil::QUIL_LOG_ERROR, "Could not init xml parser with download manifest XML at %s",
          manager.manifestText.c_str());
      manager.setPDMInErrorState(error, false);
      return;
    }
  } else if (!parser.initWithXMLPath(manager.manifestPath)) {
    Log(quil::QUIL_LOG_ERROR, "Could not init xml parser with download manifest file at %s",
        manager.manifestPath.c_str());
    manager.setPDMInErrorState(error, false);
    return;
  }
  std::string version;
  if (!parser.stringValueForXQuery("//manifest/version", version)) {
    Log(quil::QUIL_LOG_ERROR, "Could not find manifest version");
    manager.setPDMInErrorState(error, false);
    return;
  }
  manager.manifestVersion = version;
  int count = 0;
  void* list = parser.getNodeListForXQuery("//manifest/asset_list/asset", &count);
  if (list == nullptr || count < 1) {
    Log(quil::QUIL_LOG_ERROR, "Could not find the asset info in manifest file");
    manager.setPDMInErrorState(error, false);
    return;
  }
  // Every listed asset must be creatable, or the whole manifest is refused. Each one replaces its
  // predecessor, so with three entries the third supplies both manager.asset and the total size.
  for (int i = 0; i < count; ++i) {
    std::string assetXml;
    std::unique_ptr<AssetBase> asset;
    if (parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), assetXml)) {
      asset = manager.assetFactory.create(assetXml, manager.assetInfo.cdnPath);
    }
    if (!asset) {
      Log(quil::QUIL_LOG_ERROR, "This asset type is not supported");
      manager.setPDMInErrorState(error, false);
      return;
    }
    manager.setTotalSize(static_cast<uint64_t>(asset->getAssetSize()));
    manager.asset = std::move(asset);
  }
  doStateCompleteWork(&manager);
}

void PDMWorkflowManager::parseValidation(AssetDownloadManager& manager) {
  const PDMErrorStruct error(PDM_ERROR_INVALID_DATA, false, "");
  // The downloader may still hold a pointer to the validator that the next line destroys, so it is
  // detached first.
  manager.getFileDownloader().setValidator(nullptr);
  manager.validator = manager.validatorFactory.createFromPath(manager.validationPath);
  if (!manager.validator) {
    Log(quil::QUIL_LOG_WARN, "Validation data for asset sequence number %u could not be initialized",
        manager.asset ? manager.asset->getSequenceNumber() : 0U);
    manager.setPDMInErrorState(error, false);
    return;
  }
  // Manifest and validation data must agree on the exact byte count; a missing asset is refused
  // here too, which lets doStateCompleteWork use manager.asset without a check.
  if (!manager.asset || manager.validator->getFileSize() != static_cast<uint64_t>(manager.asset->getAssetSize())) {
    Log(quil::QUIL_LOG_ERROR, "The size of asset does not match with the size in the validator");
    manager.setPDMInErrorState(error, false);
    return;
  }
  const uint32_t segmentSize = manager.validator->getSegmentSize();
  // Both limits are themselves allowed. The accepted size is later handed to the extractor in
  // startExtraction.
  if (segmentSize < AssetDownloadManager::kMinSegmentSize || segmentSize > AssetDownloadManager::kMaxSegmentSize) {
    Log(quil::QUIL_LOG_ERROR, "The segment size %u of the validation data is outside what the download can use",
        segmentSize);
    manager.setPDMInErrorState(error, false);
    return;
  }
  // An asset URL that does not start with "http" is relative: "pkg/a.zip" becomes baseUrl followed
  // by "pkg/a.zip". This must precede doStateCompleteWork, which may take the file name from the
  // URL.
  if (manager.assetUrl.rfind("http", 0) != 0) manager.assetUrl = manager.baseUrl + manager.assetUrl;
  doStateCompleteWork(&manager);
}

void PDMWorkflowManager::checkExistingFile(AssetDownloadManager& manager) {
  const std::string path = Join(manager.operationFolder, manager.fileName);
  // Without a validator an existing file cannot be verified, so it is treated like a bad one and
  // deleted below.
  if (manager.validator && manager.validator->isAssetValid(path)) {
    Log(quil::QUIL_LOG_INFO, "Asset is already downloaded and validated at '%s'", path.c_str());
    // First advance, out of kStateCheckExistingFile. For the manifest-text list 1, 2, 3, 4, 6, 9,
    // 10 it leads from 4 to 6, the asset download, which is then reported as finished at 100
    // percent.
    doStateCompleteWork(&manager);
    manager.updateProgressForState(kStateDownloadAsset, 100, true);
    if (manager.assetInfo.workflowKind == kWorkflowOverlapped) {
      // Nothing to download or extract while downloading: on to the actions.
      StateExecutor& executor = manager.getStateExecutor();
      int32_t next = 0;
      // The first advance led from 4 to 5; the loop goes on through 6 and 7 and stops at 9, so
      // neither the extractor nor the download is started. It also ends if the executor no longer
      // reports kContinue.
      while (executor.getCurrentState(next) == StateExecutor::kContinue && next != kStateExecuteActions) {
        executor.moveToNextStateForOutput(1);
      }
      return;
    }
    // Second advance, from 6 to 9, skipping the download. currentState_ is still
    // kStateCheckExistingFile, so none of the download's completion work runs.
    doStateCompleteWork(&manager);
    return;
  }
  // An unverified copy has to go before the download, since the engine refuses to place a file
  // over an existing one.
  QUILUtils::FileUtils::DeleteFileAtPath(path);
  doStateCompleteWork(&manager);
}

// Runs before the asset download in the overlapped list. The step completes as soon as the manager
// is started; the result is collected in waitForExtraction.
void PDMWorkflowManager::startExtraction(AssetDownloadManager& manager) {
  FileExtractManager& extractor = manager.getExtractor();
  extractor.initialize(manager.assetUrl, manager.operationFolder, manager.fileName);
  if (manager.validator) extractor.setSegmentSize(static_cast<int32_t>(manager.validator->getSegmentSize()));
  extractor.startManager();
  doStateCompleteWork(&manager);
}

void PDMWorkflowManager::waitForExtraction(AssetDownloadManager& manager) {
  FileExtractManager& extractor = manager.getExtractor();
  const uint32_t state = extractor.getState();
  // A failed extraction ends the waiting just as a completed one does: no error is set here, and
  // the workflow goes on to the actions.
  if (state == FileExtractManager::kCompleted || state == FileExtractManager::kFailed) {
    manager.updateExtractionProgress(extractor.getExtractedBytes());
    // For the overlapped kind the rename is held back until now, when the extractor has reached
    // its final state; doStateCompleteWork leaves it out after the download.
    PlacePartialFile(manager);
    doStateCompleteWork(&manager);
    return;
  }
  manager.updateExtractionProgress(extractor.getExtractedBytes());
}

// Among the workflow lists only the single-file one contains this state. A failed check is
// reported as not resumable, and the executor stays put.
void PDMWorkflowManager::validateSignature(AssetDownloadManager& manager) {
  if (!manager.validateAssetSignature(true)) {
    manager.setPDMInErrorState(PDMErrorStruct(PDM_ERROR_SIGNATURE_INVALID, false, ""), false);
    return;
  }
  doStateCompleteWork(&manager);
}

void PDMWorkflowManager::executeActions(AssetDownloadManager& manager) {
  if (!manager.asset) {
    Log(quil::QUIL_LOG_ERROR, "asset parameter is null.");
    return;
  }
  const std::string name = PackageName(manager);
  Log(quil::QUIL_LOG_TRACE, "Download END %s", name.c_str());
  Log(quil::QUIL_LOG_TRACE, "Extraction Start %s", name.c_str());
  ActionType lastActionType{};
  long exitCode = 0;
  const int result = manager.asset->executeActions(lastActionType, exitCode);
  if (result == AssetBase::kActionsFailed) {
    // The error type depends on the action that failed: action type 0 gives -201, any other gives
    // -230.
    const int32_t type = static_cast<int32_t>(lastActionType) == 0 ? PDM_ERROR_FIRST_ACTION_FAILED
                                                                   : PDM_ERROR_ACTIONS_FAILED;
    manager.setPDMInErrorState(PDMErrorStruct(type, false, ""), false);
    return;
  }
  if (result == AssetBase::kActionsNotFinished) return;  // the unfinished action runs again at the next step
  doStateCompleteWork(&manager);
  Log(quil::QUIL_LOG_TRACE, "Extraction End %s", name.c_str());
}

// Runs the follow-up work of currentState_, then advances the executor by one state.
// checkExistingFile calls it twice in a row, so a state that reaches the default branch must stay
// free of side effects other than the advance.
void PDMWorkflowManager::doStateCompleteWork(AssetDownloadManager* manager) {
  if (manager == nullptr) return;
  FileDownloader& downloader = manager->getFileDownloader();
  switch (currentState_) {
    case kStateDownloadManifest:
      manager->manifestPath = Join(manager->operationFolder, kManifestName);
      // One downloader serves the manifest, validation and asset downloads in turn, so it is
      // closed before the next download state sets it up.
      downloader.closeDownloader();
      manager->updateProgressForState(kStateDownloadManifest, 100, true);
      break;
    case kStateParseManifest:
      // parseManifest comes here only after at least one asset was created, so the pointer is set.
      manager->validationUrl = manager->asset->getValidationDataPath();
      manager->assetUrl = manager->asset->getAssetPath();
      break;
    case kStateDownloadValidation:
      manager->validationPath = Join(manager->operationFolder, kValidationName);
      downloader.closeDownloader();
      manager->updateProgressForState(kStateDownloadValidation, 100, true);
      break;
    case kStateParseValidation: {
      Log(quil::QUIL_LOG_TRACE, "Download Start %s", PackageName(*manager).c_str());
      std::string name = manager->assetInfo.fileName;
      // A name given by the client wins; otherwise it is taken from the asset URL, which
      // parseValidation has already completed with the base URL.
      if (name.empty()) AssetDownloadManager::getFileNameFromURL(manager->assetUrl, name);
      manager->fileName = name;
      manager->filePath = Join(manager->operationFolder, name);
      // The actions run much later, in executeActions, and depend on the asset knowing its file
      // and target folder from here.
      manager->asset->setAssetRequiredPaths(manager->filePath, manager->assetInfo.operationLocation);
      break;
    }
    case kStateDownloadAsset:
      downloader.closeDownloader();
      if (manager->assetInfo.workflowKind != kWorkflowOverlapped) PlacePartialFile(*manager);
      manager->updateProgressForState(kStateDownloadAsset, 100, true);
      break;
    case kStateExecuteActions:
      manager->updateProgressForState(kStateExecuteActions, 100, true);
      break;
    default:
      break;
  }
  if (const char* text = CompletionText(currentState_)) Log(quil::QUIL_LOG_TRACE, "%s", text);
  // Comes last so that the fields set above are in place before the executor shows the next state.
  manager->getStateExecutor().moveToNextStateForOutput(1);
}

}  // namespace morva::PackageDownloadManager
