// PELKHelper: the application's simple client of the download engine. It fetches one small file (the products
// list, for example) synchronously on the calling thread, into a string, and keeps the engine's last error. The
// file goes through a temporary file in the user's temporary folder, removed afterwards whether or not the
// download succeeded.
//
// All helpers of the process share one library reference, made on first use (under a critical section, so that
// helpers initialising at once make one) and never closed.
//
// Thread rules: one helper is used by one thread at a time; the engine's own threads do the work while
// downloadToString blocks. Ownership: the helper owns its file downloader.
#pragma once

#include <cstdint>
#include <string>

#include "download_engine/dle_file_download_handle.h"
#include "download_engine/dle_records.h"

class PELKHelper {
 public:
  PELKHelper();
  ~PELKHelper();
  PELKHelper(const PELKHelper&) = delete;
  PELKHelper& operator=(const PELKHelper&) = delete;

  // An engine code, 0 on success. `flag` is not used.
  int32_t initialize(const DLEInputStruct& request, bool flag = false);
  // -4 before initialize; -999 for a download that ended without success or a file that could not be read back
  // (the reason is in getLastError); else the engine's code.
  int32_t downloadToString(std::string& text);
  // The last error's type and the low 32 bits of its code.
  void getLastError(int32_t& type, int32_t& code) const;

  // The process's shared library reference (null before the first initialize); for tests.
  static DLELibraryStruct* sharedLibraryReference();

 private:
  int32_t download();
  void closeHandle();
  void removeTemporaryFiles(const std::string& path);

  DLEInputStruct request;
  DLEFileDownloadHandle* handle = nullptr;
  bool initialised = false;
  bool toTemporaryFile = true;
  ErrorStruct lastError;
};
