// Test logger: records every message (level, component, formatted text) handed to it. Install it as the library
// route with CaptureLogger::Route, or pass it as the trailing logger pointer.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log_route.h"

namespace testing_support {

// The component is empty for lines logged without a tag. Extra fields are not kept, so a test
// cannot check them here.
struct LoggedLine {
  quil::Log_Level level;
  std::string component;
  std::string text;
};

// Every logging method funnels into logit, which formats and stores the line. Reading goes through
// lines, so one mutex covers all access and messages may come from several threads.
class CaptureLogger : public quil::AbstractLogger {
 public:
  void trace(const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_TRACE, "", "", f, a); va_end(a); }
  void debug(const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_DEBUG, "", "", f, a); va_end(a); }
  void info(const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_INFO, "", "", f, a); va_end(a); }
  // The unnamed first argument, the extra of warn, error and fatal, is dropped.
  void warn(const char*, const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_WARN, "", "", f, a); va_end(a); }
  void error(const char*, const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_ERROR, "", "", f, a); va_end(a); }
  void fatal(const char*, const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_FATAL, "", "", f, a); va_end(a); }
  // The second extra is stored as the component; the first goes to a parameter logit ignores.
  void log(quil::Log_Level l, const char* e1, const char* e2, const char* f, ...) override {
    va_list a; va_start(a, f); logit(l, e1, e2, f, a); va_end(a);
  }
  void logit(quil::Log_Level level, const char*, const char* component, const char* format, va_list args) override {
    // Holds 4095 characters and the terminator; a longer message is recorded cut, so an exact
    // comparison with its full text fails.
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    // Formatting used only the local buffer, so the lock is needed just for the shared list.
    std::lock_guard<std::mutex> hold(mutex_);
    // A std::string must not be built from a null pointer, so a null component becomes empty text.
    lines_.push_back({level, component ? component : "", buffer});
  }
  void logTrace(const char* t, const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_TRACE, "", t, f, a); va_end(a); }
  void logDebug(const char* t, const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_DEBUG, "", t, f, a); va_end(a); }
  void logInfo(const char* t, const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_INFO, "", t, f, a); va_end(a); }
  // Here the tag becomes the component and the extra after it is dropped.
  void logWarn(const char* t, const char*, const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_WARN, "", t, f, a); va_end(a); }
  void logError(const char* t, const char*, const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_ERROR, "", t, f, a); va_end(a); }
  void logFatal(const char* t, const char*, const char* f, ...) override { va_list a; va_start(a, f); logit(quil::QUIL_LOG_FATAL, "", t, f, a); va_end(a); }

  std::vector<LoggedLine> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    // Returns a copy, so callers can walk it without the lock while other threads go on logging.
    return lines_;
  }
  // True when some line at `level` holds exactly `text`.
  bool Has(quil::Log_Level level, const std::string& text) const {
    for (const LoggedLine& line : lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  int Count(const std::string& text) const {
    int n = 0;
    // Counts exact matches at any level, unlike Has, which also compares the level.
    for (const LoggedLine& line : lines()) n += line.text == text ? 1 : 0;
    return n;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

// Routes the library's messages to a capture logger for the lifetime of the object.
class ScopedLogRoute {
 public:
  // Stores a bare pointer in a global, so the logger must outlive this object.
  explicit ScopedLogRoute(CaptureLogger* logger) { quilUtilsLogger = logger; }
  // Sets null instead of an earlier logger, so the lifetimes of two routes must not overlap.
  ~ScopedLogRoute() { quilUtilsLogger = nullptr; }
};

}  // namespace testing_support
