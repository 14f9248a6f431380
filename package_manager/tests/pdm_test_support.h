// Test helpers of the package download manager: a logger that records every line with its level and tag, handed
// to the manager's log route for the life of a scope.
#pragma once

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/logger_bridge.h"
#include "foundation/log_route.h"
#include "testsupport/test_files.h"

namespace pdmtest {

class TagLogger : public quil::AbstractLogger {
 public:
  struct Line {
    quil::Log_Level level;
    std::string tag;
    std::string text;
  };

  void trace(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Add(quil::QUIL_LOG_TRACE, "", format, args);
    va_end(args);
  }
  void debug(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Add(quil::QUIL_LOG_DEBUG, "", format, args);
    va_end(args);
  }
  void info(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Add(quil::QUIL_LOG_INFO, "", format, args);
    va_end(args);
  }
  void warn(const char* tag, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Add(quil::QUIL_LOG_WARN, tag, format, args);
    va_end(args);
  }
  void error(const char* tag, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Add(quil::QUIL_LOG_ERROR, tag, format, args);
    va_end(args);
  }
  void fatal(const char* tag, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Add(quil::QUIL_LOG_FATAL, tag, format, args);
    va_end(args);
  }
  void log(quil::Log_Level level, const char* extra1, const char*, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Add(level, extra1, format, args);
    va_end(args);
  }
  void logit(quil::Log_Level level, const char* extra1, const char*, const char* format, va_list args) override {
    Add(level, extra1, format, args);
  }
  void logTrace(const char*, const char*, ...) override {}
  void logDebug(const char*, const char*, ...) override {}
  void logInfo(const char* tag, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Add(quil::QUIL_LOG_INFO, tag, format, args);
    va_end(args);
  }
  void logWarn(const char*, const char*, const char*, ...) override {}
  void logError(const char* tag, const char*, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Add(quil::QUIL_LOG_ERROR, tag, format, args);
    va_end(args);
  }
  void logFatal(const char*, const char*, const char*, ...) override {}

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // A line exactly `text` at `level` with `tag`.
  bool has(quil::Log_Level level, const std::string& tag, const std::string& text) const {
    for (const Line& line : lines()) {
      if (line.level == level && line.tag == tag && line.text == text) return true;
    }
    return false;
  }
  // A line containing `text`, at any level.
  bool contains(const std::string& text) const {
    for (const Line& line : lines()) {
      if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(quil::Log_Level level) const {
    size_t n = 0;
    for (const Line& line : lines()) n += line.level == level ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }

 private:
  void Record(quil::Log_Level level, const char* tag, const char* text) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back({level, tag ? tag : "", text ? text : ""});
  }
  void Add(quil::Log_Level level, const char* tag, const char* format, va_list args) {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    Record(level, tag, buffer);
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Hands the logger to the package download manager for the life of the object.
class ScopedPdmLogger {
 public:
  explicit ScopedPdmLogger(quil::AbstractLogger* logger) {
    LoggerBridge::GetInstance()->setLoggerInfo(logger, "Bootstrapper");
  }
  ~ScopedPdmLogger() { LoggerBridge::GetInstance()->setLoggerInfo(nullptr, ""); }
  ScopedPdmLogger(const ScopedPdmLogger&) = delete;
  ScopedPdmLogger& operator=(const ScopedPdmLogger&) = delete;
};

inline std::string Dump(const TagLogger& logger) {
  std::string text;
  for (const TagLogger::Line& line : logger.lines()) text += "[" + line.tag + "] " + line.text + "\n";
  return text;
}

// What a tree holds, by relative path: "dir <mode>", "file <mode> <content>" or "link <target>" (links not
// followed). `modeMask` picks the mode bits that count.
inline std::map<std::string, std::string> TreeSnapshot(const std::filesystem::path& root, mode_t modeMask = 07777) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string relative = it->path().lexically_relative(root).string();
    struct stat status {};
    if (lstat(it->path().c_str(), &status) != 0) continue;
    const std::string mode = std::to_string(status.st_mode & modeMask);
    if (S_ISLNK(status.st_mode)) {
      tree[relative] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      tree[relative] = "dir " + mode;
    } else {
      tree[relative] = "file " + mode + " " + testsupport::ReadFile(it->path());
    }
  }
  return tree;
}

// Every file and folder below root (links aside) has its owner's write permission.
inline bool TreeIsOwnerWritable(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat status {};
    if (lstat(it->path().c_str(), &status) != 0) return false;
    if (!S_ISLNK(status.st_mode) && (status.st_mode & S_IWUSR) == 0) return false;
  }
  return !error;
}

}  // namespace pdmtest
