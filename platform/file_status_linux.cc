/*
 * Four status calls share one conversion to optional, while path resolution wraps realpath.
 */
#include "platform/file_status.h"

#include <fcntl.h>
#include <stdlib.h>

#include <memory>

namespace platform {
namespace {

// `status` must stay a reference: callers fill it in the call that is the first argument, and
// argument order is unspecified, so a copy could be taken before it is filled.
std::optional<struct stat> Answer(int result, const struct stat& status) {
  if (result != 0) return std::nullopt;
  return status;
}

}  // namespace

std::optional<struct stat> StatusOf(const std::string& path) {
  struct stat status{};
  return Answer(stat(path.c_str(), &status), status);
}

std::optional<struct stat> StatusOfName(const std::string& path) {
  struct stat status{};
  return Answer(lstat(path.c_str(), &status), status);
}

std::optional<struct stat> StatusOfOpenFile(int fd) {
  struct stat status{};
  return Answer(fstat(fd, &status), status);
}

std::optional<struct stat> StatusOfNameAt(int dirFd, const std::string& name) {
  struct stat status{};
  return Answer(fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW), status);
}

std::optional<std::string> ResolvedPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // With a null buffer realpath allocates the result by malloc, so free must release it.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace platform
