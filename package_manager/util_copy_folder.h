// Copies a folder tree (a disk image's volume) to a destination path, replacing what is there, with a few
// attempts. What is copied gets its owner's write permission back (an attached volume is read-only through its
// modes, and a copy keeps them) and loses set-id bits.
//
// Thread rules: any thread; the timings are set before use.
#pragma once

#include <chrono>
#include <string>

namespace morva::PackageDownloadManager {

struct FolderCopyTimings {
  int attempts = 4;
  std::chrono::milliseconds retryDelay{100};
};

// False when the source is not a folder, when keepExisting and the destination is a folder, or after the last
// failed attempt. An existing destination folder is deleted first (system folders are refused).
bool UtilCopySourceFolderToDestinationFolder(std::string& source, std::string& destination, bool keepExisting,
                                             const FolderCopyTimings& timings = FolderCopyTimings());

}  // namespace morva::PackageDownloadManager
