// Test helper: captures what foundation code sends through the library log route while it is alive.
// Any thread may log into it; readers get a snapshot.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log_route.h"

namespace testing_log {

struct Line {
  quil::Log_Level level;
  std::string className;
  std::string text;
};

// Function-local statics in inline functions give every source file that includes this header the
// same mutex and the same list.
inline std::mutex& LinesMutex() {
  static std::mutex mutex;
  return mutex;
}

inline std::vector<Line>& Lines() {
  static std::vector<Line> lines;
  return lines;
}

inline void Capture(quil::Log_Level level, const char*, const char* className, const char*, const char*,
                    const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Holds 4095 characters and the terminator; vsnprintf cuts longer messages there.
  char buffer[4096];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // Locked only after formatting, so threads wait for each other just while the line is appended.
  std::lock_guard<std::mutex> lock(LinesMutex());
  Lines().push_back({level, className ? className : "", buffer});
}

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(LinesMutex());
    Lines().clear();
    quilUtilsLogMessageFnPtr = &Capture;
  }
  // Sets the route to null rather than to an earlier value, so captures must not nest or overlap.
  ~LogCapture() { quilUtilsLogMessageFnPtr = nullptr; }
  void Clear() {
    std::lock_guard<std::mutex> lock(LinesMutex());
    Lines().clear();
  }
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(LinesMutex());
    return Lines();
  }
  bool Contains(quil::Log_Level level, const std::string& text) const {
    // Loops over the copy from lines(), which takes the mutex itself; holding it here as well
    // would deadlock.
    for (const Line& line : lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
};

}  // namespace testing_log
