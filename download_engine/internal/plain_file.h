// The engine's file error number of an errno. (Opening is platform::OpenRegularFile; reads and writes of every
// byte are platform/open_file.h's.)
//
// Thread rules: a plain function; any thread.
#pragma once

#include <cstdint>

namespace dleInternal {

// The platform file error number of an errno; 10030 for none.
int64_t FileErrorCode(int errnoValue);

}  // namespace dleInternal
