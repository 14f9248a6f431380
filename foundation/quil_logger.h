// quil::Logger: a logger with fixed context fields (session id, domain, sub-domain, component) that hands every
// message to the logging core under its identifier.
//
// Thread rules: any thread may log. The context fields are set (constructor, setSubDomain, setComponent) before
// other threads log through the object. Ownership: the logger holds the core singleton, not owned.
#pragma once

#include <cstdarg>
#include <string>

#include "foundation/log_route.h"

namespace quil {

class LoggingCore;

class Logger : public AbstractLogger {
 public:
  explicit Logger(const char* identifier);
  Logger(const char* identifier, const char* sessionId, const char* domain, const char* subDomain,
         const char* component);

  // Not virtual, as the interface has no virtual destructor: never delete a logger through a base pointer.
  ~Logger() = default;

  bool setSubDomain(const char* value);
  bool setComponent(const char* value);

  void trace(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void warn(const char* extra, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void error(const char* extra, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void fatal(const char* extra, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void log(Log_Level level, const char* extra1, const char* extra2, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void logit(Log_Level level, const char* extra1, const char* extra2, const char* format, va_list args) override;
  void logTrace(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void logDebug(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void logInfo(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void logWarn(const char* tag, const char* extra, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void logError(const char* tag, const char* extra, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void logFatal(const char* tag, const char* extra, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  // One line with a sub-domain, component and both extras of its own, at any level; the logger's own fields are
  // left as they are, so concurrent lines never take each other's (the application's log hook).
  virtual void logLine(Log_Level level, const char* lineSubDomain, const char* lineComponent, const char* extra1,
                       const char* extra2, const char* format, va_list args);

 protected:
  // The core call of logTrace … logFatal: the tag in place of the component.
  void logTagged(Log_Level level, const char* tag, const char* extra, const char* format, va_list args);

  LoggingCore* core;
  std::string sessionId;
  std::string domain;
  std::string subDomain;
  std::string component;
  std::string identifier;
};

}  // namespace quil
