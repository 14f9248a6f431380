#include "workflow/record_text.h"

#include <algorithm>
#include <cstring>

#include "foundation/shared_constants.h"

namespace {

// A byte that continues a UTF-8 sequence (10xxxxxx): a cut before it would split a character.
bool IsContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

RecordText MakeRecordText(std::string_view text) {
  RecordText out{};
  std::size_t length = std::min(text.size(), kRecordTextSize - 1);
  if (length < text.size()) {
    while (length > 0 && IsContinuationByte(text[length])) --length;
  }
  std::memcpy(out.data(), text.data(), length);
  return out;
}

std::string RecordTextValue(const RecordText& text) {
  const auto end = std::find(text.begin(), text.end(), '\0');
  return std::string(text.begin(), end);
}

bool IsTerminated(const RecordText& text) { return std::find(text.begin(), text.end(), '\0') != text.end(); }
