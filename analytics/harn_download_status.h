// HarnDownloadStatus: the download status record that the product installer library hands to the install
// workflow's download callback, laid out as the library lays it out (the fields are at fixed byte offsets; the
// bytes between them belong to the library and are not read). The install workflow passes it on unchanged to the
// download end and download fatal-error events.
//
// Thread rules: a plain record. Ownership: the library's; `detailText` may be null.
#pragma once

#include <cstddef>
#include <cstdint>

struct HarnDownloadStatus {
  uint8_t reserved0[8] = {};
  float percentComplete = 0;    // 0 to 100
  uint8_t reserved1[16] = {};
  int32_t statusCode = 0;
  uint8_t reserved2[24] = {};
  float downloadRate = 0;       // bytes per unit as the library counts them; events send it times 8
  int32_t buttonClickTime = 0;
  const char* detailText = nullptr;  // zero-terminated, or null
  int32_t subStatusCode = 0;
  uint8_t reserved3[4] = {};
};

static_assert(offsetof(HarnDownloadStatus, percentComplete) == 8);
static_assert(offsetof(HarnDownloadStatus, statusCode) == 28);
static_assert(offsetof(HarnDownloadStatus, downloadRate) == 56);
static_assert(offsetof(HarnDownloadStatus, buttonClickTime) == 60);
static_assert(offsetof(HarnDownloadStatus, detailText) == 64);
static_assert(offsetof(HarnDownloadStatus, subStatusCode) == 72);
static_assert(sizeof(HarnDownloadStatus) == 80);
