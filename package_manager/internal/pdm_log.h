// The package download manager's log lines. Every message goes to the logger the application handed to the
// download engine's logger bridge; while none is handed over, nothing is written.
//
// Thread rules: any thread. Ownership: the logger is the application's.
#pragma once

#include "foundation/log_route.h"

namespace morva::PackageDownloadManager::internal {

// The logger lines go to now, or null.
quil::AbstractLogger* CurrentLogger();

// Warning and error lines carry a tag (may be empty); info, debug and trace lines carry none.
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarn(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogError(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace morva::PackageDownloadManager::internal
