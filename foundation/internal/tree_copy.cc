#include "foundation/internal/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/unique_fd.h"

namespace QUILUtils::internal {
namespace {

// Extended attributes that stand for the macOS quarantine mark (as archive extraction stores it).
constexpr char kQuarantineAttribute[] = "user.com.apple.quarantine";
constexpr size_t kCopyChunk = 1 << 20;


bool Fail(std::string& error, const std::string& what, const std::string& path) {
  error = what + " " + path + ": " + std::strerror(errno);
  return false;
}

void CopyAttributes(int from, int to) {
  ssize_t size = flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<size_t>(size));
  size = flistxattr(from, names.data(), names.size());
  if (size <= 0) return;
  for (const char* name = names.data(); name < names.data() + size; name += std::strlen(name) + 1) {
    if (std::strcmp(name, kQuarantineAttribute) == 0) continue;
    ssize_t length = fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    std::vector<char> value(static_cast<size_t>(length) + 1);
    length = fgetxattr(from, name, value.data(), value.size());
    if (length < 0) continue;
    // A file system that takes no such attribute simply does not get it.
    fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0);
  }
}

void CopyOwnerModeTimes(int to, const struct stat& status) {
  if (geteuid() == 0 && fchown(to, status.st_uid, status.st_gid) != 0) {
    // Ownership is kept where possible; the copy itself stands.
  }
  fchmod(to, status.st_mode & 07777);
  const timespec times[2] = {status.st_atim, status.st_mtim};
  futimens(to, times);
}

bool CopyItem(const std::string& src, const std::string& dst, bool merge, std::string& error);

bool CopyFile(const std::string& src, const std::string& dst, const struct stat& status, bool merge,
              std::string& error) {
  platform::UniqueFd in(open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Fail(error, "cannot open", src);
  if (merge) {
    struct stat existing{};
    if (lstat(dst.c_str(), &existing) == 0) {
      if (S_ISDIR(existing.st_mode)) {
        errno = EISDIR;
        return Fail(error, "cannot replace folder", dst);
      }
      if (unlink(dst.c_str()) != 0) return Fail(error, "cannot replace", dst);
    }
  }
  platform::UniqueFd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(error, "cannot create", dst);
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  while (true) {
    ssize_t n = read(in.get(), buffer.get(), kCopyChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(error, "cannot read", src);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(error, "cannot write", dst);
      done += w;
    }
  }
  CopyAttributes(in.get(), out.get());
  CopyOwnerModeTimes(out.get(), status);
  return true;
}

bool CopyLink(const std::string& src, const std::string& dst, const struct stat& status, bool merge,
              std::string& error) {
  std::vector<char> target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 4095) + 1);
  ssize_t n = readlink(src.c_str(), target.data(), target.size() - 1);
  if (n < 0) return Fail(error, "cannot read link", src);
  target[static_cast<size_t>(n)] = '\0';
  if (merge) {
    struct stat existing{};
    if (lstat(dst.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode) && unlink(dst.c_str()) != 0) {
      return Fail(error, "cannot replace", dst);
    }
  }
  if (symlink(target.data(), dst.c_str()) != 0) return Fail(error, "cannot create link", dst);
  if (geteuid() == 0) lchown(dst.c_str(), status.st_uid, status.st_gid);
  const timespec times[2] = {status.st_atim, status.st_mtim};
  utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return true;
}

bool CopyFolder(const std::string& src, const std::string& dst, const struct stat& status, bool merge,
                std::string& error) {
  if (mkdir(dst.c_str(), 0700) != 0) {
    struct stat existing{};
    if (!(merge && errno == EEXIST && lstat(dst.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))) {
      return Fail(error, "cannot create folder", dst);
    }
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(src.c_str()), closedir);
  if (!dir) return Fail(error, "cannot list", src);
  while (dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!CopyItem(src + "/" + entry->d_name, dst + "/" + entry->d_name, merge, error)) return false;
  }
  platform::UniqueFd in(open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  platform::UniqueFd out(open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() >= 0 && out.get() >= 0) {
    CopyAttributes(in.get(), out.get());
    CopyOwnerModeTimes(out.get(), status);
  }
  return true;
}

bool CopyItem(const std::string& src, const std::string& dst, bool merge, std::string& error) {
  struct stat status{};
  if (lstat(src.c_str(), &status) != 0) return Fail(error, "cannot read", src);
  if (S_ISLNK(status.st_mode)) return CopyLink(src, dst, status, merge, error);
  if (S_ISDIR(status.st_mode)) return CopyFolder(src, dst, status, merge, error);
  if (S_ISREG(status.st_mode)) return CopyFile(src, dst, status, merge, error);
  return true;  // sockets, pipes and devices are not copied
}

}  // namespace

bool CopyTree(const std::string& src, const std::string& dst, bool merge, std::string& error) {
  if (!merge) {
    struct stat existing{};
    if (lstat(dst.c_str(), &existing) == 0) {
      errno = EEXIST;
      return Fail(error, "destination exists", dst);
    }
  }
  return CopyItem(src, dst, merge, error);
}

}  // namespace QUILUtils::internal
