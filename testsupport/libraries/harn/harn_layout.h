// The product installer library's calling layout as the installer passes it, for the stand-in library and the
// runner that drives it as the install thread does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace harn_stand_in {

// One progress or download-status record (80 bytes).
struct ProgressRecord {
  float progress;
  uint32_t type;
  float percentComplete;
  uint8_t reserved0[16];
  uint32_t errorCode;
  uint8_t recoverable;
  uint8_t reserved1[7];
  const char* proxyUserName;
  const char* proxyPassword;
  float downloadRate;
  int32_t buttonClickTime;
  const char* detailText;
  uint32_t subErrorCode;
  uint8_t reserved2[4];
};
static_assert(sizeof(ProgressRecord) == 80);
static_assert(offsetof(ProgressRecord, errorCode) == 28);
static_assert(offsetof(ProgressRecord, proxyUserName) == 40);
static_assert(offsetof(ProgressRecord, subErrorCode) == 72);

// What harn_startWorkflow is handed.
struct WorkflowInput {
  uint32_t installMode;
  int32_t (*progressCallback)(ProgressRecord* record);
  const char* packageData;
  const char* proxyUserName;
  const char* proxyPassword;
};

}  // namespace harn_stand_in
