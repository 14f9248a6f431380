// VolumeInfo: what the install-location check (ui/lmm_open_panel_delegate.h) asks about a folder and the volume
// that holds it, one question per step of the check, each answer nullopt when it cannot be read. The Linux source
// stands on platform/volumes.h and platform/path_attributes.h; tests install a fake (ui/fakes/volume_info_fake.h).
//
// Linux model of the answers:
//   attributes      stat of the path (links followed) and the immutable inode flag
//   statistics      the mount that holds the path: its source ("/dev/sdb1", "server:/export", "//srv/share")
//                   and file-system type, from the mount table
//   information     removable (the block device's removable flag), writable (not mounted read-only) and
//                   unmountable (its mount point lies in the volumes folder, or under <root>/run/media or
//                   <root>/mnt); fails with the mount table or statvfs
//   read-only       statvfs ST_RDONLY
//   case-sensitive  the volume's case handling, truthfully per file system
//   root            the mount point of the volume (util_getVolumePath)
//   home            the user's home from the user database
//
// Thread rules: any thread. The source is replaced (tests) before other threads use it; the replacement is not
// owned.
#pragma once

#include <optional>
#include <string>

namespace ui {

struct FolderAttributes {
  bool isDirectory = false;
  bool immutable = false;
};

struct FileSystemStatistics {
  std::string mountSource;
  std::string fileSystemType;
};

struct FileSystemInformation {
  bool removable = false;
  bool writable = true;
  bool unmountable = false;
};

class VolumeInfo {
 public:
  virtual ~VolumeInfo() = default;
  virtual std::optional<FolderAttributes> attributes(const std::string& path) = 0;
  virtual std::optional<FileSystemStatistics> statistics(const std::string& path) = 0;
  virtual std::optional<FileSystemInformation> information(const std::string& path) = 0;
  virtual std::optional<bool> isReadOnly(const std::string& path) = 0;
  virtual std::optional<bool> hasCaseSensitiveNames(const std::string& path) = 0;
  virtual std::optional<std::string> volumeRoot(const std::string& path) = 0;
  virtual std::optional<std::string> userHome() = 0;
};

// The source in use: the installed one, else the Linux source.
VolumeInfo& CurrentVolumeInfo();
// nullptr restores the Linux source.
void SetVolumeInfoForTesting(VolumeInfo* info);

}  // namespace ui
