// The process-wide registry of log targets: identifier → the ordered list of targets registered under it. A
// message for an identifier goes to each of its targets in registration order.
//
// Thread rules: any thread may log. The map is guarded by a reader/writer lock (logging shares it, registration
// takes it alone), so registration may overlap logging. Ownership: the core does not own the targets; whoever
// created a target deletes it after unregistering it.
#pragma once

#include <cstdarg>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/log_route.h"

namespace quil {

class LogTargetBase;

class LoggingCore {
 public:
  static LoggingCore* getInstance();

  bool registerTarget(LogTargetBase* target);
  bool unregisterTarget(LogTargetBase* target);

  // timeMs: the time of the event in milliseconds since 1970, 0 for now.
  void log(const char* identifier, Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4,
           const char* f5, const char* f6, const char* format, va_list args, unsigned long long timeMs);
  // A finished message, written unchanged ("%" is not interpreted).
  void log(const char* identifier, Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4,
           const char* f5, const char* f6, const char* message, unsigned long long timeMs);

  std::string generateSessionId();

  // For tests: the targets listed under an identifier.
  std::vector<LogTargetBase*> targetsOf(const std::string& identifier);

 private:
  LoggingCore() = default;
  void dispatch(const char* identifier, Log_Level level, const char* const fields[6], const char* format,
                va_list* args, unsigned long long timeMs);

  std::map<std::string, std::vector<LogTargetBase*>> targets;
  std::shared_mutex targetsMutex;
};

}  // namespace quil
