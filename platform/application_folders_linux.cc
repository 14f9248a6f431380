/*
 * Finds an application bundle by reading the property lists of `.app` folders.
 * `FindApplicationBundle` runs the depth-limited `Search` over the application folders first and
 * the trash folders second, so an installed bundle wins over a trashed one. `TrashFolders` builds
 * its list afresh from the console user and the mounted volumes, while `IsInTrashFolder` judges a
 * path by its text alone, without touching the disk.
 */
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/application_folders.h"
#include "platform/console_user.h"
#include "platform/property_list.h"
#include "platform/system_root.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr char kLocalApplications[] = "/opt";
constexpr char kVolumes[] = "/media";
constexpr char kUserTrash[] = "/.local/share/Trash";
constexpr char kVolumeTrashPrefix[] = ".Trash-";
constexpr char kBundleExtension[] = ".app";
// How deep below an application folder bundles are looked for (/opt/Vendor/Product/X.app).
constexpr int kSearchDepth = 3;

bool HasBundleIdentifier(const fs::path& bundle, const std::string& identifier) {
  // A bundle whose property list cannot be read counts as no match, and the search goes on.
  std::optional<PlistValue> plist = ReadPropertyListFile((bundle / "Contents" / "Info.plist").string());
  return plist && plist->FindString("CFBundleIdentifier").value_or("") == identifier;
}

// `depth` is the number of levels still to be listed, this one included. Starting with 3 at
// `/opt`, the calls list `/opt`, `/opt/Vendor` and `/opt/Vendor/Product`, and go no deeper.
std::optional<std::string> Search(const fs::path& folder, const std::string& identifier, int depth) {
  std::error_code error;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return std::nullopt;
  for (const fs::directory_entry& entry : it) {
    // Symbolic links are not followed, so a search cannot loop or leave the folder.
    if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
    const fs::path& path = entry.path();
    if (path.extension() == kBundleExtension) {
      if (HasBundleIdentifier(path, identifier)) return path.string();
      // A bundle with another identifier is not entered, so bundles nested inside it are not
      // found.
      continue;
    }
    if (depth > 1) {
      if (std::optional<std::string> found = Search(path, identifier, depth - 1)) return found;
    }
  }
  return std::nullopt;
}

// Needs at least one digit after the prefix and nothing but digits: `.Trash-1000` passes,
// `.Trash-` and `.Trash-old` do not.
bool IsVolumeTrashName(const std::string& name) {
  const std::string prefix = kVolumeTrashPrefix;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ApplicationFolders() { return {Rooted(kLocalApplications)}; }

std::vector<std::string> TrashFolders() {
  std::vector<std::string> folders;
  std::optional<ConsoleUser> user = GetConsoleUser();
  if (user && !user->home.empty()) folders.push_back(user->home + kUserTrash);
  // Without a console user, the user id of the running process names the volume trash folder.
  const std::string trashName = kVolumeTrashPrefix + std::to_string(user ? user->uid : getuid());
  // Volumes sit at /media/<volume> or /media/<user>/<volume>.
  std::error_code error;
  // With an error code passed in, a folder that cannot be opened yields an empty iteration, so a
  // missing `/media` or a plain file at the first level adds nothing.
  for (const fs::directory_entry& level1 : fs::directory_iterator(Rooted(kVolumes), error)) {
    if (fs::is_directory(level1.path() / trashName, error)) folders.push_back((level1.path() / trashName).string());
    for (const fs::directory_entry& level2 : fs::directory_iterator(level1.path(), error)) {
      if (fs::is_directory(level2.path() / trashName, error)) folders.push_back((level2.path() / trashName).string());
    }
  }
  return folders;
}

bool IsInTrashFolder(const std::string& path) {
  // These patterns end in a slash, so they match what lies inside such a folder and not the
  // folder's own path. The component loop below differs: it also accepts a path that ends in
  // `.Trash-1000`.
  if (path.find("/.Trash/") != std::string::npos || path.find("/.Trashes/") != std::string::npos ||
      path.find(std::string(kUserTrash) + "/") != std::string::npos) {
    return true;
  }
  for (const fs::path& component : fs::path(path)) {
    if (IsVolumeTrashName(component.string())) return true;
  }
  return false;
}

std::optional<std::string> FindApplicationBundle(const std::string& bundleIdentifier) {
  if (bundleIdentifier.empty()) return std::nullopt;
  for (const std::string& folder : ApplicationFolders()) {
    if (std::optional<std::string> found = Search(folder, bundleIdentifier, kSearchDepth)) return found;
  }
  // Trash folders hold files/<name>; search one level deeper.
  for (const std::string& folder : TrashFolders()) {
    // The extra level makes up for `files`, so a trashed `Vendor/Product/X.app` is still within
    // reach.
    if (std::optional<std::string> found = Search(folder, bundleIdentifier, kSearchDepth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace platform
