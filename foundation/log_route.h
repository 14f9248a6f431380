// The log levels, the abstract logger interface and the route through which foundation code logs.
//
// Foundation operations that log take a trailing untyped logger pointer (a quil::AbstractLogger*). When it is not
// null their messages go to that logger; otherwise they take the library route: the exported hook
// quilUtilsLogMessageFnPtr, else the exported logger quilUtilsLogger, else nowhere. Both exports are null at start
// and the installer itself never sets them.
//
// Thread rules: any thread may log. The exports are set once, before other threads log.
#pragma once

#include <cstdarg>

namespace quil {

// A larger number is more severe; a target writes a line whose level is at least its own.
enum Log_Level {
  QUIL_LOG_TRACE = 10,
  QUIL_LOG_DEBUG = 20,
  QUIL_LOG_INFO = 30,
  QUIL_LOG_WARN = 40,
  QUIL_LOG_ERROR = 50,
  QUIL_LOG_FATAL = 60,
  QUIL_LOG_NONE = 70,
};

// The name a level carries in a log line; "ALL" for a value outside the scale.
const char* LogLevelName(int level);

// Interface of every logger that components hand to each other. `trace` to `log` end in a call of `logit`;
// the context fields 4 to 6 of a line are the component (or tag) and two extras.
class AbstractLogger {
 public:
  virtual void trace(const char* format, ...) = 0;
  virtual void debug(const char* format, ...) = 0;
  virtual void info(const char* format, ...) = 0;
  virtual void warn(const char* extra, const char* format, ...) = 0;
  virtual void error(const char* extra, const char* format, ...) = 0;
  virtual void fatal(const char* extra, const char* format, ...) = 0;
  virtual void log(Log_Level level, const char* extra1, const char* extra2, const char* format, ...) = 0;
  virtual void logit(Log_Level level, const char* extra1, const char* extra2, const char* format, va_list args) = 0;
  virtual void logTrace(const char* tag, const char* format, ...) = 0;
  virtual void logDebug(const char* tag, const char* format, ...) = 0;
  virtual void logInfo(const char* tag, const char* format, ...) = 0;
  virtual void logWarn(const char* tag, const char* extra, const char* format, ...) = 0;
  virtual void logError(const char* tag, const char* extra, const char* format, ...) = 0;
  virtual void logFatal(const char* tag, const char* extra, const char* format, ...) = 0;

 protected:
  ~AbstractLogger() = default;
};

}  // namespace quil

// The exported library hook: called as (level, "QUILUtils", class name, "", "", format, ...).
using QuilUtilsLogMessageFn = void (*)(quil::Log_Level level, const char* library, const char* className,
                                       const char* extra1, const char* extra2, const char* format, ...);
extern QuilUtilsLogMessageFn quilUtilsLogMessageFnPtr;
// Used when the hook is null, as log(level, "", class name, format, ...).
extern quil::AbstractLogger* quilUtilsLogger;

namespace QUILUtils {

// Sends one message of a foundation class: to `logger` (a quil::AbstractLogger*) when not null, else through
// the library route. `className` is the class name or tag written in the line.
void LogMessage(void* logger, quil::Log_Level level, const char* className, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogMessageV(void* logger, quil::Log_Level level, const char* className, const char* format, va_list args);

}  // namespace QUILUtils
