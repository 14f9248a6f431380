// Questions about what a recording logger received, and about the text of an installer log file.
#pragma once

#include <string>
#include <string_view>

#include "testsupport/recording_logger.h"

namespace testing_log {

// A line that contains `text`, at any level.
inline bool Logged(const RecordingLogger& logger, const std::string& text) {
  for (const auto& entry : logger.entries()) {
    if (entry.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// A line that is exactly `text`, at `level`.
inline bool LoggedExactly(const RecordingLogger& logger, quil::Log_Level level, const std::string& text) {
  for (const auto& entry : logger.entries()) {
    if (entry.level == level && entry.text == text) return true;
  }
  return false;
}

// True when a line of an installer log (fields joined by " | ") was written by `component` and holds `text`.
inline bool InstallerLogHas(const std::string& log, const std::string& component, const std::string& text) {
  const std::string field = " | " + component + " | ";
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    if (line.find(field) != std::string_view::npos && line.find(text) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace testing_log
