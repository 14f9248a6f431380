// A logger that hands every line on with each of a set of secret texts, plain and percent-encoded, replaced by
// "****": to the application's logger, or through the library route when there is none.
//
// Thread rules: made and used on one thread, for the life of one request. Ownership: neither the target nor
// the secrets' source is owned; the secrets are copied.
#pragma once

#include <string>
#include <vector>

#include "foundation/log_route.h"

class MaskingLogger : public quil::AbstractLogger {
 public:
  MaskingLogger(quil::AbstractLogger* target, const std::vector<std::string>& secrets);

  // The text with every secret masked.
  std::string Masked(std::string text) const;

  void trace(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void warn(const char* extra, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void error(const char* extra, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void fatal(const char* extra, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void log(quil::Log_Level level, const char* extra1, const char* extra2, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void logit(quil::Log_Level level, const char* extra1, const char* extra2, const char* format, va_list args) override;
  void logTrace(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void logDebug(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void logInfo(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void logWarn(const char* tag, const char* extra, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void logError(const char* tag, const char* extra, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void logFatal(const char* tag, const char* extra, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));

 private:
  // Every line ends here: extra1 is the first extra field, extra2 the component (tag or class name).
  void Forward(quil::Log_Level level, const char* extra1, const char* extra2, const char* format, va_list args);

  quil::AbstractLogger* const target_;
  std::vector<std::string> secrets_;
};
