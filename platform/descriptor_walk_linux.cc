/*
 * Works on folder trees by keeping each folder's descriptor open while recursion handles the names
 * below it. ListNames gives the recursion a complete list before anything in the folder is
 * altered. Functions that take a path, such as RemoveTree and MakeFolders, first turn it into a
 * descriptor and then hand over to the descriptor-based ones. A copy runs through CopyEntry, which
 * passes one CopyBudget down by reference so that its bounds cover the whole tree. Copying and
 * removing stop at the first entry that fails, while FindFilesBelow passes over folders it cannot
 * open or list.
 */
#include "platform/descriptor_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/user_identity.h"

namespace platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kCopyChunk = 1 << 20;

// Builds the message from errno and then puts errno back, since the string work may change it and
// callers are promised the failing step's value. Its result is always false, so a caller can
// return it directly. errno must be set before the call.
bool Fail(std::string* error, const std::string& what, const std::string& name) {
  const int saved = errno;
  if (error) *error = what + " " + name + ": " + std::strerror(saved);
  errno = saved;
  return false;
}

// Guards the functions that take a single name: a "/" or ".." would let the kernel resolve the
// name to somewhere outside the folder given.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Splits at "/" and drops empty and "." parts, so "/b//./c/" gives "b" and "c"; a leading slash
// does not make the path absolute. A ".." clears `ok`, and the caller must then refuse the whole
// path, because the returned parts simply lack it.
std::vector<std::string> Components(const std::string& relative, bool& ok) {
  std::vector<std::string> parts;
  ok = true;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (part == "..") ok = false;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The names in a folder (without "." and ".."), read from a duplicate of its descriptor.
bool ListNames(int dirFd, std::vector<std::string>& names) {
  // closedir will close this duplicate and leave the caller's descriptor open. Both share one read
  // position, so without the rewinddir a folder that was listed before would appear empty.
  int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(copy), closedir);
  if (!dir) {
    close(copy);
    return false;
  }
  rewinddir(dir.get());
  errno = 0;
  while (dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each name because storing the name may have set it.
    errno = 0;
  }
  return errno == 0;
}

// Best effort: an attribute that cannot be read or set is left out and the copy goes on. The names
// come as one block, each ended by a zero byte, so "user.a" and "user.b" start at offsets 0 and 7
// of 14 bytes.
void CopyAttributes(int from, int to, const TreeCopyOptions& options) {
  ssize_t size = flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<size_t>(size));
  size = flistxattr(from, names.data(), names.size());
  if (size <= 0) return;
  for (const char* name = names.data(); name < names.data() + size; name += std::strlen(name) + 1) {
    if (options.copyAttribute && !options.copyAttribute(name)) continue;
    ssize_t length = fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    // The extra byte keeps the buffer from being empty: for size 0 fgetxattr only reports the
    // length and reads nothing.
    std::vector<char> value(static_cast<size_t>(length) + 1);
    length = fgetxattr(from, name, value.data(), value.size());
    if (length < 0) continue;
    // A file system that takes no such attribute simply does not get it.
    fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0);
  }
}

// Drops the file type and the set-id bits but keeps the sticky bit: 04755 becomes 0755 and 01777
// stays 01777.
constexpr mode_t CopiedMode(mode_t mode) { return mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID); }

// The mode is set after the owner because a change of owner may itself clear mode bits. Failures
// here are not reported; the data already copied stands.
void CopyOwnerModeTimes(int to, const struct stat& status, const TreeCopyOptions& options) {
  if (options.keepOwners && fchown(to, status.st_uid, status.st_gid) != 0) {
    // Owners are kept where the process may; the copy itself stands.
  }
  fchmod(to, CopiedMode(status.st_mode) & options.permissionMask);
  if (!options.keepTimes) return;
  const timespec times[2] = {status.st_atim, status.st_mtim};
  futimens(to, times);
}

