// A logger for tests: keeps every formatted message with its level.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log_route.h"

namespace testing_support {

// Messages are recorded only when they come through logit, directly or by way of log. The
// level-named methods below drop theirs, so a check on lines says nothing about calls made through
// them.
class RecordingLogger : public quil::AbstractLogger {
 public:
  std::vector<std::pair<int, std::string>> lines;

  // Matches a part of the message at whatever level it was logged.
  bool Contains(const std::string& text) const {
    for (const auto& line : lines) {
      if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Needs the same level and the whole text: a recorded "disk full now" does not match "disk
  // full".
  bool Has(int level, const std::string& text) const {
    for (const auto& line : lines) {
      if (line.first == level && line.second == text) return true;
    }
    return false;
  }

  void logit(quil::Log_Level level, const char*, const char*, const char* format, va_list args) override {
    // vsnprintf cuts a message to 8191 characters plus the closing NUL, so a longer one is stored
    // shortened and Has no longer finds its full text.
    char buffer[8192];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    lines.emplace_back(level, buffer);
  }
  void log(quil::Log_Level level, const char* a, const char* b, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    // Passes the arguments on as a va_list, so formatting happens in one place.
    logit(level, a, b, format, args);
    va_end(args);
  }
  void trace(const char*, ...) override {}
  void debug(const char*, ...) override {}
  void info(const char*, ...) override {}
  void warn(const char*, const char*, ...) override {}
  void error(const char*, const char*, ...) override {}
  void fatal(const char*, const char*, ...) override {}
  void logTrace(const char*, const char*, ...) override {}
  void logDebug(const char*, const char*, ...) override {}
  void logInfo(const char*, const char*, ...) override {}
  void logWarn(const char*, const char*, const char*, ...) override {}
  void logError(const char*, const char*, const char*, ...) override {}
  void logFatal(const char*, const char*, const char*, ...) override {}
};

}  // namespace testing_support
