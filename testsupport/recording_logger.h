// Test helper: a quil::AbstractLogger that records each line it is given (level, component, text, first extra).
// Tagged lines (logTrace ... logFatal) are recorded with the tag as component and their extra (a code such as
// "InitError").
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/log_route.h"

namespace testing_log {

#define RECORD_TAGGED(level, extra)                                  \
  do {                                                               \
    va_list args;                                                    \
    va_start(args, format);                                          \
    char buffer[4096];                                               \
    std::vsnprintf(buffer, sizeof buffer, format, args);             \
    va_end(args);                                                    \
    entries.push_back({level, tag ? tag : "", buffer, extra ? extra : ""}); \
  } while (0)

class RecordingLogger : public quil::AbstractLogger {
 public:
  struct Entry {
    quil::Log_Level level;
    std::string component;
    std::string text;
    std::string extra;
  };

  // Whether a line of that level and text was recorded.
  bool Has(quil::Log_Level level, const std::string& text) const {
    for (const Entry& entry : entries) {
      if (entry.level == level && entry.text == text) return true;
    }
    return false;
  }
  bool HasLevel(quil::Log_Level level) const {
    for (const Entry& entry : entries) {
      if (entry.level == level) return true;
    }
    return false;
  }

  void logit(quil::Log_Level level, const char* extra1, const char* extra2, const char* format,
             va_list args) override {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    entries.push_back({level, extra2 ? extra2 : "", buffer, extra1 ? extra1 : ""});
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
  void logTrace(const char* tag, const char* format, ...) override { RECORD_TAGGED(quil::QUIL_LOG_TRACE, ""); }
  void logDebug(const char* tag, const char* format, ...) override { RECORD_TAGGED(quil::QUIL_LOG_DEBUG, ""); }
  void logInfo(const char* tag, const char* format, ...) override { RECORD_TAGGED(quil::QUIL_LOG_INFO, ""); }
  void logWarn(const char* tag, const char* extra, const char* format, ...) override {
    RECORD_TAGGED(quil::QUIL_LOG_WARN, extra);
  }
  void logError(const char* tag, const char* extra, const char* format, ...) override {
    RECORD_TAGGED(quil::QUIL_LOG_ERROR, extra);
  }
  void logFatal(const char* tag, const char* extra, const char* format, ...) override {
    RECORD_TAGGED(quil::QUIL_LOG_FATAL, extra);
  }

  std::vector<Entry> entries;
};

#undef RECORD_TAGGED

}  // namespace testing_log
