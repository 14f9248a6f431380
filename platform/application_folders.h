// Where application bundles are installed, and where trashed ones lie.
//
// Application folders: the local Applications folder (/opt under the system root). Trash folders: the console
// user's <home>/.local/share/Trash and the .Trash-<uid> folders at the top of mounted volumes (under /media).
// Bundles keep their macOS shape (X.app/Contents/Info.plist) and are found by their CFBundleIdentifier.
//
// Thread rules: stateless; any thread may call these (the console user and system root are read as they are).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

std::vector<std::string> ApplicationFolders();
std::vector<std::string> TrashFolders();

// True when the path lies in a trash folder (the macOS ".Trash"/".Trashes" forms included).
bool IsInTrashFolder(const std::string& path);

// The absolute path of a bundle whose Info.plist names `bundleIdentifier`: the first in the application folders,
// else one in a trash folder (so that the caller can tell it is trashed); nullopt when none.
std::optional<std::string> FindApplicationBundle(const std::string& bundleIdentifier);

}  // namespace platform
