// The download engine's public records, return codes and client callback interface: what a client fills in to
// download one file (DLEInputStruct, DLEPrefStruct), what it gets back (ErrorStruct, DLEProgressStruct), and the
// intercepts through which the engine reports events (IDleIntercept).
//
// Thread rules: the records are plain values, copied between threads by their owners. Intercepts are called from
// the engine's own threads. Ownership: a registered intercept object stays the client's.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The library reference: opaque, one pointer-sized field, zero when made.
struct DLELibraryStruct {
  void* reserved = nullptr;
};

// Return codes of the entry points and of the handle operations.
namespace DLEReturnCodes {
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kGeneralFailure = -1;
inline constexpr int32_t kStepFailed = -2;
inline constexpr int32_t kInvalidParameter = -3;
inline constexpr int32_t kNotInitialised = -4;
inline constexpr int32_t kNotRunning = 10;  // pause while not downloading; progress before init
inline constexpr int32_t kRunning = 20;     // preferences cannot change while downloading
inline constexpr int32_t kAlreadyInitialised = 30;
inline constexpr int32_t kFileChangedOnServer = -999;
}  // namespace DLEReturnCodes

// The engine's version, logged when the library reference is made.
inline constexpr char kDLEVersion[] = "4.0.0.159";

struct DLEPrefStruct {
  bool newAdaptiveAlgorithm = false;
  bool VelquinDownload = false;  // chunked reads: at most chunkSize per read, each segment written once
  bool tailSegmentsFirst = false;
  uint64_t chunkSize = 131072;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string serverUserName;
  std::string serverPassword;
  uint64_t segmentSize = 2097152;
  uint64_t threadCount = 0;  // 0 keeps the engine's default
  uint64_t startAddress = 0;
  uint64_t bytesToDownload = 0;  // with startAddress 0: the whole file
  bool singleStream = false;
  bool compression = true;
  std::map<std::string, std::string> customHeaders;
  uint64_t noRetryOnSpecificHttpErrors = 0;  // used as a flag
  uint64_t maxRetryAfterSeconds = 60;
  bool replaceHeaders = false;
  bool urlAlreadyEncoded = false;
};

struct DLEInputStruct {
  std::string serverFullPath;
  std::string serverPathForHeadCall;  // empty: HEAD requests use serverFullPath
  std::string targetFolder;
  std::string targetFileName;  // empty: the last component of the URL's path
  std::string reserved1;       // carried, not read by the engine
  std::string reserved2;
  std::string userAgent;  // empty: "Lumera"
  std::string referer;    // empty: "Morva.referer"
  bool flag = false;      // handed to the preferences, not read by any request
  DLEPrefStruct preferences;
  bool adaptiveThreadCount = true;
  bool resumable = true;
};

// Public error types; ErrorTypeName gives the texts the clients' analytics use.
enum ErrorTypes : int32_t {
  ERROR_NONE = 0,
  ERROR_HTTP_INVALID_URL = -4,
  ERROR_CLIENT_AUTHENTICATION_REQUIRED = -7,
  ERROR_PROXY_AUTHENTICATION_REQUIRED = -8,
  ERROR_UNKNOWN = -9,
  ERROR_INVALID_CONFIGURATION = -10,
  ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED = -15,
  ERROR_WRITE_PERMISSION = -20,
  ERROR_OUTPUT_DISK_FULL = -30,
  ERROR_HTTP_FAILURE = -40,
  ERROR_SERVER_UNRESPONSIVE = -45,
  ERROR_NETWORK_UNAVAILABLE = -50,
  ERROR_BITS_SWAPPED_ON_SERVER = -55,
  ERROR_DOWNLOAD_FILE_INVALID = -60,
  ERROR_FILE_HANDLING = -70,
  ERROR_BAD_PATH_NAME = -80,
  ERROR_PATH_TOO_LONG = -90,
  ERROR_RENAME_FAILED = -100,
};

// The name of an error type ("ERROR_WRITE_PERMISSION"); "" for a value outside the table.
const char* ErrorTypeName(int32_t type);

struct ErrorStruct {
  int32_t errorType = ERROR_NONE;
  int64_t extendedErrorCode = 0;  // an HTTP status, a platform error number or another code
  std::string errorMessage;
  int64_t waitSeconds = 0;  // before a retry
  bool isResumable = true;
  int32_t recoveryAction = 0;
};

// Download states of DLEProgressStruct.
namespace DLEDownloadState {
inline constexpr int32_t kPauseRequested = 0;
inline constexpr int32_t kPaused = 1;
inline constexpr int32_t kStopping = 2;
inline constexpr int32_t kIdle = 3;
inline constexpr int32_t kDownloading = 4;
inline constexpr int32_t kCompleted = 5;
inline constexpr int32_t kPlacingFailed = 6;  // rename or decompression
inline constexpr int32_t kFailed = 7;
}  // namespace DLEDownloadState

struct DLEProgressStruct {
  uint64_t bytesDownloaded = 0;  // segments completed on disk, including those found on resume
  int32_t reserved = 0;          // always 0
  int32_t downloadState = DLEDownloadState::kIdle;
};

// Data of intercept types 2 and 3: one segment held in memory.
struct DLESegmentRecord {
  uint64_t segmentSize = 0;
  uint64_t segmentIndex = 0;
  const unsigned char* bytes = nullptr;
};

// Data of intercept type 9.
struct DLEQueueStatistics {
  int32_t pendingWriterJobs = 0;
  int32_t activeDownloaderThreads = 0;
  int32_t pendingDownloadJobs = 0;
};

// Data of intercept type 10, one call per downloader thread.
struct DLEThreadStatistics {
  int32_t threadIndex = 0;
  int32_t workerNumber = 0;
  uint64_t bytesDelivered = 0;
};

// Data of intercept type 11: one sample of the adaptive thread count's analyser. The texts are the names of
// adaptive actions ("DAMP", "NOP", "EXCITE", "PROBE_EXCITE", "PROBE_DAMP") and the divergence label; they stay
// valid for the call only.
struct DLEAnalyzerStatistics {
  uint64_t currentAverage = 0;
  uint64_t previousAverage = 0;
  uint64_t variance = 0;
  const char* lastDecisionState = "";
  const char* secondAction = "";
  const char* queueOk = "";
  const char* divergenceLabel = "";
  bool decisionValid = false;
};

class IDleIntercept {
 public:
  enum InterceptType : int32_t {
    ETAG_READ = 1,            // text "The value of ETAG for the file is " + tag
    SEGMENT_RECEIVED = 2,     // DLESegmentRecord; non-zero marks the segment invalid
    SEGMENT_WRITTEN = 3,      // DLESegmentRecord; non-zero marks the segment invalid
    DOWNLOAD_COMPLETED = 4,   // the final path (text)
    BEFORE_THREADS = 6,       // no data
    DOWNLOAD_ERROR = 7,       // ErrorStruct
    PROGRESS = 8,             // DLEProgressStruct
    QUEUE_STATISTICS = 9,     // DLEQueueStatistics
    THREAD_STATISTICS = 10,   // DLEThreadStatistics
    ADAPTIVE_STATISTICS = 11, // DLEAnalyzerStatistics
  };

  // A result of kStopCalls stops the calls of the later objects registered for the same event.
  static constexpr int32_t kAccept = 0;
  static constexpr int32_t kStopCalls = -5;

  virtual ~IDleIntercept() = default;
  // `size`: the size of the record or the length of the text.
  virtual int32_t execute(InterceptType type, const void* data, uint64_t size) = 0;
};
