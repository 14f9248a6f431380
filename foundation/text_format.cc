/*
 * Measures the text first, then prints it into a string of that size.
 */
#include "foundation/text_format.h"

#include <cstdio>

namespace QUILUtils {

std::string FormatV(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list copy;
  // Measuring uses up its list; printing needs `args` unread.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  // The extra byte lets the NUL land on the string's own terminator.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace QUILUtils
