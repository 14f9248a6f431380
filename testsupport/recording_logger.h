// Test helper: a quil::AbstractLogger that records each line it is given (level, component, text).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/log_route.h"

namespace testing_log {

class RecordingLogger : public quil::AbstractLogger {
 public:
  struct Entry {
    quil::Log_Level level;
    std::string component;
    std::string text;
  };

  void logit(quil::Log_Level level, const char*, const char* extra2, const char* format, va_list args) override {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    entries.push_back({level, extra2 ? extra2 : "", buffer});
  }
  void log(quil::Log_Level level, const char* extra1, const char* extra2, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    logit(level, extra1, extra2, format, args);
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

  std::vector<Entry> entries;
};

}  // namespace testing_log
