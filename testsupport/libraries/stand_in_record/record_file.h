// What the stand-in programs and libraries share about their line records: the text is appended to the record
// file (made with the given mode when missing, never written through a link at its name), and a program's own
// path, which its record lies beside.
//
// Thread rules: no state; any thread (an append is one write to a file opened for appending).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace stand_in_record {

enum class RecordAppend {
  kWritten,    // all of the text is in the file
  kNotOpened,  // the file could not be opened (or made)
  kShort,      // the write took less than the text
};

RecordAppend AppendToRecord(const std::string& path, const std::string& text, mode_t mode);

// The running program's path (its /proc/self/exe link); nullopt when it cannot be read.
std::optional<std::string> OwnExecutablePath();

}  // namespace stand_in_record
