// The process exit status for the workflow's result. A status keeps only 8 bits, so a code above 255 (a library
// code of 256 would read as success) ends the process with 1; 0 to 255 are kept. The failure line printed in
// silent mode keeps the full code.
//
// Thread rules: a pure function.
#pragma once

#include <cstdint>

int ExitStatusForErrorCode(uint32_t errorCode);
