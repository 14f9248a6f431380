/*
 * Connects the package manager's engine interface to the download engine's global functions.
 * EngineEntryPoints creates EngineDownload wrappers, each holding one engine handle, and destroys
 * them again in closeFileDownloader. PdmEngine::Current picks between this default and an engine
 * set through Install, with a single atomic pointer as the shared state.
 */
#include "package_manager/pdm_engine.h"

#include <atomic>

#include "download_engine/dle_entry_points.h"

namespace morva::PackageDownloadManager {
namespace {

// One downloader of the download engine.
class EngineDownload : public PdmEngineDownload {
 public:
  explicit EngineDownload(DLEFileDownloadHandle* handle) : handle_(handle) {}
  ~EngineDownload() override {
    // Covers a wrapper deleted without closeFileDownloader; after close() the handle is null and
    // nothing is closed twice.
    if (handle_ != nullptr) ::closeFileDownloader(&handle_);
  }
  int32_t initFileDownloader(const DLEInputStruct& request) override { return handle_->initFileDownloader(request); }
  int32_t startDownload() override { return handle_->startDownload(); }
  int32_t pauseDownload() override { return handle_->pauseDownload(); }
  int32_t resumeDownload() override { return handle_->resumeDownload(); }
  int32_t closeDownloader() override { return handle_->closeDownloader(); }
  int32_t setPreference(const DLEPrefStruct& preferences) override { return handle_->setPreference(preferences); }
  int32_t getFileSize(unsigned long long& size, bool& rangesSupported) override {
    // uint64_t and unsigned long long can be distinct types, so a reference to one cannot bind to
    // the other; the value goes through a local. size is written even when the call fails.
    uint64_t value = 0;
    const int32_t result = handle_->getFileSize(value, rangesSupported);
    size = value;
    return result;
  }
  int32_t getLastError(ErrorStruct& error) override { return handle_->getLastError(error); }
  int32_t registerIntercept(IDleIntercept::InterceptType type, IDleIntercept* intercept) override {
    return handle_->registerIntercept(type, intercept);
  }

  // Closes the engine's handle and clears it.
  int32_t close() { return ::closeFileDownloader(&handle_); }

 private:
  DLEFileDownloadHandle* handle_;
};

// The download engine's flat entry points.
class EngineEntryPoints : public PdmEngine {
 public:
  int32_t createDLELibRef(DLELibraryStruct*& ref) override { return ::createDLELibRef(&ref); }
  int32_t closeDLELibRef(DLELibraryStruct*& ref) override { return ::closeDLELibRef(&ref); }
  int32_t createFileDownloader(DLELibraryStruct* ref, PdmEngineDownload*& out) override {
    DLEFileDownloadHandle* handle = nullptr;
    const int32_t result = ::createFileDownloader(ref, &handle);
    // On failure no wrapper is made and out keeps its value.
    if (result != DLEReturnCodes::kSuccess) return result;
    out = new EngineDownload(handle);
    return result;
  }
  int32_t closeFileDownloader(PdmEngineDownload*& download) override {
    if (download == nullptr) return DLEReturnCodes::kInvalidParameter;
    // The downcast is valid only for objects made by createFileDownloader above, which is why
    // downloaders must go back to the engine that made them.
    auto* engineDownload = static_cast<EngineDownload*>(download);
    const int32_t result = engineDownload->close();
    delete engineDownload;
    download = nullptr;
    return result;
  }
};

// Null means that the default engine is in use.
std::atomic<PdmEngine*> installed{nullptr};

}  // namespace

PdmEngine& PdmEngine::Current() {
  static EngineEntryPoints engine;
  PdmEngine* chosen = installed.load();
  return chosen != nullptr ? *chosen : engine;
}

// The exchange hands back the previous pointer in one atomic step, so the caller can reinstall it
// later.
PdmEngine* PdmEngine::Install(PdmEngine* engine) { return installed.exchange(engine); }

}  // namespace morva::PackageDownloadManager
