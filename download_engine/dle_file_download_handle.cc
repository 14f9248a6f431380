/*
 * A thin layer that keeps the full FileDownloadManager type out of the client's header. Each
 * operation is a single forwarding call that adds no check, lock or state of its own, so argument
 * checks, calling order and serialisation all rest with the manager.
 */
#include "download_engine/dle_file_download_handle.h"

#include "download_engine/file_download_manager.h"

DLEFileDownloadHandle::DLEFileDownloadHandle() : manager(std::make_unique<FileDownloadManager>()) {}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// FileDownloadManager type, which the header only forward-declares.
DLEFileDownloadHandle::~DLEFileDownloadHandle() = default;

int32_t DLEFileDownloadHandle::initFileDownloader(const DLEInputStruct& request) {
  return manager->initFileDownloader(request);
}

int32_t DLEFileDownloadHandle::setPreference(const DLEPrefStruct& preferences) {
  return manager->setPreference(preferences);
}

int32_t DLEFileDownloadHandle::getFileSize(uint64_t& size, bool& rangesSupported) {
  return manager->getFileSize(size, rangesSupported);
}

int32_t DLEFileDownloadHandle::registerIntercept(IDleIntercept::InterceptType type, IDleIntercept* object) {
  return manager->registerIntercept(type, object);
}

int32_t DLEFileDownloadHandle::startDownload() { return manager->startDownload(); }

int32_t DLEFileDownloadHandle::pauseDownload() { return manager->pauseDownload(); }

int32_t DLEFileDownloadHandle::resumeDownload() { return manager->resumeDownload(); }

int32_t DLEFileDownloadHandle::getDownloadProgress(DLEProgressStruct& progress) {
  return manager->getDownloadProgress(progress);
}

int32_t DLEFileDownloadHandle::getLastError(ErrorStruct& error) { return manager->getLastError(error); }

int32_t DLEFileDownloadHandle::closeDownloader() { return manager->closeDownloader(); }
