// Shared pieces of the application-core tests: a logger that records what the application logs, a relocated
// system root with the project's disk-image tool, and image building.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/log_route.h"
#include "platform/disk_image_tool.h"
#include "platform/system_root.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"

namespace apptest {

#define APPTEST_RECORD(level, tag, code)                        \
  do {                                                   \
    va_list args;                                        \
    va_start(args, format);                              \
    char buffer[8192];                                   \
    std::vsnprintf(buffer, sizeof buffer, format, args); \
    va_end(args);                                        \
    lines.push_back({level, tag, code, buffer});         \
  } while (0)

// Records each tagged line (level, tag, code, text).
class RecordingAppLogger : public quil::AbstractLogger {
 public:
  struct Line {
    quil::Log_Level level;
    std::string tag;
    std::string code;
    std::string text;
  };

  bool Has(quil::Log_Level level, const std::string& text) const {
    for (const Line& line : lines) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  bool HasLevel(quil::Log_Level level) const {
    for (const Line& line : lines) {
      if (line.level == level) return true;
    }
    return false;
  }

  void trace(const char*, ...) override {}
  void debug(const char*, ...) override {}
  void info(const char*, ...) override {}
  void warn(const char*, const char*, ...) override {}
  void error(const char*, const char*, ...) override {}
  void fatal(const char*, const char*, ...) override {}
  void log(quil::Log_Level, const char*, const char*, const char*, ...) override {}
  void logit(quil::Log_Level, const char*, const char*, const char*, va_list) override {}
  void logTrace(const char* tag, const char* format, ...) override { APPTEST_RECORD(quil::QUIL_LOG_TRACE, tag, ""); }
  void logDebug(const char* tag, const char* format, ...) override { APPTEST_RECORD(quil::QUIL_LOG_DEBUG, tag, ""); }
  void logInfo(const char* tag, const char* format, ...) override { APPTEST_RECORD(quil::QUIL_LOG_INFO, tag, ""); }
  void logWarn(const char* tag, const char* code, const char* format, ...) override {
    APPTEST_RECORD(quil::QUIL_LOG_WARN, tag, code);
  }
  void logError(const char* tag, const char* code, const char* format, ...) override {
    APPTEST_RECORD(quil::QUIL_LOG_ERROR, tag, code);
  }
  void logFatal(const char* tag, const char* code, const char* format, ...) override {
    APPTEST_RECORD(quil::QUIL_LOG_FATAL, tag, code);
  }

  std::vector<Line> lines;
};
#undef APPTEST_RECORD

// A temporary system root for the platform layer, with the project's disk-image tool working inside it.
class RelocatedRoot {
 public:
  RelocatedRoot() {
    platform::SetSystemRootForTesting(folder_.path());
    platform::SetDiskImageToolForTesting(platform::DiskImageTool{DISKIMAGE_TOOL_PATH, {"-root", folder_.path()}});
    std::filesystem::create_directories(Path("/media"));
    std::filesystem::create_directories(Path("/tmp"));
  }
  ~RelocatedRoot() {
    platform::SetDiskImageToolForTesting(std::nullopt);
    platform::SetSystemRootForTesting("");
    testsupport::MakeTreeWritable(folder_.path());
  }
  RelocatedRoot(const RelocatedRoot&) = delete;
  RelocatedRoot& operator=(const RelocatedRoot&) = delete;

  const std::string& root() const { return folder_.path(); }
  // An absolute system path under the root.
  std::string Path(const std::string& absolute) const { return folder_.path() + absolute; }

 private:
  testsupport::ScopedTempFolder folder_;
};

// An XML property list of one string entry.
inline std::string StringPlist(const std::string& key, const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" + key +
         "</key><string>" + value + "</string></dict></plist>\n";
}

}  // namespace apptest
