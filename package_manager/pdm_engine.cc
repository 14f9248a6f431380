#include "package_manager/pdm_engine.h"

#include <atomic>

#include "package_manager/internal/pdm_log.h"

namespace morva::PackageDownloadManager {
namespace {

// Stands for the download engine until its flat entry points are linked in: every library reference fails, so a
// workflow ends with a download error instead of pretending to fetch anything.
class EngineEntryPoints : public PdmEngine {
 public:
  int32_t createDLELibRef(DLELibraryStruct*&) override {
    internal::LogError("PDMWorkflowManager", "The download engine's entry points are not available");
    return DLEReturnCodes::kGeneralFailure;
  }
  int32_t closeDLELibRef(DLELibraryStruct*& ref) override {
    ref = nullptr;
    return DLEReturnCodes::kSuccess;
  }
  int32_t createFileDownloader(DLELibraryStruct*, PdmEngineDownload*& out) override {
    out = nullptr;
    return DLEReturnCodes::kInvalidParameter;
  }
  int32_t closeFileDownloader(PdmEngineDownload*& download) override {
    if (download == nullptr) return DLEReturnCodes::kInvalidParameter;
    download = nullptr;
    return DLEReturnCodes::kSuccess;
  }
};

std::atomic<PdmEngine*> installed{nullptr};

}  // namespace

PdmEngine& PdmEngine::Current() {
  static EngineEntryPoints engine;
  PdmEngine* chosen = installed.load();
  return chosen != nullptr ? *chosen : engine;
}

PdmEngine* PdmEngine::Install(PdmEngine* engine) { return installed.exchange(engine); }

}  // namespace morva::PackageDownloadManager
