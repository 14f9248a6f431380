/*
 * Ties processes and paths to the files behind them by working on open descriptors and comparing
 * device and inode numbers. The two functions that open programs fill a ProgramFile and move the
 * descriptor into it only after the last check, so an early return leaves ok() false with a
 * reason. IsRootOwnedAllTheWay walks a path one component at a time, holding each folder open
 * while it looks up the next name in it.
 */
#include "platform/program_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// The kernel appends this to the target of /proc/<pid>/exe once the file has been unlinked.
constexpr char kDeletedSuffix[] = " (deleted)";

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// "/usr//bin/./tool" gives usr, bin, tool. A ".." is kept, so that the caller can refuse it.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find('/', start);
    const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Root's, and writable by nobody else (a sticky folder lets others add names, never touch root's).
bool RootOnly(const struct stat& info, bool folder) {
  if (info.st_uid != 0) return false;
  // Mode 0755 passes for both kinds; 01777 passes for a folder only, and 0775 for neither.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return folder && (info.st_mode & S_ISVTX) != 0;
}

}  // namespace

UniqueFd OpenProcessHandle(pid_t pid) {
  if (pid <= 0) return UniqueFd();
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

bool ProcessEnded(int handle) {
  if (handle < 0) return true;
  pollfd watch{handle, POLLIN, 0};
  int rc;
  do {
    rc = poll(&watch, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // A pidfd turns readable when its process ends, and the zero timeout makes this a snapshot; a
  // poll that fails also counts as ended.
  return rc != 0;
}

ProgramFile OpenProcessExecutable(pid_t pid) {
  ProgramFile out;
  if (pid <= 0) {
    out.reason = "no process";
    return out;
  }
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // Opening through the proc link reaches the file being run, even if its path now names something
  // else.
  UniqueFd fd(open(link.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    out.reason = ErrnoText("opening the process's executable");
    return out;
  }
  std::vector<char> buffer(4096);
  const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink truncates silently and adds no terminator, so a length that fills the buffer is
  // refused as possibly cut short.
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) {
    out.reason = ErrnoText("reading the process's executable path");
    return out;
  }
  out.path.assign(buffer.data(), static_cast<size_t>(length));
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    out.reason = "the process's executable is not a regular file";
    return out;
  }
  // A file removed or replaced since it was started no longer lies at the path it names.
  if (out.path.size() >= sizeof kDeletedSuffix - 1 &&
      out.path.compare(out.path.size() - (sizeof kDeletedSuffix - 1), std::string::npos, kDeletedSuffix) == 0) {
    out.reason = "the process's executable was removed: " + out.path;
    return out;
  }
  // Compares the running file with what the path names now, which catches a replacement that the
  // suffix test does not show.
  if (!StillNamedBy(fd.get(), out.path)) {
    out.reason = "the process's executable is not the file at " + out.path;
    return out;
  }
  out.fd = std::move(fd);
  return out;
}

ProgramFile OpenProgramFile(const std::string& path) {
  ProgramFile out;
  out.path = path;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // With O_NOFOLLOW, ELOOP is the error for a link at the last component.
    out.reason = ErrnoText(errno == ELOOP ? "a link at the program's path" : "opening the program");
    return out;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    out.reason = "not a regular file: " + path;
    return out;
  }
  // One execute bit of any class is enough; whether this process may run the file is left to exec.
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    out.reason = "not executable: " + path;
    return out;
  }
  out.fd = std::move(fd);
  return out;
}

bool StillNamedBy(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fd >= 0 && fstat(fd, &opened) == 0 && fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(opened, named);
}

bool IsRootOwnedAllTheWay(const std::string& path, std::string* reason) {
  auto refuse = [&](const std::string& why) {
    if (reason != nullptr) *reason = why;
    return false;
  };
  if (path.empty() || path[0] != '/') return refuse("not an absolute path: " + path);
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return refuse("no program in the path");
  // O_PATH yields a handle for fstat and openat without needing read permission on the folder.
  UniqueFd level(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string walked;
  for (size_t i = 0; i < parts.size(); ++i) {
    struct stat info {};
    if (!level.valid() || fstat(level.get(), &info) != 0) return refuse(ErrnoText(("opening " + walked).c_str()));
    // The folder is checked before a name is looked up in it. For /usr/bin/tool the order is /,
    // /usr, /usr/bin, then the program.
    if (!RootOnly(info, true)) return refuse("a folder another user may change: " + (walked.empty() ? "/" : walked));
    if (parts[i] == "..") return refuse("\"..\" in the path");
    const bool last = i + 1 == parts.size();
    // O_DIRECTORY makes a link in the middle of the path fail to open. The last component goes
    // without it, and O_PATH with O_NOFOLLOW then opens a link itself, which the S_ISLNK test
    // below refuses.
    UniqueFd next(openat(level.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
    walked += "/" + parts[i];
    if (!next.valid()) return refuse(ErrnoText(("opening " + walked).c_str()));
    if (last) {
      if (fstat(next.get(), &info) != 0) return refuse(ErrnoText(("checking " + walked).c_str()));
      if (S_ISLNK(info.st_mode)) return refuse("a link: " + walked);
      if (!S_ISREG(info.st_mode)) return refuse("not a regular file: " + walked);
      if (!RootOnly(info, false)) return refuse("a program another user may change: " + walked);
      return true;
    }
    // The next lookup starts from the folder just opened, not from its path, so a rename meanwhile
    // cannot redirect the walk.
    level = std::move(next);
  }
  return refuse("no program in the path");
}

}  // namespace platform
