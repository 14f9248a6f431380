// The download engine's flat entry points: the library reference (made once per client, it holds the engine log
// open) and the file downloaders made from it. Codes as DLEReturnCodes.
//
//   DLELibraryStruct* ref = nullptr;
//   createDLELibRef(&ref);
//   DLEFileDownloadHandle* handle = nullptr;
//   createFileDownloader(ref, &handle);
//   ... handle->initFileDownloader(request); handle->startDownload(); ...
//   closeFileDownloader(&handle);
//   closeDLELibRef(&ref);
//
// Thread rules: any thread; a reference and a handle are each used by one client at a time. Ownership: the
// client owns what the create calls make until it passes them to the close calls.
#pragma once

#include <cstdint>

#include "download_engine/dle_file_download_handle.h"
#include "download_engine/dle_records.h"

// 0 and a new zeroed reference; 30 when *ref is already set (left as it is); -3 for a null pointer.
int32_t createDLELibRef(DLELibraryStruct** ref);
// -3 for a null reference (or a null out pointer); 30 when *handle is already set (left as it is); -1 when no
// handle could be made (*handle null); else 0.
int32_t createFileDownloader(DLELibraryStruct* ref, DLEFileDownloadHandle** handle);
// Closes and destroys the handle and sets it null; -3 for a null handle; else closeDownloader's code (0).
int32_t closeFileDownloader(DLEFileDownloadHandle** handle);
// Frees the reference and sets it null, releasing its hold on the engine log; -3 for a null reference.
int32_t closeDLELibRef(DLELibraryStruct** ref);
