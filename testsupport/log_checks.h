// Questions about what a recording logger received.
#pragma once

#include <string>

#include "testsupport/recording_logger.h"

namespace testing_log {

// A line that contains `text`, at any level.
inline bool Logged(const RecordingLogger& logger, const std::string& text) {
  for (const auto& entry : logger.entries) {
    if (entry.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// A line that is exactly `text`, at `level`.
inline bool LoggedExactly(const RecordingLogger& logger, quil::Log_Level level, const std::string& text) {
  for (const auto& entry : logger.entries) {
    if (entry.level == level && entry.text == text) return true;
  }
  return false;
}

}  // namespace testing_log
