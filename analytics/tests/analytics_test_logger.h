// Test helper: a thread-safe quil logger that records every line with its level, from any of its operations.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log_route.h"

namespace analytics_test {

// One mutex guards the list of lines, so several threads may log to the same object. Lines stand
// in the order in which their threads took the lock.
class TestLogger : public quil::AbstractLogger {
 public:
  struct Line {
    quil::Log_Level level;
    std::string text;
  };

  // The text is formatted into a local buffer before the lock is taken, which keeps the locked
  // part short. vsnprintf cuts a longer line to 16383 characters and still ends it with a zero.
  void logit(quil::Log_Level level, const char*, const char*, const char* format, va_list args) override {
    char buffer[16384];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back({level, buffer});
  }
// va_start must run in the variadic function itself, so its body is expanded by macro into each
// override. The override must name its last fixed parameter `format`, as the macro refers to it.
#define ANALYTICS_TEST_LOG(level)   \
  va_list args;                     \
  va_start(args, format);           \
  logit(level, "", "", format, args); \
  va_end(args)
  void log(quil::Log_Level level, const char*, const char*, const char* format, ...) override { ANALYTICS_TEST_LOG(level); }
  void trace(const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_TRACE); }
  void debug(const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_DEBUG); }
  void info(const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_INFO); }
  void warn(const char*, const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_WARN); }
  void error(const char*, const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_ERROR); }
  void fatal(const char*, const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_FATAL); }
  void logTrace(const char*, const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_TRACE); }
  void logDebug(const char*, const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_DEBUG); }
  void logInfo(const char*, const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_INFO); }
  void logWarn(const char*, const char*, const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_WARN); }
  void logError(const char*, const char*, const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_ERROR); }
  void logFatal(const char*, const char*, const char* format, ...) override { ANALYTICS_TEST_LOG(quil::QUIL_LOG_FATAL); }
#undef ANALYTICS_TEST_LOG

  // Hands out a copy made under the lock, so a caller can walk it while other threads go on
  // logging.
  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // The number of lines that contain `text`.
  int Count(const std::string& text) const {
    int count = 0;
    // A line adds at most 1 however often it holds the text, and an empty text matches every line.
    for (const Line& line : Lines()) count += line.text.find(text) != std::string::npos;
    return count;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace analytics_test
