// quil::ForwardingLogger: a quil::AbstractLogger whose fourteen operations all end in one call, `write`, with what
// the operation was given; a logger derived from it says only where a line goes.
//
// trace … fatal and log end in the virtual logit (a logger that replaces logit receives them all), and logit in
// write, untagged, with the extras the operation was given (trace … info: "" and ""; warn … fatal: their extra
// and ""). logTrace … logFatal end in write, tagged, with their tag and their extra (logTrace … logInfo: ""), the
// second extra "". Texts are handed on as given, null included; nothing is formatted here.
//
// Thread rules: those of the derived logger's write.
#pragma once

#include <cstdarg>

#include "foundation/log_route.h"

namespace quil {

// What one operation of a logger was given besides its format and arguments.
struct LogCall {
  Log_Level level;
  bool tagged;         // logTrace … logFatal
  const char* tag;     // their tag; null for the untagged operations
  const char* extra1;  // the first extra (warn … fatal and logWarn … logFatal: their extra)
  const char* extra2;  // the second extra (log and logit only)
};

class ForwardingLogger : public AbstractLogger {
 public:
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

 protected:
  ~ForwardingLogger() = default;

  // Where every operation ends; `args` belongs to the operation and may be read once.
  virtual void write(const LogCall& call, const char* format, va_list args) = 0;
};

}  // namespace quil
