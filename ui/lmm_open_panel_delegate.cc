/*
 * Decides whether a folder can take the application by asking the current VolumeInfo one fact
 * after another and stopping at the first that rules it out. isInstallableFile does the work;
 * isInstallableLocation wraps it and lets an empty path through, and isVolumeRoot supplies the
 * last test. Paths are judged as text and are not normalised here, while facts about the disk come
 * from VolumeInfo. The delegate keeps no state between checks.
 */
#include "ui/lmm_open_panel_delegate.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/volumes.h"
#include "ui/volume_info.h"

namespace {

// Folder names with these endings are file packages (bundles), whatever their case.
constexpr const char* kPackageExtensions[] = {".app", ".bundle", ".framework", ".plugin"};
// Network file-system types as macOS names them; the Linux ones come from the platform.
constexpr const char* kMacNetworkTypes[] = {"afpfs", "smbfs"};

bool EndsWithIgnoringCase(const std::string& text, const std::string& ending) {
  // Also keeps the iterator arithmetic below from starting before the text.
  if (text.size() < ending.size()) return false;
  return std::equal(ending.begin(), ending.end(), text.end() - static_cast<std::ptrdiff_t>(ending.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

bool IsFilePackage(const std::string& path) {
  // Trailing slashes would hide the ending: "/opt/Tool.app/" is tested as "/opt/Tool.app".
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  for (const char* extension : kPackageExtensions) {
    if (EndsWithIgnoringCase(name, extension)) return true;
  }
  return false;
}

// A mount source that names another machine: "//server/share" or "server:/export".
bool IsNetworkSource(const std::string& source) {
  if (source.rfind("//", 0) == 0) return true;
  const size_t colon = source.find(':');
  // The colon must come before the first slash: in "server:/export" it is at 6 and the slash at 7,
  // while "/mnt/a:b" starts with a slash and does not match.
  return colon != std::string::npos && colon > 0 && source.find('/') > colon;
}

bool IsNetworkVolume(const ui::FileSystemStatistics& statistics) {
  for (const char* type : kMacNetworkTypes) {
    if (statistics.fileSystemType == type) return true;
  }
  return platform::IsNetworkFileSystemType(statistics.fileSystemType) || IsNetworkSource(statistics.mountSource);
}

// Inside the home by whole components: "<home>by" is not inside "<home>".
bool IsInsideHome(const std::string& path, std::optional<std::string> home) {
  if (!home || home->empty()) return false;
  while (home->size() > 1 && home->back() == '/') home->pop_back();
  // With "/" as home the component test below would look for a second slash at index 1 and refuse
  // "/opt".
  if (*home == "/") return true;
  // For home "/home/u" the character at index 7 decides: "/home/u/x" has a slash there, "/home/ux"
  // does not.
  return path == *home || (path.size() > home->size() && path.compare(0, home->size(), *home) == 0 &&
                           path[home->size()] == '/');
}

}  // namespace

LMMOpenPanelDelegate* LMMOpenPanelDelegate::sharedDelegate() {
  static LMMOpenPanelDelegate* shared = new LMMOpenPanelDelegate();
  return shared;
}

bool LMMOpenPanelDelegate::restrictFileOrPackage(const std::string& name) {
  if (name.empty() || name[0] != '/') return false;
  return !IsFilePackage(name);
}

bool LMMOpenPanelDelegate::isInstallableFile(const std::string& path, std::string& errorNumStr) {
  ui::VolumeInfo& info = ui::CurrentVolumeInfo();
  if (path.empty() || path[0] != '/') {
    errorNumStr = ui::kLocationInvalid;
    return false;
  }
  const std::optional<ui::FolderAttributes> attributes = info.attributes(path);
  if (!attributes || !attributes->isDirectory || IsFilePackage(path)) {
    errorNumStr = ui::kLocationInvalid;
    return false;
  }
  if (const std::optional<ui::FileSystemStatistics> statistics = info.statistics(path);
      statistics && IsNetworkVolume(*statistics)) {
    errorNumStr = ui::kLocationNetworkVolume;
    return false;
  }
  const std::optional<ui::FileSystemInformation> volume = info.information(path);
  // A volume that cannot be queried counts as unsuitable, yet a folder inside the home passes this
  // step either way.
  if ((!volume || volume->removable || !volume->writable || volume->unmountable) &&
      !IsInsideHome(path, info.userHome())) {
    errorNumStr = ui::kLocationUnsuitableVolume;
    return false;
  }
  const std::optional<bool> readOnly = info.isReadOnly(path);
  if (!readOnly) {
    errorNumStr = ui::kLocationInvalid;
    return false;
  }
  if (attributes->immutable || *readOnly) {
    errorNumStr = ui::kLocationLocked;
    return false;
  }
  const std::optional<bool> caseSensitive = info.hasCaseSensitiveNames(path);
  if (!caseSensitive) {
    errorNumStr = ui::kLocationInvalid;
    return false;
  }
  if (*caseSensitive != platform::kProductExpectsCaseSensitiveNames) {
    errorNumStr = ui::kLocationCaseHandling;
    return false;
  }
  bool root = false;
  // When the mount point is not found the folder passes; only a confirmed root is refused.
  if (isVolumeRoot(path, root) && root) {
    errorNumStr = ui::kLocationVolumeRoot;
    return false;
  }
  return true;
}

bool isInstallableLocation(const std::string& path, std::string& errorNumber) {
  // errorNumber stays as the caller left it.
  if (path.empty()) return true;
  const bool installable = LMMOpenPanelDelegate::sharedDelegate()->isInstallableFile(path, errorNumber);
  LMMOpenPanelDelegate::finalize();
  return installable;
}

bool isVolumeRoot(const std::string& path, bool& isRoot) {
  const std::optional<std::string> root = ui::CurrentVolumeInfo().volumeRoot(path);
  if (!root) return false;
  // Written only on success, so callers set a starting value themselves.
  isRoot = path == *root;
  return true;
}
