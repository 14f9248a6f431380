// LoggerBridge: the process-wide holder through which the workflow hands the application's logger and a name to
// the package download manager, which writes its messages through that logger.
//
// Thread rules: any thread; the pair is guarded by a mutex, so a reader sees either the old or the new pair.
// Set it before the readers start: a reader keeps the pointer it took. Ownership: the logger is not owned; the
// caller keeps it alive while it is set. The singleton lives until process exit.
#pragma once

#include <mutex>
#include <string>

#include "foundation/log_route.h"

class LoggerBridge {
 public:
  static LoggerBridge* GetInstance();
  // The handed-over logger of the singleton, or null (the logger lookup of the package download manager's logs).
  static quil::AbstractLogger* HandedOverLogger() { return GetInstance()->getLoggerPtr(); }

  void setLoggerInfo(quil::AbstractLogger* logger, const std::string& name);
  quil::AbstractLogger* getLoggerPtr();
  std::string getLoggerName();

 private:
  LoggerBridge() = default;

  std::mutex mutex;
  quil::AbstractLogger* logger = nullptr;
  std::string name;
};
