/*
 * Keeps a list of targets for each identifier and hands a message to every target registered under
 * its identifier. Both log overloads end in dispatch, which holds targetsMutex shared while the
 * targets write; registering and unregistering take it exclusively. Unregistering therefore waits
 * for writes in progress, and an owner may delete its target only afterwards, since the lists hold
 * bare pointers.
 */
#include "foundation/logging_core.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "foundation/log_target_default.h"
#include "platform/own_process.h"

namespace quil {

LoggingCore* LoggingCore::getInstance() {
  static LoggingCore instance;
  return &instance;
}

bool LoggingCore::registerTarget(LogTargetBase* target) {
  if (target == nullptr) return false;
  std::unique_lock<std::shared_mutex> guard(targetsMutex);
  // The hook runs before the duplicate check: a refusal leaves the map untouched, and a second
  // registration calls the hook again but adds neither an entry nor a reference.
  if (!target->onRegisterTarget()) return false;
  auto& list = targets[target->getIdentifier()];
  if (std::find(list.begin(), list.end(), target) != list.end()) return true;
  target->incrementRefCount();
  list.push_back(target);
  return true;
}

bool LoggingCore::unregisterTarget(LogTargetBase* target) {
  if (target == nullptr) return false;
  std::unique_lock<std::shared_mutex> guard(targetsMutex);
  // Looks under the target's present identifier, so that must not change while it is registered.
  auto found = targets.find(target->getIdentifier());
  if (found == targets.end()) return true;
  auto& list = found->second;
  auto position = std::find(list.begin(), list.end(), target);
  if (position == list.end()) return false;
  list.erase(position);
  // This destroys the vector behind list, which must not be used below.
  if (list.empty()) targets.erase(found);
  target->decrementRefCount();
  if (target->getRefCount() == 0) return target->onUnregisterTarget();
  return true;
}

void LoggingCore::dispatch(const char* identifier, Log_Level level, const char* const fields[6], const char* format,
                           va_list* args, unsigned long long timeMs) {
  if (identifier == nullptr) return;
  // Held through the writes, so a target must not register or unregister from within writeLog.
  std::shared_lock<std::shared_mutex> guard(targetsMutex);
  auto found = targets.find(identifier);
  if (found == targets.end()) return;
  for (LogTargetBase* target : found->second) {
    if (args == nullptr) {
      target->writeLog(level, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], format, nullptr,
                       timeMs, true);
      continue;
    }
    // Each target consumes its own copy of the arguments.
    va_list copy;
    va_copy(copy, *args);
    target->writeLog(level, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], format, &copy, timeMs,
                     true);
    va_end(copy);
  }
}

void LoggingCore::log(const char* identifier, Log_Level level, const char* f1, const char* f2, const char* f3,
                      const char* f4, const char* f5, const char* f6, const char* format, va_list args,
                      unsigned long long timeMs) {
  const char* fields[6] = {f1, f2, f3, f4, f5, f6};
  va_list copy;
  // Where va_list is an array type, the parameter has decayed to a pointer and &args would have
  // the wrong type; a local copy has the right one.
  va_copy(copy, args);
  dispatch(identifier, level, fields, format, &copy, timeMs);
  va_end(copy);
}

void LoggingCore::log(const char* identifier, Log_Level level, const char* f1, const char* f2, const char* f3,
                      const char* f4, const char* f5, const char* f6, const char* message,
                      unsigned long long timeMs) {
  const char* fields[6] = {f1, f2, f3, f4, f5, f6};
  dispatch(identifier, level, fields, message, nullptr, timeMs);
}

std::string LoggingCore::generateSessionId() { return std::to_string(platform::ProcessId()); }

std::vector<LogTargetBase*> LoggingCore::targetsOf(const std::string& identifier) {
  std::shared_lock<std::shared_mutex> guard(targetsMutex);
  auto found = targets.find(identifier);
  // The caller gets a copy of the list, but the pointers in it do not keep the targets alive.
  return found == targets.end() ? std::vector<LogTargetBase*>() : found->second;
}

}  // namespace quil
