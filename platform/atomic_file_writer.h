// Replacing a file's content all at once: a fresh temporary file in the same folder (made through the folder's
// descriptor), written, flushed to disk and renamed over the old name. Readers see the old or the new content,
// never a part; a link at the name is replaced, never written through. A replaced regular file keeps its owner
// (where the process may set it) and mode; a new file gets `newMode` (before the umask).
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

}  // namespace platform
