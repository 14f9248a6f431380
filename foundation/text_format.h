// printf-style formatting into a std::string, for the log helpers that take a format and hand the finished text on
// as "%s".
//
// Thread rules: stateless; safe from any thread. Nothing throws.
#pragma once

#include <cstdarg>
#include <string>

namespace QUILUtils {

// The formatted text; empty when the format is null, gives nothing or fails. `args` is consumed.
std::string FormatV(const char* format, va_list args);

}  // namespace QUILUtils
