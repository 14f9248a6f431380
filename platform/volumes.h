// Mounted volumes: the volumes in the volumes folder (mounts and attached disk images), the mount that holds a path (from /proc/self/mountinfo), its file-system type, whether names
// on it are case-sensitive, and whether it is removable or a network volume.
//
// Case handling: the answer is truthful per file system (vfat, exFAT and NTFS, and case-folded folders, are
// case-insensitive). The product's expected case handling is kProductExpectsCaseSensitiveNames; the checks that
// refuse unsuitable volumes compare against it.
//
// Thread rules: any thread. The mount-table source is replaced (tests) before other threads use it; the
// replacement is not owned.
#pragma once

#include <string>
#include <vector>

namespace platform {

// macOS products expect case-insensitive names; on Linux the product expects case-sensitive ones.
inline constexpr bool kProductExpectsCaseSensitiveNames = true;

struct Mount {
  std::string mountPoint;  // unescaped
  std::string fsType;      // "ext4", "vfat", "fuse.sshfs", ...
  std::string source;      // "/dev/sdb1", "server:/export", ...
  std::string device;      // "major:minor"
};

// Parses mountinfo text (octal escapes such as \040 undone); malformed lines are skipped.
std::vector<Mount> ParseMountInfo(const std::string& text);

class MountTableSource {
 public:
  virtual ~MountTableSource() = default;
  virtual std::string ReadMountInfo() = 0;
};
// nullptr restores /proc/self/mountinfo.
void SetMountTableSourceForTesting(MountTableSource* source);

// Every mount of the table, in mount order.
std::vector<Mount> ReadMounts();

// The mount that holds the path: the path is resolved (links, "..") as far as it exists and the deepest mount
// point at or above it wins. False for an empty or relative path or when the table cannot be read.
bool MountForPath(const std::string& path, Mount& mount);
bool GetMountPointForPath(const std::string& path, std::string& mountPoint);

bool IsCaseSensitiveFileSystemType(const std::string& fsType);
bool IsNetworkFileSystemType(const std::string& fsType);

// Whether names in the existing folder (or file) at `path` are case-sensitive; false when the path cannot be
// queried.
bool IsPathCaseSensitive(const std::string& path, bool& caseSensitive);

// From /sys/dev/block/<major:minor>/removable (under the system root); false when unknown.
bool IsRemovableVolume(const std::string& path);
bool IsNetworkVolume(const std::string& path);

// A volume the user sees: a mount in the volumes folder, or an image the disk-image tool attached wherever it was
// asked to.
struct MountedVolume {
  std::string path;
  bool removable = false;
  bool attachedImage = false;  // the mount point of an image the disk-image tool records as attached
};

// The mounted volumes: the mounts below the volumes folder (removable as /sys says), in mount order, then the
// mount points of the disk-image tool's attached images not listed yet, wherever they lie; attached images count as
// removable.
std::vector<MountedVolume> ListMountedVolumes();

}  // namespace platform