// Clears the way for a merge: an existing non-folder at dstName goes.
bool ReplaceExisting(int dstDir, const std::string& dstName, std::string* error) {
  struct stat existing{};
  // Nothing at the name is the usual case and means there is nothing to clear. Another fstatat
  // failure is let through too, and the creation that follows reports it. A folder is never
  // replaced by a file or link.
  if (fstatat(dstDir, dstName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return Fail(error, "cannot replace folder", dstName);
  }
  if (unlinkat(dstDir, dstName.c_str(), 0) != 0) return Fail(error, "cannot replace", dstName);
  return true;
}

// One copy's state: what it has used of its bounds, and the identity it reads the source with.
struct CopyBudget {
  // Counted only while maxEntries is set, since CountEntry tests the limit before it increments.
  size_t entries = 0;
  uint64_t bytes = 0;
  std::optional<FileSystemIdentity> reader;
};

// With maxEntries 3 the third entry still passes and the fourth fails. CopyEntry calls this for
// files and folders only, so links do not use up the bound.
bool CountEntry(const TreeCopyOptions& options, CopyBudget& budget, const std::string& name, std::string* error) {
  if (options.maxEntries != 0 && ++budget.entries > options.maxEntries) {
    errno = EFBIG;
    return Fail(error, "too many entries at", name);
  }
  return true;
}

bool CopyData(int in, int out, const std::string& name, const TreeCopyOptions& options, CopyBudget& budget,
              std::string* error) {
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  while (true) {
    ssize_t n = read(in, buffer.get(), kCopyChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(error, "cannot read", name);
    if (n == 0) return true;
    // Bytes are counted as read, not taken from the file's size, and checked before they are
    // written. With maxBytes 1500000 and a file of 2000000, the first 1048576 bytes are written,
    // and the second read brings the count over the bound and fails.
    budget.bytes += static_cast<uint64_t>(n);
    if (options.maxBytes != 0 && budget.bytes > options.maxBytes) {
      errno = EFBIG;
      return Fail(error, "too many bytes at", name);
    }
    // write may take only part of the buffer, so it is repeated from where it stopped.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(error, "cannot write", name);
      done += w;
    }
  }
}

// The source side of a copy: looked at and opened with the reader's identity when one is given.
bool StatSource(int srcDir, const std::string& srcName, struct stat& status, const CopyBudget& budget) {
  // The guard lives until the function returns, so only this lookup runs with the reader's
  // identity. A null pointer stands for a copy without readAs.
  UserIdentityGuard reader(budget.reader ? &*budget.reader : nullptr);
  if (!reader.ok()) {
    errno = EPERM;
    return false;
  }
  return fstatat(srcDir, srcName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The right to read is checked when the entry is opened; the later reads and listings go through
// this descriptor and need no switch of identity.
UniqueFd OpenSource(int srcDir, const std::string& srcName, int flags, const CopyBudget& budget) {
  UserIdentityGuard reader(budget.reader ? &*budget.reader : nullptr);
  if (!reader.ok()) {
    errno = EPERM;
    return UniqueFd();
  }
  return UniqueFd(openat(srcDir, srcName.c_str(), flags));
}

// Copies one entry and, for a folder, calls itself for each name in it with the two opened folders
// as the new parents. `options` and `budget` are the same objects at every level. The type comes
// from a stat made before the open, so each branch must make sure that what it opens still is of
// that type.
bool CopyEntry(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
               const TreeCopyOptions& options, CopyBudget& budget, std::string* error) {
  struct stat status{};
  if (!StatSource(srcDir, srcName, status, budget)) return Fail(error, "cannot read", srcName);
  if (options.plainOnly && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    errno = S_ISLNK(status.st_mode) ? ELOOP : EINVAL;
    return Fail(error, "neither a file nor a folder:", srcName);
  }
  if ((S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) && !CountEntry(options, budget, srcName, error)) {
    return false;
  }
  if (S_ISLNK(status.st_mode)) {
    // Some links, such as those in /proc, report size 0, so 4095 is assumed for them. The one
    // extra byte is withheld from readlinkat because it writes no terminator and symlinkat needs
    // one.
    std::vector<char> target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 4095) + 1);
    ssize_t n = -1;
    {
      // The inner block ends the reader's identity before the new link is made, which must happen
      // with the thread's own.
      UserIdentityGuard reader(budget.reader ? &*budget.reader : nullptr);
      if (reader.ok()) n = readlinkat(srcDir, srcName.c_str(), target.data(), target.size() - 1);
    }
    if (n < 0) return Fail(error, "cannot read link", srcName);
    target[static_cast<size_t>(n)] = '\0';
    if (options.merge && !ReplaceExisting(dstDir, dstName, error)) return false;
    if (symlinkat(target.data(), dstDir, dstName.c_str()) != 0) return Fail(error, "cannot create link", dstName);
    if (options.keepOwners) fchownat(dstDir, dstName.c_str(), status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW);
    const timespec times[2] = {status.st_atim, status.st_mtim};
    utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
  }
  if (S_ISREG(status.st_mode)) {
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the name since the
    // stat; the fstat below then refuses it.
    UniqueFd in = OpenSource(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, budget);
    if (!in.valid()) return Fail(error, "cannot open", srcName);
    struct stat opened{};
    if (fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      errno = EINVAL;
      return Fail(error, "not a regular file", srcName);
    }
    // Done only once the source is open and known to be a regular file, so an unreadable source
    // does not cost the existing destination. O_EXCL below needs the name to be free.
    if (options.merge && !ReplaceExisting(dstDir, dstName, error)) return false;
    // Created as 0600 so that no other user can open the file before its final mode is known;
    // CopyOwnerModeTimes sets that at the end.
    UniqueFd out(openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return Fail(error, "cannot create", dstName);
    if (!CopyData(in.get(), out.get(), srcName, options, budget, error)) return false;
    // Attributes go on before the mode: user attributes need write permission on the file, which a
    // read-only original's mode would take away.
    CopyAttributes(in.get(), out.get(), options);
    CopyOwnerModeTimes(out.get(), opened, options);
    return true;
  }
  if (S_ISDIR(status.st_mode)) {
    UniqueFd in = OpenSource(srcDir, srcName, kFolderFlags, budget);
    if (!in.valid()) return Fail(error, "cannot open folder", srcName);
    // The folder starts with 0700 so that it can be filled even when the original is read-only.
    // With merge an existing name is accepted here, but the open below takes only a real folder,
    // so a file or link at that name fails the copy.
    if (mkdirat(dstDir, dstName.c_str(), 0700) != 0 && !(options.merge && errno == EEXIST)) {
      return Fail(error, "cannot create folder", dstName);
    }
    UniqueFd out(openat(dstDir, dstName.c_str(), kFolderFlags));
    if (!out.valid()) return Fail(error, "cannot open folder", dstName);
    std::vector<std::string> names;
    if (!ListNames(in.get(), names)) return Fail(error, "cannot list", srcName);
    for (const std::string& name : names) {
      if (!CopyEntry(in.get(), name, out.get(), name, options, budget, error)) return false;
    }
    // Mode and times are applied after the entries, because a read-only mode would stop the
    // filling and each entry made would change the modification time. When merging, an existing
    // folder takes on the source's mode, times and attributes too.
    struct stat opened{};
    if (fstat(in.get(), &opened) == 0) {
      CopyAttributes(in.get(), out.get(), options);
      CopyOwnerModeTimes(out.get(), opened, options);
    }
    return true;
  }
  return true;  // devices, FIFOs and sockets are not copied
}

// FindFilesBelow's walk of one folder.
void FindFilesAt(int dirFd, const std::string& prefix, const std::string& suffix, std::vector<std::string>& found) {
  std::vector<std::string> names;
  if (!ListNames(dirFd, names)) return;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat info {};
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      // The length test comes first because the subtraction would wrap for a name shorter than the
      // suffix. For "a.txt" and ".txt" the comparison starts at 5 - 4 = 1. An empty suffix matches
      // every regular file.
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(prefix + "/" + name);
      }
    } else if (S_ISDIR(info.st_mode)) {
      UniqueFd below(openat(dirFd, name.c_str(), kFolderFlags));
      if (below.valid()) FindFilesAt(below.get(), prefix + "/" + name, suffix, found);
    }
  }
}

}  // namespace

