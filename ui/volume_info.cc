/*
 * Answers questions about a folder and its volume from the platform layer's path, mount and user
 * lookups. Each answer is read afresh, and a failed lookup becomes nullopt rather than a default.
 * Callers reach the source through one accessor, which prefers a replacement held in an atomic
 * pointer.
 */
#include "ui/volume_info.h"

#include <atomic>

#include "foundation/native_utils.h"
#include "platform/console_user.h"
#include "platform/path_attributes.h"
#include "platform/system_root.h"
#include "platform/volumes.h"
#include "platform/well_known_folders.h"

namespace ui {
namespace {

// Folders below which desktops mount the volumes a user may eject, besides the volumes folder.
constexpr const char* kEjectableMountFolders[] = {"/run/media", "/mnt"};

// True only for a path strictly inside the folder. "/mnt/usb" is below "/mnt" because the
// character after the prefix is a slash; "/mnt2" and "/mnt" itself are not. The folder must come
// without a trailing slash.
bool IsBelow(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

class LinuxVolumeInfo : public VolumeInfo {
 public:
  std::optional<FolderAttributes> attributes(const std::string& path) override {
    const std::optional<platform::PathAttributes> read = platform::ReadPathAttributes(path);
    if (!read) return std::nullopt;
    return FolderAttributes{read->isDirectory, read->immutable};
  }

  std::optional<FileSystemStatistics> statistics(const std::string& path) override {
    platform::Mount mount;
    if (!platform::MountForPath(path, mount)) return std::nullopt;
    return FileSystemStatistics{mount.source, mount.fsType};
  }

  std::optional<FileSystemInformation> information(const std::string& path) override {
    platform::Mount mount;
    const std::optional<bool> readOnly = platform::IsOnReadOnlyVolume(path);
    // Both lookups must succeed, since a partly filled answer would pass defaults such as writable
    // off as facts.
    if (!platform::MountForPath(path, mount) || !readOnly) return std::nullopt;
    FileSystemInformation info;
    info.removable = platform::IsRemovableVolume(path);
    info.writable = !*readOnly;
    std::string volumes;
    // If the volumes folder is unknown, the test stops there and only the fixed folders below can
    // make the volume unmountable.
    info.unmountable = platform::GetFolder(platform::Folder::kVolumes, volumes) && IsBelow(mount.mountPoint, volumes);
    for (const char* folder : kEjectableMountFolders) {
      info.unmountable = info.unmountable || IsBelow(mount.mountPoint, platform::Rooted(folder));
    }
    return info;
  }

  std::optional<bool> isReadOnly(const std::string& path) override { return platform::IsOnReadOnlyVolume(path); }

  std::optional<bool> hasCaseSensitiveNames(const std::string& path) override {
    bool sensitive = false;
    if (!platform::IsPathCaseSensitive(path, sensitive)) return std::nullopt;
    return sensitive;
  }

  std::optional<std::string> volumeRoot(const std::string& path) override {
    std::string volume;
    if (!util_getVolumePath(path, volume)) return std::nullopt;
    return volume;
  }

  std::optional<std::string> userHome() override {
    const std::optional<platform::ConsoleUser> user = platform::FolderUser();
    // An empty home counts as unreadable, so callers never get an empty path.
    if (!user || user->home.empty()) return std::nullopt;
    return user->home;
  }
};

std::atomic<VolumeInfo*> g_testInfo{nullptr};

}  // namespace

VolumeInfo& CurrentVolumeInfo() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static LinuxVolumeInfo linuxSource;
  VolumeInfo* test = g_testInfo.load();
  return test != nullptr ? *test : linuxSource;
}

void SetVolumeInfoForTesting(VolumeInfo* info) { g_testInfo.store(info); }

}  // namespace ui
