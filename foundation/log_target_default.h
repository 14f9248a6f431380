// Log targets: quil::LogTargetBase (what every target holds, and the target interface) and quil::LogTargetDefault,
// which owns one log file and turns each message into one line: time, level, six context fields, thread id,
// effective user id and text, joined by " | ". It hides access tokens and credential XML contents, writes an
// information header after each rotation, rotates the file by size into dated copies, prunes old copies, and
// serialises writers of the file across threads and processes with the file's quil::BinaryLock.
//
// Thread rules: any thread may call writeLog/logHeader once the target is registered. Writers of one target are
// serialised in process by the target's write mutex and across processes by the file lock (each line is one
// append write, so a line is never split even when the file lock could not be had). The reference count is
// guarded by its own mutex, and the level is atomic (setLogLevel may come at any time). setLogFile and the other
// setters run before logging starts. Ownership: whoever creates a target deletes it after unregistering it; the target owns its stream and
// its lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/binary_lock.h"
#include "foundation/log_route.h"
#include "platform/unique_fd.h"

namespace quil {

// The append-only handle of one log file (opened without following links, see OpenLogFileForAppend).
class LogStream {
 public:
  LogStream() = default;
  ~LogStream() { close(); }
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  bool open(const std::string& path, bool* created);
  void close();
  bool is_open() const { return fd.valid(); }
  bool good() const { return fd.valid() && !failed; }
  // One line and its newline in a single append write.
  bool writeLine(const std::string& line);

 private:
  platform::UniqueFd fd;
  bool failed = false;
};

struct stLogHeader {
  std::string top;
  std::map<std::string, std::string> fields;  // label → value, written in label order
  std::string bottom;
  bool merge = false;
};

// Size limits of rotation and the interval of the size check; tests shorten them.
struct LogRotationLimits {
  long long traceBytes = 52428800;  // target at TRACE
  long long debugBytes = 20971520;  // at DEBUG
  long long otherBytes = 10485760;  // any other level
  long long sizeCheckIntervalSeconds = 900;
};

class LogTargetBase {
 public:
  LogTargetBase();
  virtual bool SetStreamHandle(LogStream& stream) = 0;
  virtual ~LogTargetBase();
  virtual bool onRegisterTarget() = 0;
  virtual bool onUnregisterTarget() = 0;
  // `args` null: `format` is the finished text.
  virtual bool writeLog(Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4,
                        const char* f5, const char* f6, const char* format, va_list* args,
                        unsigned long long timeMs, bool lock) = 0;
  virtual void logHeader(Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4,
                         stLogHeader* header, bool lock) = 0;

  bool setIdentifier(const char* identifier);
  std::string getIdentifier() const { return identifier; }
  Log_Level getLogLevel() const { return logLevel; }
  void setLogLevel(Log_Level level);
  bool setLogFile(const char* file, const char* folder);
  std::string getLogFilePath() const { return filePath; }

  void incrementRefCount();
  void decrementRefCount();
  int getRefCount();

 protected:
  std::string identifier;
  std::string separator = " | ";
  std::string fileName = "QUIL.log";
  std::string filePath;
  std::atomic<Log_Level> logLevel{QUIL_LOG_INFO};  // read by writers while the level may be set
  LogStream stream;
  bool usable = true;
  bool registered = false;

 private:
  int refCount = 0;
  std::mutex refCountMutex;
};

class LogTargetDefault : public LogTargetBase {
 public:
  explicit LogTargetDefault(const char* identifier);
  ~LogTargetDefault() override;

  bool SetStreamHandle(LogStream& stream) override;
  bool onRegisterTarget() override;
  bool onUnregisterTarget() override;
  bool writeLog(Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4, const char* f5,
                const char* f6, const char* format, va_list* args, unsigned long long timeMs, bool lock) override;
  void logHeader(Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4,
                 stLogHeader* header, bool lock) override;
  virtual void WriteStream(const char* line);

  bool SetStreamPath(const char* name);
  void formatLog(unsigned long long timeMs, Log_Level level, const char* f1, const char* f2, const char* f3,
                 const char* f4, const char* f5, const char* f6, const char* message, std::string& out);
  std::string getLogLevelString(Log_Level level);
  std::string getCurrentThreadID();
  void hideDataOfXMLTag(const char* message, std::string& out);
  void hideDataOfXMLTagHelper(std::string& text, const int& start, const int& end, const int& openLength);
  bool SegmentLogFile();
  bool cleanFile();
  void removeLogFilesExceptLastN(int n);

  void setRotationLimits(const LogRotationLimits& limits) { rotationLimits = limits; }
  void setLockTiming(const LogLockTiming& timing) { lockTiming = timing; }

 private:
  void initializeHeader();
  void writeLine(Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4, const char* f5,
                 const char* f6, const char* format, va_list* args, unsigned long long timeMs);

  std::unique_ptr<BinaryLock> fileLock;
  stLogHeader header;
  bool headerPending = false;
  bool threadIdAvailable = true;
  long long lastSizeCheck = 0;
  long long lastLineTime = 0;
  std::vector<std::string> maskedTags;
  LogRotationLimits rotationLimits;
  LogLockTiming lockTiming;
  std::recursive_mutex writeMutex;  // guards the stream, the times and headerPending while a line is written
};

}  // namespace quil
