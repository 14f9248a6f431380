// Test helper: a logger that records every line it is given, from any thread: its level, tag, text and first
// extra. The tag is the tag of logTrace … logFatal, the second extra of log and logit (where the library route
// puts the class name), the component of logLine, and "" for trace … fatal. It is a quil::Logger, so it can be
// the application's logger too; nothing reaches a log file. Readers get a snapshot.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/quil_logger.h"
#include "foundation/text_format.h"

namespace testing_log {

class RecordingLogger : public quil::Logger {
 public:
  struct Entry {
    quil::Log_Level level;
    std::string tag;
    std::string text;
    std::string extra;
  };

  RecordingLogger() : quil::Logger("recording") {}

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.clear();
  }

  // The lines exactly `text`, at `level`.
  int Count(quil::Log_Level level, const std::string& text) const {
    return CountIf([&](const Entry& entry) { return entry.level == level && entry.text == text; });
  }
  bool Has(quil::Log_Level level, const std::string& text) const { return Count(level, text) > 0; }
  // The lines of `level`, whatever their text.
  int CountLevel(quil::Log_Level level) const {
    return CountIf([&](const Entry& entry) { return entry.level == level; });
  }
  bool HasLevel(quil::Log_Level level) const { return CountLevel(level) > 0; }
  // The lines of `level` whose text begins with `prefix`.
  int CountStartingWith(quil::Log_Level level, const std::string& prefix) const {
    return CountIf([&](const Entry& entry) { return entry.level == level && entry.text.rfind(prefix, 0) == 0; });
  }
  bool HasStart(quil::Log_Level level, const std::string& prefix) const { return CountStartingWith(level, prefix) > 0; }
  // The lines whose text holds `part`, at any level.
  int CountContaining(const std::string& part) const {
    return CountIf([&](const Entry& entry) { return entry.text.find(part) != std::string::npos; });
  }
  // The lines of `tag` at `lowest` or above, in order.
  std::vector<Entry> Of(const std::string& tag, quil::Log_Level lowest) const {
    std::vector<Entry> found;
    for (const Entry& entry : entries()) {
      if (entry.tag == tag && entry.level >= lowest) found.push_back(entry);
    }
    return found;
  }

  void logLine(quil::Log_Level level, const char*, const char* component, const char* extra1, const char*,
               const char* format, va_list args) override {
    Record(level, component, extra1, format, args);
  }

 protected:
  void write(const quil::LogCall& call, const char* format, va_list args) override {
    Record(call.level, call.tagged ? call.tag : call.extra2, call.extra1, format, args);
  }

 private:
  template <typename Match>
  int CountIf(Match match) const {
    int count = 0;
    for (const Entry& entry : entries()) count += match(entry) ? 1 : 0;
    return count;
  }
  void Record(quil::Log_Level level, const char* tag, const char* extra, const char* format, va_list args) {
    Entry entry{level, tag != nullptr ? tag : "", QUILUtils::FormatV(format, args), extra != nullptr ? extra : ""};
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back(std::move(entry));
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace testing_log
