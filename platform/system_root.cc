/*
 * Keeps one process-wide prefix behind a mutex and puts it before absolute paths; readers get a
 * copy, never a reference.
 */
#include "platform/system_root.h"

#include <mutex>

namespace platform {
namespace {

std::mutex& RootMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& RootValue() {
  static std::string root;
  return root;
}

}  // namespace

std::string SystemRoot() {
  std::lock_guard<std::mutex> lock(RootMutex());
  return RootValue();
}

std::string Rooted(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return absolutePath;
  return SystemRoot() + absolutePath;
}

void SetSystemRootForTesting(const std::string& root) {
  // Trailing slashes go because Rooted adds a path that starts with one: "/tmp/r/" and "/opt" give
  // "/tmp/r/opt".
  std::string value = root;
  while (!value.empty() && value.back() == '/') value.pop_back();
  std::lock_guard<std::mutex> lock(RootMutex());
  RootValue() = value;
}

}  // namespace platform
