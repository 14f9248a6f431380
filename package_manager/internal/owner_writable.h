// Gives the owner write permission on every file and folder of a tree and clears set-id bits, walking by
// descriptors without following links (links keep no modes of their own).
//
// Thread rules: any thread.
#pragma once

#include <string>

namespace morva::PackageDownloadManager::internal {

// False (with a description in `error`) when a folder or file of the tree cannot be opened or changed.
bool MakeTreeOwnerWritable(const std::string& root, std::string& error);

}  // namespace morva::PackageDownloadManager::internal
