// The two records between the applet host and the install workflow: the product's progress, completion and errors
// as the apps panel reports them (ProductProgressRecord, applet host to workflow), and the user's retry or cancel
// of the product installation (ProductActionRequest, workflow to applet host).
//
// Thread rules: plain records, filled and read within one call. Ownership: every text pointer is borrowed from the
// caller for the duration of the call and may be null; a receiver that keeps a text copies it.
#pragma once

#include <cstdint>

// What a ProductProgressRecord reports.
enum class ProductProgressType : uint32_t {
  kHostProgress = 0,            // a step of the applet host itself; only `progress` is set
  kExtractionTick = 1,          // the extraction-progress thread moved the bar on
  kPanelProgress = 2,           // progress the apps panel reported
  kProductInstalled = 3,        // the product is installed (progress 100)
  kError = 4,                   // an error or a popup that waits for the user
  kForeignInstallCancelled = 5, // the host cancelled another product's install; `context` names it
};

struct ProductProgressRecord {
  float progress = 0.0f;  // percent, 0 to 100
  ProductProgressType type = ProductProgressType::kHostProgress;
  uint32_t reserved = 0;   // not set by the applet host
  uint32_t errorCode = 0;  // the installer error code of an error, else 0
  bool isErrorResumable = false;
  const char* subErrorCode = nullptr;   // the panel's own error code text
  const char* moreInfoLink = nullptr;   // the panel's link for the error
  const char* errorParamXML = nullptr;  // the error's parameters as XML ("<params>...</params>")
  const char* context = nullptr;        // kForeignInstallCancelled: the cancelled install's context
};

// The user's answer for the product installation. `action` is "retry" or "cancel"; the proxy credentials travel
// with a retry after a proxy failure; `fileDialogResponse` answers the panel's file-open dialog (the install
// location the user chose) and is passed on unchanged.
struct ProductActionRequest {
  const char* action = nullptr;
  const char* proxyUserName = nullptr;
  const char* proxyPassword = nullptr;
  const char* fileDialogResponse = nullptr;
};
