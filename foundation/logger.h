// Logger: the logging facade of library code that has no logger of its own (the util* helpers, the preferences
// store): Logger::getInstance()->logInfo(tag, format, ...). Its messages go to "QZApp.log" in the console user's
// log folder under the identifier and domain "MSU". It writes nothing until setLogLevel has been called.
//
// Thread rules: any thread may log and call setLogLevel; the level switches are atomic and the context texts are
// guarded. Around each message the per-user cross-process flag is taken first, the file's lock second.
// Ownership: the singleton lives from its first getInstance() to process exit and owns its target and its flag.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/binary_lock.h"
#include "foundation/quil_logger.h"

namespace quil {
class LogTargetDefault;
}

class Logger : public quil::Logger {
 public:
  // The facade's own scale, in reverse of quil::Log_Level.
  enum Log_Level { LOG_FATAL = 1, LOG_ERROR = 2, LOG_WARN = 3, LOG_INFO = 4, LOG_DEBUG = 5, LOG_TRACE = 6 };

  static Logger* getInstance();

  // level: 1 (fatal) … 6 (trace); other values leave the target's level. Null texts leave the fields.
  void setLogLevel(int level, const char* subDomain, const char* sessionId);

  void logTrace(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void logDebug(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void logInfo(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void logWarn(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void logError(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void logFatal(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

  bool sendMessageToQUILLogger(quil::Log_Level level, const char* sessionId, const char* domain,
                               const char* subDomain, const char* tag, const char* extra1, const char* extra2,
                               const char* message);

  // The file the facade writes (for tests and diagnostics).
  std::string logFilePath() const;

 private:
  Logger();
  ~Logger();
  void logSwitched(const std::atomic<bool>& enabled, quil::Log_Level level, const char* tag, const char* format,
                   va_list args);

  std::unique_ptr<quil::LogTargetDefault> target;
  std::unique_ptr<MRVLoggingFileOperationFlag> flag;
  std::atomic<bool> traceEnabled{false};
  std::atomic<bool> debugEnabled{false};
  std::atomic<bool> infoEnabled{false};
  std::atomic<bool> warnEnabled{false};
  std::atomic<bool> errorEnabled{false};
  std::atomic<bool> fatalEnabled{false};
  mutable std::mutex contextMutex;  // guards sessionId and subDomain
};
