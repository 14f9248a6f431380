/*
 * Sets an open file's length through its descriptor with ftruncate.
 */
#include "platform/open_file_length.h"

#include <unistd.h>

namespace platform {

bool SetOpenFileLength(int fd, uint64_t length) { return ftruncate(fd, static_cast<off_t>(length)) == 0; }

}  // namespace platform
