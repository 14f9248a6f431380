// In-process copy of a file, link or folder tree, keeping modes, links, times, extended attributes and (when run
// as root) owners. The downloaded-file quarantine mark is not carried over.
//
// Thread rules: no shared state; any thread.
#pragma once

#include <string>

namespace QUILUtils::internal {

// merge false: fails when anything exists at dst. merge true: folders are merged into existing folders and
// existing files and links are replaced. `error` receives a description on failure.
bool CopyTree(const std::string& src, const std::string& dst, bool merge, std::string& error);

}  // namespace QUILUtils::internal
