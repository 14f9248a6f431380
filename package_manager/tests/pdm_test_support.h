// Test helpers of the package download manager: questions about its lines in a recording logger, and that logger
// handed to the manager's log route for the life of a scope.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "download_engine/logger_bridge.h"
#include "foundation/log_route.h"
#include "testsupport/log_checks.h"
#include "testsupport/recording_logger.h"
#include "testsupport/test_files.h"

namespace pdmtest {

// The name a package manager line carries: the tag of a tagged line, else the extra its warn or error was given.
inline const std::string& NameOf(const testing_log::RecordingLogger::Entry& entry) {
  return entry.tag.empty() ? entry.extra : entry.tag;
}

// A line exactly `text` at `level` under `name`.
inline bool Has(const testing_log::RecordingLogger& logger, quil::Log_Level level, const std::string& name,
                const std::string& text) {
  for (const auto& entry : logger.entries()) {
    if (entry.level == level && NameOf(entry) == name && entry.text == text) return true;
  }
  return false;
}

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

inline std::string Dump(const testing_log::RecordingLogger& logger) {
  std::string text;
  for (const auto& entry : logger.entries()) text += "[" + NameOf(entry) + "] " + entry.text + "\n";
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
