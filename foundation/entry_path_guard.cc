/*
 * Judges names and link targets in two ways: by their text alone, and by the folders and links now
 * on disk. The text checks cut a path at each "/" and look at the pieces. The disk checks first
 * resolve the destination and the folder above the name, answer no when either cannot be resolved,
 * and then compare by prefix. Their answer holds only for that moment, so a caller asks right
 * before it makes the entry.
 */
#include "foundation/entry_path_guard.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "platform/file_status.h"

namespace QUILUtils {
namespace {

// Keeps empty pieces: "a//b/" gives "a", "", "b" and "", and an empty path gives one empty piece.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

bool EntryPathGuard::IsSafeEntryName(const std::string& name) {
  if (!name.empty() && name[0] == '/') return false;
  for (const std::string& part : SplitPath(name)) {
    if (part == "..") return false;
  }
  return true;
}

bool EntryPathGuard::LinkTargetStaysInside(const std::string& linkFolder, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  // Levels below the destination, which may not dip under 0 at any step: from "a/b", "../../c"
  // runs 2, 1, 0, 1 and passes, while "../../../a" reaches -1 and fails.
  long depth = 0;
  for (const std::string& part : SplitPath(linkFolder)) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const std::string& part : SplitPath(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

namespace {

// The prefix must end at a "/", so "/x/ab" is not inside "/x/a". The root must not be empty.
bool IsInside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

std::string RealPath(const std::string& path) { return platform::ResolvedPath(path).value_or(std::string()); }

}  // namespace

std::string EntryPathGuard::ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool EntryPathGuard::LinkStaysInsideOnDisk(const std::string& linkPath, const std::string& target,
                                           const std::string& destination) {
  const std::string root = RealPath(destination);
  std::string current = RealPath(ParentOf(linkPath));
  if (root.empty() || current.empty() || !IsInside(current, root)) return false;
  // Turns false at the first name that cannot be resolved; later names are then appended without a
  // lookup.
  bool known = true;
  for (const std::string& part : SplitPath(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!known || current == root) return false;
      current = ParentOf(current);
      continue;
    }
    current += (current.back() == '/' ? "" : "/") + part;
    if (!known) continue;
    const std::optional<struct stat> info = platform::StatusOfName(current);
    if (!info) {
      known = false;
    } else if (S_ISLNK(info->st_mode)) {
      const std::string resolved = RealPath(current);
      if (resolved.empty()) {
        known = false;
      } else if (!IsInside(resolved, root)) {
        return false;
      } else {
        // Go on from where the link leads, so that a later ".." climbs from there.
        current = resolved;
      }
    }
  }
  return true;
}

bool EntryPathGuard::IsInsideOnDisk(const std::string& path, const std::string& destination) {
  const std::string root = RealPath(destination);
  const std::string folder = RealPath(ParentOf(path));
  if (root.empty() || folder.empty() || !IsInside(folder, root)) return false;
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const std::optional<struct stat> info = platform::StatusOfName(path);
  // A name that does not exist yet passes.
  return !info || !S_ISLNK(info->st_mode);
}

}  // namespace QUILUtils
