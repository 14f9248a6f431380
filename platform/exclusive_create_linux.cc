/*
 * Makes files, FIFOs, folders and links only under names not yet taken, and opens root's own
 * folders and files after checking the folders on their way. The fresh-name functions that work in
 * an open folder draw names from RandomName and try again only when a name is taken.
 * OpenRootOnlyFolder and OpenRootOnlyFile share one walk from "/", which opens each folder
 * relative to the one just checked, so a path renamed meanwhile cannot change what was checked.
 * Failures are told through errno, so cleanup steps save it and put it back.
 */
#include "platform/exclusive_create.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/system_root.h"
#include "platform/user_identity.h"
#include "platform/well_known_folders.h"

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Bounds the retries when names are taken; after the last one the caller sees EEXIST.
constexpr int kCreateAttempts = 32;
constexpr const char* kRootOnlyFolder = "/run/quil";

// With `stickyAllowed`, a folder that group or others may write still passes if its sticky bit is
// set, since users cannot then rename or delete root's entries in it: root's /tmp with mode 1777
// passes on the way, but not as the last folder.
bool RootOwnedUnshared(const struct stat& status, bool stickyAllowed) {
  if (!S_ISDIR(status.st_mode) || status.st_uid != 0) return false;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return stickyAllowed && (status.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::string RandomName(size_t length) {
  std::vector<unsigned char> bytes(length);
  size_t filled = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from what is filled.
  while (filled < length) {
    ssize_t n = getrandom(bytes.data() + filled, length - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // no randomness: predictable names would be worse than stopping
    filled += static_cast<size_t>(n);
  }
  std::string name;
  // The array's size counts its closing NUL, so 1 is taken off and the index stays within 0 to 61:
  // byte 200 gives index 14, the letter O.
  for (unsigned char byte : bytes) name += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return name;
}

UniqueFd CreateFreshFileAt(int dirFd, const std::string& prefix, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string candidate = prefix + RandomName();
    // O_EXCL makes the check and the creation one step and also refuses a link at the name. Here
    // the umask does apply to `mode`, unlike in the FIFO and folder functions that set the mode
    // afterwards.
    UniqueFd fd(openat(dirFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) {
      name = candidate;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return UniqueFd();
}

bool CreateFifoExclusiveAt(int dirFd, const std::string& name, mode_t mode) {
  if (mkfifoat(dirFd, name.c_str(), mode) != 0) return false;
  // mkfifoat applies the umask: the mode is set on the FIFO just made, found again without following a link.
  if (fchmodat(dirFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    // A FIFO with the wrong mode is not left behind; unlinkat may change errno, so the cause is
    // kept across it.
    const int saved = errno;
    unlinkat(dirFd, name.c_str(), 0);
    errno = saved;
    return false;
  }
  return true;
}

// mkstemp writes the chosen name into the string's own buffer, which is how the caller gets the
// path.
UniqueFd CreateTemporaryFile(std::string& pathTemplate) { return UniqueFd(mkstemp(pathTemplate.data())); }

bool CreateFolderExclusive(const std::string& path, mode_t mode) { return mkdir(path.c_str(), mode) == 0; }

bool CreateLinkExclusive(const std::string& target, const std::string& path) {
  return symlink(target.c_str(), path.c_str()) == 0;
}

bool CreateFolderExclusiveAt(int dirFd, const std::string& name, mode_t mode) {
  if (mkdirat(dirFd, name.c_str(), mode) != 0) return false;
  // mkdirat applies the umask: the mode is set on the folder just made, opened without following a link.
  UniqueFd folder(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The mode is set through the descriptor, so it lands on the folder that was opened. On failure
  // the new folder is removed again and the first error reported.
  if (!folder.valid() || fchmod(folder.get(), mode) != 0) {
    const int saved = errno;
    unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    errno = saved;
    return false;
  }
  return true;
}

bool CreateFreshFifoAt(int dirFd, const std::string& prefix, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string candidate = prefix + RandomName();
    if (CreateFifoExclusiveAt(dirFd, candidate, mode)) {
      name = candidate;
      return true;
    }
    // CreateFifoExclusiveAt restores errno after its cleanup, so this test sees the real cause:
    // only a taken name is worth another try.
    if (errno != EEXIST) break;
  }
  return false;
}

std::string CreateFreshFolder(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

UniqueFd CreateFreshFolderAt(int dirFd, const std::string& prefix, std::string& name) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string candidate = prefix + RandomName();
    if (mkdirat(dirFd, candidate.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    // A folder that was made but cannot be opened is removed, and `name` is set only on success.
    UniqueFd fd(openat(dirFd, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      const int saved = errno;
      unlinkat(dirFd, candidate.c_str(), AT_REMOVEDIR);
      errno = saved;
      break;
    }
    name = candidate;
    return fd;
  }
  return UniqueFd();
}

std::string RootOnlyFolderPath(const std::string& subfolder) {
  std::string path = Rooted(kRootOnlyFolder);
  if (!subfolder.empty()) path += "/" + subfolder;
  return path;
}

bool IsRootOnlyFolder(int dirFd) {
  struct stat status{};
  return fstat(dirFd, &status) == 0 && RootOwnedUnshared(status, false);
}

namespace {

// Walks `path` from "/" without following a link, each folder owned by root and not writable by others (a sticky
// folder on the way is accepted, the last one must be unshared). Missing folders are made (0755) when `make` says so.
UniqueFd WalkRootOnlyFolders(const std::string& path, bool make) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t start = 1;
  while (current.valid()) {
    struct stat status{};
    if (fstat(current.get(), &status) != 0) return UniqueFd();
    // The path is used up, so `current` is the folder asked for. For "/run/quil", "/" and "/run"
    // are checked as folders on the way and "quil" as the last; for "/" alone the first pass is
    // already the last.
    const bool last = start >= path.size();
    if (!RootOwnedUnshared(status, !last)) {
      errno = EPERM;
      return UniqueFd();
    }
    if (last) return current;
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    // The same folder is then checked again, now by the strict rule if nothing follows: "/tmp/."
    // ends with /tmp as the last folder, where the sticky bit no longer helps.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    UniqueFd next(openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && make) {
      // EEXIST means another process made the folder in between. That is accepted because whatever
      // is opened next goes through the same owner and mode check on the next pass.
      if (mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
      next = UniqueFd(openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    // A failed open makes `current` invalid, which ends the loop and returns the invalid
    // descriptor.
    current = std::move(next);
  }
  return current;
}

}  // namespace

UniqueFd OpenRootOnlyFolder(const std::string& path) { return WalkRootOnlyFolders(path, true); }

UniqueFd OpenRootOnlyFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 >= path.size()) {
    errno = EINVAL;
    return UniqueFd();
  }
  const std::string name = path.substr(slash + 1);
  if (name == "." || name == "..") {
    errno = EINVAL;
    return UniqueFd();
  }
  // For a file directly below "/", the part before the slash is empty, so "/" is passed instead.
  // Missing folders are not made here.
  UniqueFd folder = WalkRootOnlyFolders(slash == 0 ? "/" : path.substr(0, slash), false);
  if (!folder.valid()) return UniqueFd();
  // Without O_NONBLOCK, opening a FIFO at this name would wait for a writer; with it the open
  // returns and the type check below refuses it.
  UniqueFd file(openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return UniqueFd();
  struct stat status{};
  if (fstat(file.get(), &status) != 0) return UniqueFd();
  // The checks use fstat on the open file, so the descriptor returned is the very file that
  // passed.
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    return UniqueFd();
  }
  return file;
}

bool IsRootOnlyFile(const std::string& path) { return OpenRootOnlyFile(path).valid(); }

std::string OwnFilesFolder() {
  if (!IsElevated()) {
    std::string temp;
    GetFolder(Folder::kTemp, temp);
    return temp;
  }
  const std::string folder = RootOnlyFolderPath();
  // The folder is opened only to make and check it; the descriptor closes at once and the caller
  // gets the path.
  return OpenRootOnlyFolder(folder).valid() ? folder : std::string();
}

}  // namespace platform
