// The names in one folder, read once (opendir: a final link followed, as the folder's user named it). "." and ".."
// are left out; the order is the folder's own.
//
// Thread rules: no state; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// nullopt with errno set when the folder cannot be opened.
std::optional<std::vector<std::string>> NamesInFolder(const std::string& folder);

}  // namespace platform
