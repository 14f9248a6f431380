// quil::TaggedLog: the log of one component, every line under the component's tag: `log(level, format, ...)`, or
// `log.coded(level, code, format, ...)` for a line that carries a code ("InitError") as its first extra field.
// A log made with a logger lookup (or the logger itself) writes through the logger the lookup gives at that line
// (it may come after the component): TRACE … ERROR by the logger's tagged operation of that level, any other level
// as FATAL, the code as the extra of WARN and above. A log made with `UnderLoggerComponent` keeps the logger's own
// component instead: TRACE … INFO by trace … info, WARN and above by warn … fatal with the tag as the extra (the
// code is not written). A log made with its tag alone writes through the application log hook, in the
// application's domain ("ZEPHB"), with the code. Nothing is written while there is no logger (or no hook).
//
// Thread rules: any thread, when the lookup may be called from any thread. Ownership: the tag is not copied; it
// lives as long as the log (a constant of the component). A logger handed in itself is not owned.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "foundation/log_route.h"

namespace quil {

// One finished line of a tagged log to `logger`: logTrace … logError by `level`, logFatal for any other level,
// `code` as the extra of WARN and above ("" when null). Nothing when `logger` is null.
void WriteTaggedLine(AbstractLogger* logger, Log_Level level, const char* tag, const char* code,
                     const std::string& text);

class TaggedLog {
 public:
  // The logger of the moment; null while there is none.
  using LoggerLookup = std::function<AbstractLogger*()>;

  // Lines through the application log hook.
  explicit TaggedLog(const char* tag) : tag_(tag) {}
  // Lines through the logger `lookup` gives; a text longer than `textLimit` - 1 bytes is cut there (0: never).
  TaggedLog(const char* tag, LoggerLookup lookup, size_t textLimit = 0)
      : tag_(tag), lookup_(std::move(lookup)), textLimit_(textLimit) {}
  // Lines through `logger` (null: none), for code handed its logger.
  TaggedLog(const char* tag, AbstractLogger* logger) : tag_(tag), lookup_([logger] { return logger; }) {}

  // Lines through the logger `lookup` gives, under the logger's own component, `tag` the extra of WARN and above.
  static TaggedLog UnderLoggerComponent(const char* tag, LoggerLookup lookup) {
    TaggedLog log(tag, std::move(lookup));
    log.tagAsExtra_ = true;
    return log;
  }

  void operator()(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void coded(int level, const char* code, const char* format, ...) const __attribute__((format(printf, 4, 5)));

  const char* tag() const { return tag_; }

 private:
  void write(int level, const char* code, const char* format, va_list args) const;

  const char* tag_;
  LoggerLookup lookup_;
  size_t textLimit_ = 0;
  bool tagAsExtra_ = false;
};

}  // namespace quil
