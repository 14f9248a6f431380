// UTF-8 checks and encoding shared by the string and file utilities.
#pragma once

#include <string>

namespace QUILUtils::internal {

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool IsValidUTF8(const std::string& text);
void AppendUTF8(std::string& out, unsigned int codePoint);

}  // namespace QUILUtils::internal
