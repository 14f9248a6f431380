/*
 * Locates the running program and derives its bundle folder from the path text alone, without
 * looking at the disk. A non-empty override replaces the /proc lookup, and so also changes what
 * MainBundlePath returns.
 */
#include <unistd.h>

#include <climits>
#include <mutex>

#include "platform/running_executable.h"

namespace platform {
namespace {

// Guards g_override, which is copied out under the lock.
std::mutex g_mutex;
std::string g_override;

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // A bare name gives "." and "/tool" gives "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string RunningExecutablePath() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_override.empty()) return g_override;
  }
  char buffer[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return std::string();
  // readlink does not terminate the buffer, so the length must come from n.
  return std::string(buffer, static_cast<size_t>(n));
}

std::string MainBundlePathFor(const std::string& executablePath) {
  if (executablePath.empty()) return std::string();
  const std::string macos = ParentOf(executablePath);
  const std::string contents = ParentOf(macos);
  const std::string bundle = ParentOf(contents);
  const std::string bundleName = NameOf(bundle);
  // "/opt/X.app/Contents/MacOS/X" gives "/opt/X.app", and "/usr/bin/tool" gives "/usr/bin". The
  // size test rejects a folder named just ".app" and keeps the subtraction from wrapping.
  if (NameOf(macos) == "MacOS" && NameOf(contents) == "Contents" && bundleName.size() > 4 &&
      bundleName.compare(bundleName.size() - 4, 4, ".app") == 0) {
    return bundle;
  }
  return macos;
}

std::string MainBundlePath() { return MainBundlePathFor(RunningExecutablePath()); }

void SetRunningExecutablePathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = path;
}

}  // namespace platform
