// The binary interface between the install workflow and the product installer library ("MorvaHARN.so"): the
// workflow input record handed to the library, the progress record the library hands back on every callback, the
// callback's answers and the library's entry points, laid out as the library lays them out.
//
// The progress record is also the library's download status record (analytics/harn_download_status.h): the same
// 80 bytes, of which the workflow reads the progress, the type, the error code, the recoverable flag and the
// sub-error code, and writes the two proxy pointers; the bytes between them are the library's.
//
// Thread rules: plain records, filled and read within one call. Ownership: every pointer in the input record is
// borrowed from the caller for the duration of the call; the proxy texts the callback points the progress record
// at stay the workflow's and live until the library's run ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analytics/harn_download_status.h"

// What a progress record reports (its `type`); other values carry plain progress.
enum class HarnProgressType : uint32_t {
  kProgress = 0,
  kDownloadStart = 1,
  kDownloadEnd = 2,
  kDownloadError = 3,
  kError = 4,
  kInstallStart = 5,
};

// The callback's answers.
enum HarnCallbackAnswer : int32_t {
  kHarnNoRecord = -1,
  kHarnCarryOn = 0,
  kHarnWait = 2,      // the user is deciding: ask again
  kHarnResume = 3,    // the user declined to quit
  kHarnCancel = 4,
  kHarnRetry = 5,
};

// The library's results; other values are install error codes.
inline constexpr int kHarnInstalled = 0;
inline constexpr int kHarnInstalledQuietly = 6;  // installed; no success events
inline constexpr int kHarnCancelled = 215;

struct HarnProgressRecord {
  float progress = 0.0f;  // percent, 0 to 100
  uint32_t type = 0;      // HarnProgressType
  float percentComplete = 0.0f;  // the library's own download percentage
  uint8_t reserved0[16] = {};
  uint32_t errorCode = 0;  // 0: no error
  uint8_t recoverable = 0;  // non-zero: the library can retry
  uint8_t reserved1[7] = {};
  // Filled by the callback before it answers "retry" to error 212.
  const char* proxyUserName = nullptr;
  const char* proxyPassword = nullptr;
  float downloadRate = 0.0f;
  int32_t buttonClickTime = 0;
  const char* detailText = nullptr;
  uint32_t subErrorCode = 0;
  uint8_t reserved2[4] = {};
};

// The progress record read as the download status record: the offsets the two views share.
static_assert(sizeof(HarnProgressRecord) == sizeof(HarnDownloadStatus));
static_assert(offsetof(HarnProgressRecord, percentComplete) == offsetof(HarnDownloadStatus, percentComplete));
static_assert(offsetof(HarnProgressRecord, errorCode) == offsetof(HarnDownloadStatus, statusCode));
static_assert(offsetof(HarnProgressRecord, downloadRate) == offsetof(HarnDownloadStatus, downloadRate));
static_assert(offsetof(HarnProgressRecord, buttonClickTime) == offsetof(HarnDownloadStatus, buttonClickTime));
static_assert(offsetof(HarnProgressRecord, detailText) == offsetof(HarnDownloadStatus, detailText));
static_assert(offsetof(HarnProgressRecord, subErrorCode) == offsetof(HarnDownloadStatus, subStatusCode));
static_assert(offsetof(HarnProgressRecord, proxyUserName) == 40);
static_assert(offsetof(HarnProgressRecord, proxyPassword) == 48);

using HarnProgressCallback = int32_t (*)(HarnProgressRecord* record);

struct HarnWorkflowInput {
  uint32_t installMode = 0;                     // the application context's install mode
  HarnProgressCallback progressCallback = nullptr;
  const char* packageData = nullptr;            // the desktop application's package-set text
  const char* proxyUserName = nullptr;
  const char* proxyPassword = nullptr;
};

// The entry points, by name.
inline constexpr char kHarnStartWorkflow[] = "harn_startWorkflow";
inline constexpr char kHarnStartWorkflowWithData[] = "harn_startWorkflowWithData";
inline constexpr char kHarnGetInstallStatus[] = "harn_getInstallStatus";
inline constexpr char kHarnFreeString[] = "harn_freeString";

using HarnStartWorkflowFunction = int (*)(const HarnWorkflowInput* input, void** out);
using HarnStartWorkflowWithDataFunction = int (*)(const HarnWorkflowInput* input, const char* dataXml, void** out);
// The status text of the failed installation (null when there is none); handed back with harn_freeString.
using HarnGetInstallStatusFunction = int (*)(char** status);
using HarnFreeStringFunction = int (*)(char** status);
