// DLEFileDownloadHandle: a client's handle on one file download. It owns one FileDownloadManager, made and
// destroyed with it; every operation forwards to the manager and returns its code unchanged (DLEReturnCodes).
//
// Calling order: registerIntercept (any number), initFileDownloader, optionally setPreference and getFileSize,
// startDownload; then getDownloadProgress polling (or progress intercepts), pauseDownload / resumeDownload as
// wanted, getLastError after a failure, closeDownloader.
//
// Thread rules: as FileDownloadManager's: the operations may come from any client thread and serialise inside.
// Ownership: the handle owns its manager; intercept objects stay the client's and must outlive the download.
#pragma once

#include <cstdint>
#include <memory>

#include "download_engine/dle_records.h"

class FileDownloadManager;

class DLEFileDownloadHandle {
 public:
  DLEFileDownloadHandle();
  ~DLEFileDownloadHandle();
  DLEFileDownloadHandle(const DLEFileDownloadHandle&) = delete;
  DLEFileDownloadHandle& operator=(const DLEFileDownloadHandle&) = delete;

  // 0; -1 invalid request; 30 already initialised.
  int32_t initFileDownloader(const DLEInputStruct& request);
  // 0; -4 not initialised; 20 while downloading; -3 invalid.
  int32_t setPreference(const DLEPrefStruct& preferences);
  // 0 with the remote size and whether parallel ranged download is possible; -4; -2 when it cannot be fetched.
  int32_t getFileSize(uint64_t& size, bool& rangesSupported);
  // Always 0; a null object registers nothing and sets the last error (-10).
  int32_t registerIntercept(IDleIntercept::InterceptType type, IDleIntercept* object);
  // 0 when the download runs; -4; 30 when neither idle nor completed; -1 or the job-creation code on failure.
  int32_t startDownload();
  // 0; -4; 10 when not downloading.
  int32_t pauseDownload();
  // 0 (also when not paused); -4; -2 when the entity tag cannot be fetched; -999 when it changed.
  int32_t resumeDownload();
  // 0; 10 when not initialised (the record is left untouched).
  int32_t getDownloadProgress(DLEProgressStruct& progress);
  int32_t getLastError(ErrorStruct& error);
  // Stops a running download, ends all threads, back to idle; 0.
  int32_t closeDownloader();

 private:
  std::unique_ptr<FileDownloadManager> manager;
};
