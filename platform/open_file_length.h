// Setting the length of an open file (ftruncate): a longer file reads as zeros past its old end (a hole where the
// file system allows), a shorter one loses its tail.
//
// Thread rules: no shared state; any thread. Errors: false with errno set.
#pragma once

#include <cstdint>

namespace platform {

bool SetOpenFileLength(int fd, uint64_t length);

}  // namespace platform
