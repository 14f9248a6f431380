// Where the package download manager finds the application's logger: the download engine's logger bridge.
//
// Until the engine's bridge is part of the build this holds the pointer itself, with the bridge's two calls.
//
// Thread rules: set before other threads log; read from any thread. Ownership: the logger is the application's.
#pragma once

#include <string>

#include "foundation/log_route.h"

namespace morva::PackageDownloadManager::internal {

quil::AbstractLogger* BridgedLogger();
void SetBridgedLogger(quil::AbstractLogger* logger, const std::string& name);

}  // namespace morva::PackageDownloadManager::internal
