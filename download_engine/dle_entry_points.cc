/*
 * Creates and destroys the library reference and the download handles through pointers to the
 * client's pointers. A create call demands that the target is null and a close call sets it back
 * to null, so repeating either is answered with a code instead of a leak or a double free. Each
 * live reference accounts for one hold on the logger.
 */
#include "download_engine/dle_entry_points.h"

#include <new>

#include "download_engine/dle_logger.h"

int32_t createDLELibRef(DLELibraryStruct** ref) {
  if (ref == nullptr) return DLEReturnCodes::kInvalidParameter;
  if (*ref != nullptr) {
    dleLogger::getCurrentLogger()->info("lib ref already initialized");
    return DLEReturnCodes::kAlreadyInitialised;
  }
  // The hold is taken before the first log line, and given back below if the allocation fails.
  dleLogger::retainLogger();
  dleLogger::getCurrentLogger()->info("*******************start of Download****************");
  dleLogger::getCurrentLogger()->info("PELK Version is %s", kDLEVersion);
  *ref = new (std::nothrow) DLELibraryStruct();
  if (*ref == nullptr) {
    dleLogger::closeLogger();
    return DLEReturnCodes::kGeneralFailure;
  }
  return DLEReturnCodes::kSuccess;
}

int32_t createFileDownloader(DLELibraryStruct* ref, DLEFileDownloadHandle** handle) {
  if (ref == nullptr || handle == nullptr) {
    dleLogger::getCurrentLogger()->error("", "createFileDownloader: invalid param");
    return DLEReturnCodes::kInvalidParameter;
  }
  if (*handle != nullptr) return DLEReturnCodes::kAlreadyInitialised;
  // Catches a failed allocation of the handle as well as a bad_alloc thrown inside its
  // constructor; other exceptions pass through.
  try {
    *handle = new DLEFileDownloadHandle();
  } catch (const std::bad_alloc&) {
    *handle = nullptr;
    dleLogger::getCurrentLogger()->error("", "failed to create file downloader");
    return DLEReturnCodes::kGeneralFailure;
  }
  return DLEReturnCodes::kSuccess;
}

int32_t closeFileDownloader(DLEFileDownloadHandle** handle) {
  if (handle == nullptr || *handle == nullptr) {
    dleLogger::getCurrentLogger()->error("", "closeFileDownloader: invalid param");
    return DLEReturnCodes::kInvalidParameter;
  }
  // The downloader is closed while the handle still exists. The handle is destroyed whatever the
  // code, so a failing code does not allow a second try.
  const int32_t result = (*handle)->closeDownloader();
  delete *handle;
  *handle = nullptr;
  return result;
}

int32_t closeDLELibRef(DLELibraryStruct** ref) {
  dleLogger::getCurrentLogger()->info("*******************End****************\n\n");
  if (ref == nullptr || *ref == nullptr) return DLEReturnCodes::kInvalidParameter;
  delete *ref;
  *ref = nullptr;
  // Comes after the null check, so a repeated close cannot release a hold that it does not have.
  dleLogger::closeLogger();
  return DLEReturnCodes::kSuccess;
}
