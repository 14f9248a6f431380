// Reading a whole file as bytes. Stateless; any thread may call it.
#pragma once

#include <string>

namespace platform {

// The file's bytes into `out` (unchanged on failure). False when it cannot be opened or read.
bool ReadFileBytes(const std::string& path, std::string& out);

}  // namespace platform
