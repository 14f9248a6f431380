// The 100-byte text fields of the shared workflow record (`errorKey`, `errorDetail`): NUL-padded byte arrays that
// always end in a NUL. Every text that goes into one passes MakeRecordText, which keeps at most 99 bytes and cuts
// only between two UTF-8 characters, so the other process never reads half a character.
//
// Thread rules: plain values and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kRecordTextSize = 100;

using RecordText = std::array<char, kRecordTextSize>;

// The text cut to at most kRecordTextSize - 1 bytes on a character boundary, the rest zero.
RecordText MakeRecordText(std::string_view text);
// The text up to its first NUL (the whole array when it has none).
std::string RecordTextValue(const RecordText& text);
// True when the array holds a NUL, as every record text of ours does.
bool IsTerminated(const RecordText& text);
