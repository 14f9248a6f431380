// The calls the package download manager makes of the download engine, behind one interface: the library
// reference, one engine downloader per file and that downloader's operations. The default forwards to the engine's
// flat entry points; tests install another engine for their lifetime.
//
// Thread rules: Current() may be called from any thread; Install is for a test's main thread while no download
// runs. An engine downloader is driven by one thread at a time; the engine calls the registered intercepts on its
// own threads and makes no call after closeDownloader has returned. Only downloaders made by the engine in use
// are handed back to it. Ownership: downloaders are owned by the engine
// that made them until closeFileDownloader; intercept objects stay the caller's.
#pragma once

#include <cstdint>

#include "download_engine/dle_records.h"

namespace morva::PackageDownloadManager {

// One engine downloader (the engine's file download handle). Every call returns 0 or an engine code.
class PdmEngineDownload {
 public:
  virtual ~PdmEngineDownload() = default;
  virtual int32_t initFileDownloader(const DLEInputStruct& request) = 0;
  virtual int32_t startDownload() = 0;
  virtual int32_t pauseDownload() = 0;
  virtual int32_t resumeDownload() = 0;
  virtual int32_t closeDownloader() = 0;
  virtual int32_t setPreference(const DLEPrefStruct& preferences) = 0;
  virtual int32_t getFileSize(unsigned long long& size, bool& rangesSupported) = 0;
  virtual int32_t getLastError(ErrorStruct& error) = 0;
  virtual int32_t registerIntercept(IDleIntercept::InterceptType type, IDleIntercept* intercept) = 0;
};

class PdmEngine {
 public:
  virtual ~PdmEngine() = default;
  // 0 made, 30 one exists already (both usable), another code on failure.
  virtual int32_t createDLELibRef(DLELibraryStruct*& ref) = 0;
  virtual int32_t closeDLELibRef(DLELibraryStruct*& ref) = 0;
  virtual int32_t createFileDownloader(DLELibraryStruct* ref, PdmEngineDownload*& out) = 0;
  // Closes and destroys the downloader and clears the pointer.
  virtual int32_t closeFileDownloader(PdmEngineDownload*& download) = 0;

  // The engine in use: the installed one, else the download engine itself.
  static PdmEngine& Current();
  // Installs `engine` (null: the download engine again); returns the one it replaces (null for the default).
  static PdmEngine* Install(PdmEngine* engine);
};

}  // namespace morva::PackageDownloadManager
