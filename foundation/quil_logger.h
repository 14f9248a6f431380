// quil::Logger: a logger with fixed context fields (session id, domain, sub-domain, component) that hands every
// message to the logging core under its identifier.
//
// Thread rules: any thread may log. The context fields are set (constructor, setSubDomain, setComponent) before
// other threads log through the object. Ownership: the logger holds the core singleton, not owned.
#pragma once

#include <cstdarg>
#include <string>

#include "foundation/forwarding_logger.h"

namespace quil {

class LoggingCore;

class Logger : public ForwardingLogger {
 public:
  explicit Logger(const char* identifier);
  Logger(const char* identifier, const char* sessionId, const char* domain, const char* subDomain,
         const char* component);

  // Not virtual, as the interface has no virtual destructor: never delete a logger through a base pointer.
  ~Logger() = default;

  bool setSubDomain(const char* value);
  bool setComponent(const char* value);

  // One line with a sub-domain, component and both extras of its own, at any level; the logger's own fields are
  // left as they are, so concurrent lines never take each other's (the application's log hook).
  virtual void logLine(Log_Level level, const char* lineSubDomain, const char* lineComponent, const char* extra1,
                       const char* extra2, const char* format, va_list args);

 protected:
  // trace … logit: the logger's component and the call's extras; logTrace … logFatal: the tag in place of the
  // component, the extra first. A null format, or a tagged call's null tag or extra, writes nothing.
  void write(const LogCall& call, const char* format, va_list args) override;

  LoggingCore* core;
  std::string sessionId;
  std::string domain;
  std::string subDomain;
  std::string component;
  std::string identifier;
};

}  // namespace quil
