/*
 * Reads the mount table and answers questions about the volume behind a path. ReadMounts gets the
 * text from the kernel or a replacement source and ParseMountInfo turns it into entries.
 * MountForPath resolves a path and picks its mount, on which the case, removable and network
 * checks build. ListMountedVolumes joins the mounts in the volumes folder with the attached disk
 * images. The table is read anew at each request, so nothing is cached between calls.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/disk_image_tool.h"
#include "platform/file_bytes.h"
#include "platform/system_root.h"
#include "platform/volumes.h"
#include "platform/well_known_folders.h"

#ifndef FS_CASEFOLD_FL
// Lets the code build with kernel headers that do not define the flag.
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace platform {
namespace {

constexpr char kMountInfoPath[] = "/proc/self/mountinfo";

// statfs magic numbers of the case-insensitive file systems, for paths the mount table does not name.
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kNtfsMagic = 0x5346544e;
constexpr long kNtfs3Magic = 0x7366746e;

// Null selects the kernel's table. The pointer is borrowed, so a replacement must live until it is
// reset.
std::atomic<MountTableSource*> g_source{nullptr};

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  ReadFileBytes(path, text);
  return text;
}

std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte. "\040" gives 0 * 64 + 4 * 8 + 0
    // = 32, a space; a backslash without three such digits is kept as it is.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      // Together with the loop's own step this passes all four characters of the escape.
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Resolves the longest existing prefix of the path and keeps the rest as written.
std::string ResolveExisting(const std::string& path) {
  // Components move from head to tail until realpath succeeds. If "/data" links to "/srv/d" and
  // holds no "new", "/data/new/file" becomes head "/data" and tail "new/file", and the result is
  // "/srv/d/new/file".
  std::string head = path;
  std::string tail;
  while (true) {
    char resolved[PATH_MAX];
    if (realpath(head.c_str(), resolved) != nullptr) {
      std::string out = resolved;
      if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
      return out;
    }
    // Only errors that a shorter prefix may cure continue the loop; others, such as a denied
    // folder, give an empty result, which MountForPath reports as false.
    if (errno != ENOENT && errno != ENAMETOOLONG && errno != ENOTDIR) return std::string();
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool IsAtOrBelow(const std::string& path, const std::string& mountPoint) {
  if (mountPoint == "/") return true;
  // The character after the prefix must be a slash or the end: "/mnt/usb2" starts with "/mnt/usb"
  // but is not below it.
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

std::vector<Mount> ParseMountInfo(const std::string& text) {
  // id parent major:minor root mountpoint options [optional fields] - fstype source superoptions
  std::vector<Mount> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string field;
    while (fields >> field) parts.push_back(field);
    size_t dash = 0;
    // The number of optional fields varies, so the separator is searched for from index 6. In "36
    // 25 8:17 / /mnt/usb rw shared:1 - vfat /dev/sdb1 rw" it is at 7, the type at 8 and the source
    // at 9.
    for (size_t i = 6; i < parts.size(); ++i) {
      if (parts[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 2 >= parts.size()) continue;
    Mount mount;
    mount.device = parts[2];
    // Unescaped only after splitting, since a space restored earlier would cut the mount point in
    // two.
    mount.mountPoint = Unescape(parts[4]);
    mount.fsType = parts[dash + 1];
    mount.source = Unescape(parts[dash + 2]);
    mounts.push_back(mount);
  }
  return mounts;
}

void SetMountTableSourceForTesting(MountTableSource* source) { g_source.store(source); }

std::vector<Mount> ReadMounts() {
  MountTableSource* source = g_source.load();
  return ParseMountInfo(source ? source->ReadMountInfo() : ReadWholeFile(kMountInfoPath));
}

bool MountForPath(const std::string& path, Mount& mount) {
  if (path.empty() || path[0] != '/') return false;
  const std::string resolved = ResolveExisting(path);
  if (resolved.empty()) return false;
  const std::vector<Mount> mounts = ReadMounts();
  const Mount* best = nullptr;
  for (const Mount& candidate : mounts) {
    if (!IsAtOrBelow(resolved, candidate.mountPoint)) continue;
    // Later lines are mounted over earlier ones at the same point.
    if (best == nullptr || candidate.mountPoint.size() >= best->mountPoint.size()) best = &candidate;
  }
  if (best == nullptr) return false;
  // best points into the local list, so the entry is copied out.
  mount = *best;
  return true;
}

bool GetMountPointForPath(const std::string& path, std::string& mountPoint) {
  Mount mount;
  if (!MountForPath(path, mount)) return false;
  mountPoint = mount.mountPoint;
  return true;
}

bool IsCaseSensitiveFileSystemType(const std::string& fsType) {
  static const char* const kInsensitive[] = {"vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk", "fuse.exfat"};
  for (const char* type : kInsensitive) {
    if (fsType == type) return false;
  }
  return true;
}

bool IsNetworkFileSystemType(const std::string& fsType) {
  static const char* const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"};
  for (const char* type : kNetwork) {
    if (fsType == type) return true;
  }
  return false;
}

bool IsPathCaseSensitive(const std::string& path, bool& caseSensitive) {
  struct statfs status{};
  // Rejects missing paths first, because MountForPath also answers for paths that do not exist
  // yet.
  if (path.empty() || statfs(path.c_str(), &status) != 0) return false;
  bool sensitive = true;
  Mount mount;
  if (MountForPath(path, mount)) {
    sensitive = IsCaseSensitiveFileSystemType(mount.fsType);
  } else {
    const long magic = static_cast<long>(status.f_type);
    sensitive = !(magic == kMsdosMagic || magic == kExfatMagic || magic == kNtfsMagic || magic == kNtfs3Magic);
  }
  // A case-sensitive file system can still hold case-folded folders, so the path's own flag is
  // asked as well. It can only turn the answer to insensitive; if the open or the ioctl fails, the
  // answer from the type stands.
  if (sensitive) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      int flags = 0;
      if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0) sensitive = false;
      close(fd);
    }
  }
  caseSensitive = sensitive;
  return true;
}

bool IsRemovableVolume(const std::string& path) {
  Mount mount;
  if (!MountForPath(path, mount) || mount.device.empty()) return false;
  const std::string device = Rooted("/sys/dev/block/" + mount.device);
  // A partition has no flag of its own; its disk (the parent in sysfs) has.
  for (const std::string& candidate : {device + "/removable", device + "/../removable"}) {
    std::ifstream file(candidate);
    int value = 0;
    // The first file that yields a number decides; one that is missing passes the question on to
    // the next candidate.
    if (file >> value) return value == 1;
  }
  return false;
}

bool IsNetworkVolume(const std::string& path) {
  Mount mount;
  return MountForPath(path, mount) && IsNetworkFileSystemType(mount.fsType);
}

std::vector<MountedVolume> ListMountedVolumes() {
  std::vector<MountedVolume> volumes;
  std::string folder;
  if (GetFolder(Folder::kVolumes, folder)) {
    // The trailing slash leaves out the volumes folder itself and siblings whose names merely
    // begin the same.
    const std::string prefix = folder + "/";
    for (const Mount& mount : ReadMounts()) {
      if (mount.mountPoint.compare(0, prefix.size(), prefix) != 0) continue;
      volumes.push_back({mount.mountPoint, IsRemovableVolume(mount.mountPoint)});
    }
  }
  // Without an image list the mounts found so far are still returned.
  if (std::optional<std::vector<AttachedDiskImage>> images = ListAttachedDiskImages()) {
    for (const AttachedDiskImage& image : *images) {
      for (const AttachedDiskImage::Entity& entity : image.entities) {
        if (entity.mountPoint.empty()) continue;
        bool listed = false;
        // The loop goes on after a match because stacked mounts can list the same path twice, and
        // both entries need the marks.
        for (MountedVolume& volume : volumes) {
          if (volume.path == entity.mountPoint) {
            volume.removable = true;
            volume.attachedImage = true;
            listed = true;
          }
        }
        // Later entities are compared with this entry too, so a repeated mount point is not added
        // again.
        if (!listed) volumes.push_back({entity.mountPoint, true, true});
      }
    }
  }
  return volumes;
}

}  // namespace platform
