// Whether names and link targets taken from an archive stay inside the folder it is extracted into. Archives are
// downloaded input and extraction may run as root, so every name is checked before anything is made for it.
//
// Thread rules: pure functions, apart from the file-system lookups of the *OnDisk checks.
#pragma once

#include <string>

namespace QUILUtils {

class EntryPathGuard {
 public:
  // A relative name without ".." components (empty, "." and repeated "/" pieces are harmless).
  static bool IsSafeEntryName(const std::string& name);
  // Whether `target`, read from a link in `linkFolder` (relative to the destination), stays inside the destination
  // by its text alone.
  static bool LinkTargetStaysInside(const std::string& linkFolder, const std::string& target);
  // The same question on the file system as it stands, just before the link at `linkPath` is made: links already
  // in place are followed, so that a chain of links cannot reach outside either. A ".." after a name that does not
  // exist yet is refused, since what it climbs out of may still become a link.
  static bool LinkStaysInsideOnDisk(const std::string& linkPath, const std::string& target,
                                    const std::string& destination);
  // Whether `path` names something inside `destination` that is not itself a link, with the folders above it
  // resolved as they stand (a link inside the tree that points out of it is caught).
  static bool IsInsideOnDisk(const std::string& path, const std::string& destination);
  // The folder part of a path: "." without a "/", "/" for a name at the top.
  static std::string ParentOf(const std::string& path);
};

}  // namespace QUILUtils
