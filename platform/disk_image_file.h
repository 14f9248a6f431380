// Reading the XML property list stored in a disk-image file: the last 512 bytes of the file are the image's
// trailer, which holds the list's offset (at 216) and length (at 224), both 64-bit big-endian.
//
// Linux model: the file is opened read-only without following links and without blocking (a FIFO never stalls
// the caller), and must be a regular file. The list must lie inside the file before the trailer; nothing larger
// than the file is ever allocated. Root reading an image on a user's behalf (the image the console user attached)
// names that user: the file is then opened with that user's file-system identity (platform/user_identity.h), so
// a user cannot have root read files that are closed to them.
//
// Thread rules: any thread; no state.
#pragma once

#include <optional>
#include <string>

#include "platform/console_user.h"

namespace platform {

enum class DiskImageListResult {
  kRead,
  kUnreadable,     // cannot be opened or read, or no regular file
  kTooShort,       // shorter than a trailer
  kOutsideOfFile,  // the trailer points outside the file before it
};

inline constexpr size_t kDiskImageTrailerSize = 512;

// The list's bytes into `list` when kRead. With `onBehalfOf`, a file that user may not read is kUnreadable.
DiskImageListResult ReadDiskImagePropertyList(const std::string& imagePath, std::string& list,
                                              const std::optional<ConsoleUser>& onBehalfOf = std::nullopt);

}  // namespace platform
