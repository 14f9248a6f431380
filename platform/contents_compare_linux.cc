/*
 * Compares two paths by recursing in step over both trees and stopping at the first difference.
 * EntriesEqual decides by identity and type, then hands regular files to FilesEqual and folders to
 * FoldersEqual, which calls EntriesEqual again for each shared name with the depth raised by one.
 * An entry that cannot be read makes the answer false, so false means "not shown to be equal"
 * rather than "known to differ".
 */
#include "platform/contents_compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr size_t kChunkSize = 64 * 1024;

// An entry of a folder: its parent's descriptor and its name ("." of the descriptor for the top).
struct Entry {
  int parent;
  std::string name;
};

bool StatEntry(const Entry& entry, struct stat& status) {
  return fstatat(entry.parent, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// readlinkat cuts a long target without an error, so a result that fills the buffer may be
// incomplete. A target of exactly 256 bytes is therefore read again with 512.
bool ReadLinkAt(const Entry& entry, std::string& target) {
  std::vector<char> buffer(256);
  while (true) {
    ssize_t n = readlinkat(entry.parent, entry.name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Reads exactly `size` bytes. End of file before that is a failure, which is how a file that
// shrank after its fstat ends up unequal.
bool ReadFully(int fd, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FilesEqual(const Entry& a, const Entry& b, off_t size) {
  UniqueFd fa(openat(a.parent, a.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  UniqueFd fb(openat(b.parent, b.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fa.get() < 0 || fb.get() < 0) return false;
  struct stat sa {}, sb {};
  // The opened files must still be regular files of the size compared.
  if (fstat(fa.get(), &sa) != 0 || fstat(fb.get(), &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) ||
      sa.st_size != size || sb.st_size != size) {
    return false;
  }
  std::vector<char> ba(kChunkSize), bb(kChunkSize);
  off_t left = size;
  while (left > 0) {
    // The last chunk is cut to what is left: 150000 bytes are read as 65536, 65536 and 18928. Only
    // the first `size` bytes are compared.
    const size_t n = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(kChunkSize)));
    if (!ReadFully(fa.get(), ba.data(), n) || !ReadFully(fb.get(), bb.data(), n)) return false;
    if (!std::equal(ba.begin(), ba.begin() + static_cast<long>(n), bb.begin())) return false;
    left -= static_cast<off_t>(n);
  }
  return true;
}

bool ListFolder(int fd, std::vector<std::string>& names) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // stays open for the openat calls below it. The duplicate shares the read position, hence the
  // rewinddir.
  int copy = dup(fd);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return false;
  }
  rewinddir(dir);
  while (dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // Folders return names in no fixed order; sorting lets FoldersEqual compare the two lists
  // directly.
  std::sort(names.begin(), names.end());
  return true;
}

bool EntriesEqual(const Entry& a, const Entry& b, int depth, const ContentsCompareLimits& limits);

bool FoldersEqual(const Entry& a, const Entry& b, int depth, const ContentsCompareLimits& limits) {
  // The top folder has depth 0, so with maxDepth 1 its files are compared but any pair of distinct
  // subfolders makes the trees unequal. The limit also bounds open descriptors, as each level
  // keeps two while it recurses.
  if (depth >= limits.maxDepth) return false;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fa(openat(a.parent, a.name.c_str(), flags));
  UniqueFd fb(openat(b.parent, b.name.c_str(), flags));
  if (fa.get() < 0 || fb.get() < 0) return false;
  std::vector<std::string> na, nb;
  if (!ListFolder(fa.get(), na) || !ListFolder(fb.get(), nb) || na != nb) return false;
  for (const std::string& name : na) {
    if (!EntriesEqual(Entry{fa.get(), name}, Entry{fb.get(), name}, depth + 1, limits)) return false;
  }
  return true;
}

bool EntriesEqual(const Entry& a, const Entry& b, int depth, const ContentsCompareLimits& limits) {
  struct stat sa {}, sb {};
  if (!StatEntry(a, sa) || !StatEntry(b, sb)) return false;
  // Comes before the type checks because it is the only way two devices, FIFOs or sockets can be
  // equal. It also spares reading a file against its own hard link.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return false;
  if (S_ISREG(sa.st_mode)) return sa.st_size == sb.st_size && FilesEqual(a, b, sa.st_size);
  if (S_ISLNK(sa.st_mode)) {
    std::string ta, tb;
    return ReadLinkAt(a, ta) && ReadLinkAt(b, tb) && ta == tb;
  }
  if (S_ISDIR(sa.st_mode)) return FoldersEqual(a, b, depth, limits);
  return false;
}

}  // namespace

bool ContentsEqualAtPaths(const std::string& first, const std::string& second, const ContentsCompareLimits& limits) {
  if (first.empty() || second.empty()) return false;
  return EntriesEqual(Entry{AT_FDCWD, first}, Entry{AT_FDCWD, second}, 0, limits);
}

}  // namespace platform
