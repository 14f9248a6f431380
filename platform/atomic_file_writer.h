// Replacing a file's content all at once: a fresh temporary file in the same folder (made through the folder's
// descriptor), written, flushed to disk and renamed over the old name. Readers see the old or the new content,
// never a part; a link at the name is replaced, never written through. A replaced regular file keeps its group
// and mode only when it belongs to the identity that writes (the thread's file-system user); any other file at
// the name (another user's, planted in a shared folder) is never written into nor kept: the new file is the
// writer's, made fresh with `newMode` (before the umask), as is a file where there was none. A file made complete
// in another folder is moved into place the same way.
//
// Thread rules: no shared state; any thread. Errors: false with errno set; `error` (when given) gets a description.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

bool WriteFileAtomicallyAt(int dirFd, const std::string& name, std::string_view bytes, mode_t newMode,
                           std::string* error = nullptr);

// The same for a path; its folder resolves normally.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t newMode,
                         std::string* error = nullptr);

// Puts the entry `fromName` of `fromDir`, made complete elsewhere, at `toName` of `toDir` in one rename (both
// folders on one file system): whatever is at `toName`, a link included, is replaced, never followed nor kept.
bool MoveIntoPlaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName);

}  // namespace platform
