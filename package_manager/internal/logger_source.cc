/*
 * Holds one process-wide logger pointer in an atomic, so storing and loading it from different
 * threads needs no lock.
 */
#include "package_manager/internal/logger_source.h"

#include <atomic>

namespace morva::PackageDownloadManager::internal {
namespace {
std::atomic<quil::AbstractLogger*> g_logger{nullptr};
}  // namespace

quil::AbstractLogger* BridgedLogger() { return g_logger.load(); }

// The name is ignored; a later call replaces the pointer.
void SetBridgedLogger(quil::AbstractLogger* logger, const std::string&) { g_logger.store(logger); }

}  // namespace morva::PackageDownloadManager::internal
