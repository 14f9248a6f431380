// Test support of the lock and logging tests: forked children with a pipe back to the parent, started together,
// and line splitting. The sandbox (root, console user, semaphore clean-up) is testsupport/sandbox.h.
#pragma once

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/internal/sysv_semaphore_set.h"
#include "testsupport/forked_child.h"
#include "testsupport/test_files.h"

namespace logtest {

using testsupport::ReadFile;
using testsupport::WriteFile;

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> Split(const std::string& line, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = line.find(separator, start)) != std::string::npos; start = at + separator.size()) {
    parts.push_back(line.substr(start, at - start));
  }
  parts.push_back(line.substr(start));
  return parts;
}

using Child = testsupport::ForkedChild;

// Forks `count` children that wait until all exist and then run `body(index, reportFd)` at once. Each child
// pauses for a different time between creating a semaphore set and initialising it, so that a creator resetting
// a set that another one already holds would show.
inline std::vector<std::unique_ptr<Child>> StartTogether(int count, const std::function<void(int, int)>& body) {
  std::vector<std::unique_ptr<Child>> children;
  int go[2];
  if (pipe(go) != 0) return children;
  for (int i = 0; i < count; ++i) {
    children.push_back(std::make_unique<Child>([&, i](int out) {
      close(go[1]);
      char c;
      ssize_t n = read(go[0], &c, 1);  // returns when the parent closes its end
      (void)n;
      QUILUtils::internal::SemaphoreSetTiming timing;
      timing.creatorPause = std::chrono::milliseconds(5 * (i + 1));
      QUILUtils::internal::SetSemaphoreSetTimingForTesting(timing);
      body(i, out);
    }));
  }
  close(go[0]);
  close(go[1]);
  return children;
}

}  // namespace logtest