UniqueFd OpenFolder(const std::string& path, bool followLink) {
  return UniqueFd(open(path.c_str(), followLink ? (kFolderFlags & ~O_NOFOLLOW) : kFolderFlags));
}

UniqueFd OpenFolderAt(int dirFd, const std::string& relative) {
  bool ok = true;
  const std::vector<std::string> parts = Components(relative, ok);
  if (!ok) {
    errno = EINVAL;
    return UniqueFd();
  }
  // Starting from a duplicate lets the loop replace `current` at each step without closing the
  // caller's descriptor. For an empty `relative` the duplicate itself is the answer.
  UniqueFd current(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  for (const std::string& part : parts) {
    if (!current.valid()) break;
    current = UniqueFd(openat(current.get(), part.c_str(), kFolderFlags));
  }
  return current;
}

// Makes and opens one component at a time, each relative to the folder just opened. Folders
// already made stay when a later step fails or `onMade` refuses.
UniqueFd MakeFoldersBelow(int dirFd, const std::string& relative, mode_t mode,
                          const std::function<bool(int)>& onMade) {
  bool ok = true;
  const std::vector<std::string> parts = Components(relative, ok);
  if (!ok) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd current(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  for (const std::string& part : parts) {
    if (!current.valid()) break;
    // Making first and accepting EEXIST needs no separate check for existence, and it copes with
    // another process making the same folder at that moment. `made` is true only for this call's
    // own folders, so `onMade` is not run on one that was there before.
    bool made = mkdirat(current.get(), part.c_str(), mode) == 0;
    if (!made && errno != EEXIST) return UniqueFd();
    UniqueFd next(openat(current.get(), part.c_str(), kFolderFlags));
    if (!next.valid() && errno == ELOOP) errno = ENOTDIR;
    if (next.valid() && made && onMade && !onMade(next.get())) return UniqueFd();
    current = std::move(next);
  }
  return current;
}

UniqueFd MakeFoldersAt(int dirFd, const std::string& relative, mode_t mode) {
  return MakeFoldersBelow(dirFd, relative, mode, nullptr);
}

UniqueFd MakeFoldersAt(int dirFd, const std::string& relative, mode_t mode,
                       const std::function<bool(int folderFd)>& onMade) {
  return MakeFoldersBelow(dirFd, relative, mode, onMade);
}

UniqueFd MakeFolders(const std::string& path, mode_t mode, const std::function<bool(int folderFd)>& onMade) {
  if (path.empty()) {
    errno = ENOENT;
    return UniqueFd();
  }
  std::string prefix = path;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // `prefix` is shortened in the loop below, while `whole` keeps the full path so that the missing
  // rest can be cut from it.
  const std::string whole = prefix;
  // The longest prefix that exists as a folder.
  while (true) {
    // For "/a/b/c" with only "/a" present, the opens of "/a/b/c" and "/a/b" fail with ENOENT, "/a"
    // opens, and "/b/c" is made below it. Links are followed here, as this part exists already.
    UniqueFd existing(open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (existing.valid()) {
      if (prefix == whole) return existing;
      return MakeFoldersBelow(existing.get(), whole.substr(prefix.size()), mode, onMade);
    }
    // Only a missing name leads one level up. Other errors, such as a file in the way or a refused
    // search, would not be cured by making folders.
    if (errno != ENOENT) return UniqueFd();
    const size_t slash = prefix.find_last_of('/');
    // A relative path with no existing component ends here and is made below the current folder.
    if (slash == std::string::npos) {
      UniqueFd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!cwd.valid()) return cwd;
      return MakeFoldersBelow(cwd.get(), whole, mode, onMade);
    }
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
  }
}

UniqueFd MakeFolders(const std::string& path, mode_t mode, bool* created) {
  if (created) *created = false;
  // The lambda converts to std::function and not to bool*, so this calls the other overload. Its
  // answer is always true, so it only records and never stops the making.
  return MakeFolders(path, mode, [created](int) {
    if (created) *created = true;
    return true;
  });
}

// Trailing slashes are dropped first: "/a/b/c/" gives "/a/b" and "c", "/c" gives "/" and "c", and
// a bare "c" gives the current folder. `name` is written even when the call fails.
UniqueFd OpenParentFolder(const std::string& path, std::string& name) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.find_last_of('/');
  name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (!IsPlainName(name)) {
    errno = EINVAL;
    return UniqueFd();
  }
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  return OpenFolder(parent, true);
}

bool RemoveOpenedFile(const std::string& path, int fd) {
  std::string name;
  const UniqueFd parent = OpenParentFolder(path, name);
  if (!parent.valid()) return false;
  struct stat opened {};
  struct stat atName {};
  if (fstat(fd, &opened) != 0 || fstatat(parent.get(), name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The comparison is meaningful because `fd` is still open: an inode in use is not given to
  // another file, so equal device and inode numbers mean the same file.
  if (opened.st_dev != atName.st_dev || opened.st_ino != atName.st_ino) {
    errno = EEXIST;
    return false;
  }
  return unlinkat(parent.get(), name.c_str(), 0) == 0;
}

// Works from a list read in advance, so the removals do not disturb the reading. It calls
// RemoveTreeAt for each name, which calls back here for folders.
bool RemoveContentsAt(int dirFd, std::string* error) {
  std::vector<std::string> names;
  if (!ListNames(dirFd, names)) return Fail(error, "cannot list", "folder");
  for (const std::string& name : names) {
    if (!RemoveTreeAt(dirFd, name, error)) return false;
  }
  return true;
}

bool RemoveNameAt(int dirFd, const std::string& name) { return unlinkat(dirFd, name.c_str(), 0) == 0; }

bool RemoveEmptyFolderAt(int dirFd, const std::string& name) {
  return unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool RemoveTreeAt(int dirFd, const std::string& name, std::string* error) {
  if (!IsPlainName(name)) {
    errno = EINVAL;
    return Fail(error, "cannot remove", name);
  }
  // Trying unlink first handles files and links without a stat, and a link is removed rather than
  // its target. Linux answers EISDIR for a folder, which leads on to the folder branch.
  if (unlinkat(dirFd, name.c_str(), 0) == 0) return true;
  if (errno != EISDIR) {
    if (errno == ENOENT) return Fail(error, "cannot remove", name);
    // EPERM is what unlink answers for a folder on some file systems: try it as a folder below.
    if (errno != EPERM) return Fail(error, "cannot remove", name);
  }
  UniqueFd folder(openat(dirFd, name.c_str(), kFolderFlags));
  if (!folder.valid()) return Fail(error, "cannot open folder", name);
  // A folder of our own that we may not write (a copy of a read-only volume) is made writable to be emptied.
  struct stat status {};
  if (fstat(folder.get(), &status) == 0 && status.st_uid == geteuid() && (status.st_mode & S_IWUSR) == 0) {
    // A folder with mode 0555 becomes 0755, which is enough to remove its entries. A failure is
    // not reported here; it shows when the entries cannot be removed.
    fchmod(folder.get(), (status.st_mode & 07777) | S_IRWXU);
  }
  if (!RemoveContentsAt(folder.get(), error)) return false;
  if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return Fail(error, "cannot remove folder", name);
  return true;
}

bool RemovePrivateFolderAt(int dirFd, const std::string& name, const std::vector<std::string>& entries,
                           std::string* error) {
  if (!IsPlainName(name)) {
    errno = EINVAL;
    return Fail(error, "cannot remove", name);
  }
  UniqueFd folder(openat(dirFd, name.c_str(), kFolderFlags));
  if (!folder.valid()) {
    if (errno == ELOOP) errno = ENOTDIR;
    return Fail(error, "cannot open folder", name);
  }
  struct stat status {};
  if (fstat(folder.get(), &status) != 0) return Fail(error, "cannot inspect", name);
  // Tested on the opened folder, so the answer concerns the same folder that is emptied below. The
  // owner must be the effective user: a root process does not accept a user's folder here.
  if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    return Fail(error, "not a private folder:", name);
  }
  std::vector<std::string> names;
  if (!ListNames(folder.get(), names)) return Fail(error, "cannot list", name);
  std::vector<std::string> expected = entries;
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  // Both lists are sorted so that order does not matter, but the match is exact: a missing,
  // additional or repeated name in `entries` refuses the removal. An expected entry that is a
  // folder goes with everything in it.
  if (names != expected) {
    errno = ENOTEMPTY;
    return Fail(error, "holds other entries:", name);
  }
  if (!RemoveContentsAt(folder.get(), error)) return false;
  // Removes only an empty folder, so an entry added since the contents were removed makes this
  // step fail instead of being lost.
  if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return Fail(error, "cannot remove folder", name);
  return true;
}

bool RemoveFileWithItsPrivateFolder(const std::string& path, std::string* error) {
  const size_t slash = path.rfind('/');
  // The path needs a file name and a folder that is not the root: "f", "/f" and "/x/d/" are
  // refused. "/x/d/f" opens "/x" and removes "d" only if "f" is its sole entry.
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
    errno = EINVAL;
    return Fail(error, "no file in a folder:", path);
  }
  std::string name;
  UniqueFd parent = OpenParentFolder(path.substr(0, slash), name);
  if (!parent.valid()) return Fail(error, "cannot open the folder of", path);
  return RemovePrivateFolderAt(parent.get(), name, {path.substr(slash + 1)}, error);
}

bool RemoveTree(const std::string& path, std::string* error) {
  std::string name;
  UniqueFd parent = OpenParentFolder(path, name);
  if (!parent.valid()) return Fail(error, "cannot open the folder of", path);
  return RemoveTreeAt(parent.get(), name, error);
}

bool ChangeTreeModeAt(int dirFd, const std::string& name, const std::function<mode_t(mode_t)>& modeFor,
                      std::string* error) {
  struct stat status{};
  if (fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return Fail(error, "cannot read", name);
  if (S_ISLNK(status.st_mode)) return true;
  if (!S_ISDIR(status.st_mode)) {
    // Refuses a link that took the entry's place since the fstatat.
    if (fchmodat(dirFd, name.c_str(), modeFor(status.st_mode) & 07777, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != EOPNOTSUPP) {
      return Fail(error, "cannot change the mode of", name);
    }
    return true;
  }
  UniqueFd folder(openat(dirFd, name.c_str(), kFolderFlags));
  if (!folder.valid()) return Fail(error, "cannot open folder", name);
  if (fstat(folder.get(), &status) != 0) return Fail(error, "cannot read", name);
  // Worked out from the mode before the widening below; otherwise `modeFor` would see owner rights
  // the folder did not have. For 0555 it is given 0555 with the type bits, while the folder is
  // 0755 during the walk.
  const mode_t mode = modeFor(status.st_mode) & 07777;
  // Entries are reached before a folder may lose its own write or search right.
  fchmod(folder.get(), (status.st_mode & 07777) | S_IRWXU);
  std::vector<std::string> names;
  if (!ListNames(folder.get(), names)) return Fail(error, "cannot list", name);
  for (const std::string& entry : names) {
    if (!ChangeTreeModeAt(folder.get(), entry, modeFor, error)) return false;
  }
  // Comes last because the new mode may take away the rights needed to reach the entries.
  if (fchmod(folder.get(), mode) != 0) return Fail(error, "cannot change the mode of", name);
  return true;
}

// Tries each entry as a folder first; ENOTDIR or ELOOP shows that it is something else, which is
// then changed by name without following a link. A folder is changed before its entries, and its
// open descriptor still serves to list them afterwards.
bool ChangeTreeOwnerAt(int dirFd, const std::string& name, uid_t uid, gid_t gid, std::string* error) {
  UniqueFd folder(openat(dirFd, name.c_str(), kFolderFlags));
  if (!folder.valid()) {
    if (errno != ENOTDIR && errno != ELOOP) return Fail(error, "cannot open", name);
    if (fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return Fail(error, "cannot give away", name);
    return true;
  }
  if (fchown(folder.get(), uid, gid) != 0) return Fail(error, "cannot give away", name);
  std::vector<std::string> names;
  if (!ListNames(folder.get(), names)) return Fail(error, "cannot list", name);
  for (const std::string& entry : names) {
    if (!ChangeTreeOwnerAt(folder.get(), entry, uid, gid, error)) return false;
  }
  return true;
}

bool CopyTreeAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                const TreeCopyOptions& options, std::string* error) {
  if (!IsPlainName(srcName) || !IsPlainName(dstName)) {
    errno = EINVAL;
    return Fail(error, "cannot copy", srcName);
  }
  // Only the top name needs this check, which fails early before the source is read. Without
  // merge, the calls that create files, links and folders refuse an existing name themselves.
  if (!options.merge) {
    struct stat existing{};
    if (fstatat(dstDir, dstName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return Fail(error, "destination exists", dstName);
    }
  }
  // A new budget for each call, so bounds do not carry over from one copy to the next. The
  // reader's identity is worked out once here and used for every source entry.
  CopyBudget budget;
  if (options.readAs) budget.reader = FileSystemIdentityOf(*options.readAs);
  return CopyEntry(srcDir, srcName, dstDir, dstName, options, budget, error);
}

std::vector<std::string> FindFilesBelow(const std::string& path, const std::string& suffix) {
  std::vector<std::string> found;
  // A link at the last component of `path` is not followed, so such a path gives an empty list,
  // just as a missing folder does.
  UniqueFd top = OpenFolder(path);
  if (top.valid()) FindFilesAt(top.get(), path, suffix, found);
  return found;
}

}  // namespace platform
