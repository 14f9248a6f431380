// Waiting on the file system without polling the clock: a folder's inotify events wake the check again.
//
//   ASSERT_TRUE(testsupport::WaitForFileText(log, "Running as: silent"));
//
// Thread rules: no shared state; any thread.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "testsupport/test_files.h"

namespace testsupport {

// Waits until `done` answers true, asking again whenever `folder` sees one of the inotify `events`, at most `limit`.
template <typename Done>
bool WaitForFolderEvents(const std::filesystem::path& folder, uint32_t events, std::chrono::milliseconds limit,
                         Done done) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) return false;
  inotify_add_watch(watch, folder.c_str(), events);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = done();
  while (!found && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{watch, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0))) > 0) {
      char buffer[4096];
      const ssize_t n = read(watch, buffer, sizeof buffer);
      (void)n;
    }
    found = done();
  }
  close(watch);
  return found;
}

// Waits until the file holds `text` (its folder is made when missing), at most `limit`; true when it does.
inline bool WaitForFileText(const std::filesystem::path& file, const std::string& text,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  return WaitForFolderEvents(file.parent_path(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE, limit, [&] {
    std::error_code error;
    return std::filesystem::exists(file, error) && ReadFile(file).find(text) != std::string::npos;
  });
}

// Waits until nothing is at the path any more (a link counts as something), at most `limit`.
inline bool WaitUntilGone(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return WaitForFolderEvents(path.parent_path(), IN_DELETE | IN_MOVED_FROM, limit, [&] {
    std::error_code error;
    return !std::filesystem::exists(std::filesystem::symlink_status(path, error));
  });
}

}  // namespace testsupport
