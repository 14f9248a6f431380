// The public records of the package download manager: what a client fills in to start one package workflow
// (PDMInputStruct: the asset description, then the engine preferences used for every download of the workflow),
// what it reads back while the workflow runs (PDMProgressStruct, PDMErrorStruct), the status values, the error
// types, and the callback interface IPdmIntercept.
//
// Thread rules: the records are plain values. The intercept is called on the manager's thread with a pointer to
// the manager's own record, valid while the handle exists. Ownership: the intercept object stays the client's.
#pragma once

#include <cstdint>
#include <string>

#include "download_engine/dle_records.h"

namespace morva::PackageDownloadManager {

// Workflow kinds (PDMAssetInfo::workflowKind).
enum PDMWorkflowKind : int32_t {
  kWorkflowManifestUrl = 0,  // manifest from a URL, then its asset, in a new folder under the temporary folder
  kWorkflowSingleFile = 1,   // one file, no manifest
  kWorkflowManifestText = 2,  // manifest given as text, then its asset
  kWorkflowOverlapped = 3,   // as 2, with the ZIP unpacked while it downloads
};

// Manager status values (one bit at a time).
namespace PDMStatus {
inline constexpr uint32_t kResumableError = 2;
inline constexpr uint32_t kFatalError = 4;
inline constexpr uint32_t kClosed = 8;
inline constexpr uint32_t kRunning = 16;
inline constexpr uint32_t kCompleted = 32;
inline constexpr uint32_t kCompletedExtractionFailed = 64;
inline constexpr uint32_t kCompletedExtractionDone = 128;
}  // namespace PDMStatus

enum PDMErrorTypes : int32_t {
  PDM_ERROR_NONE = 0,
  PDM_ERROR_INVALID_DATA = -3,           // manifest or signature file unreadable, incomplete, sizes disagree
  PDM_ERROR_FILE_PLACEMENT = -190,       // engine types -100, -90, -80, -70
  PDM_ERROR_FIRST_ACTION_FAILED = -201,  // actions failed; the failing action's type was 0
  PDM_ERROR_DOWNLOAD_FAILED = -210,      // any other engine type
  PDM_ERROR_SIGNATURE_INVALID = -220,    // code-signing chain not the maker's
  PDM_ERROR_ACTIONS_FAILED = -230,
  // -60, -50, -45, -30, -20, -15, -10, -8 and -4 pass the engine's type through.
};

enum PDMInterceptType : int32_t {
  kInterceptProgress = 0,  // data: PDMProgressStruct
  kInterceptError = 1,     // data: PDMErrorStruct
};

class IPdmIntercept;

struct PDMAssetInfo {
  int32_t workflowKind = kWorkflowSingleFile;
  std::string cdnPath;
  std::string initiatorUrl;       // kind 0: the manifest's URL; kind 1: the file's URL
  std::string sizeRequestUrl;     // kind 1: the address of the size request; empty: the file's URL
  std::string initiatorData;      // kinds 2 and 3: the manifest's text
  std::string operationLocation;  // the folder that receives the files; required
  std::string fileName;           // empty: the last "/"-separated component of the file's URL
  std::string extractionPath;     // where the overlapped extraction unpacks (kind 3)
  bool validateSignature = true;
  bool sendUserAgent = false;
  IPdmIntercept* intercept = nullptr;  // not owned
  uint64_t assetSize = 0;              // kind 1: the size when the size query is skipped
};

struct PDMInputStruct : PDMAssetInfo {
  DLEPrefStruct preferences;
};

struct PDMProgressStruct {
  int32_t percentage = -1;  // 0 to 100; -1 until the first report
  uint64_t totalSize = 0;
  uint32_t status = PDMStatus::kClosed;
  uint64_t extractedBytes = 0;
};

struct PDMErrorStruct {
  PDMErrorStruct() = default;
  PDMErrorStruct(int32_t type, bool isResumable, std::string codes)
      : errorType(type), resumable(isResumable), errorCodes(std::move(codes)) {}

  int32_t errorType = PDM_ERROR_NONE;
  bool resumable = true;
  std::string errorCodes;  // "P:<type>[,PS:<extended>,G:<engine type>]", newest first
  std::string detail;      // the URL of the download that failed
};

class IPdmIntercept {
 public:
  virtual ~IPdmIntercept() = default;
  // The result is ignored. Runs on the manager thread under the manager's lock: never call back into the handle.
  virtual int onProgress(const PDMInterceptType& type, const void* data, unsigned int size) = 0;
};

// Returned by the handle when a workflow runs already.
inline constexpr int kPdmAlreadyRunning = 30;
inline constexpr int kPdmInvalidInput = -10;
inline constexpr int kPdmNotInitialised = -40;
inline constexpr int kPdmNoWorkflow = -1;

}  // namespace morva::PackageDownloadManager
