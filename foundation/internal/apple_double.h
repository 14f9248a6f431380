// Unpacks AppleDouble data (the "._name" companions that archives carry beside a file) into the named metadata it
// holds: the Finder information, the resource fork and the extended attributes, as attribute name and value.
//
// Thread rules: a pure function.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace QUILUtils::apple_double {

using Attribute = std::pair<std::string, std::string>;  // name, value

// False when the data is not AppleDouble or a record lies outside it.
bool Unpack(const std::string& data, std::vector<Attribute>& attributes);

}  // namespace QUILUtils::apple_double
