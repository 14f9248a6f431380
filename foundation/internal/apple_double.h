// Unpacks AppleDouble data (the "._name" companions that archives carry beside a file) into the named metadata it
// holds: the Finder information, the resource fork and the extended attributes, as attribute name and value.
//
// Thread rules: a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QUILUtils::apple_double {

using Attribute = std::pair<std::string, std::string>;  // name, value

// False when the data is not AppleDouble, a record lies outside it, or the values together would be larger than
// the data itself (records that all point at the same bytes). A value larger than `maxValueSize` is not copied:
// its name goes to `tooLarge` (when given).
bool Unpack(const std::string& data, std::vector<Attribute>& attributes, size_t maxValueSize = SIZE_MAX,
            std::vector<std::string>* tooLarge = nullptr);

}  // namespace QUILUtils::apple_double
