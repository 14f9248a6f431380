/*
 * Turns printf-style calls into finished text and sends it through the quil core to the one file
 * target owned here. A log call passes its level switch in logSwitched, is formatted into a stack
 * buffer, takes a copy of the context and goes on to sendMessageToQUILLogger, which asks for the
 * cross-process flag around the core's write. setLogLevel changes those switches and that context,
 * and sends its own two lines by the same last step.
 */
#include "foundation/logger.h"

#include <cstdio>

#include "foundation/log_target_default.h"
#include "foundation/logging_core.h"

namespace {

constexpr char kFacadeIdentifier[] = "MSU";
constexpr char kFacadeLogFile[] = "QZApp.log";
constexpr char kBuildVersion[] = "10.0.0.254";
constexpr char kBuildVersionLine[] = "Build Version - %s";
constexpr char kVerbosityLine[] = "Logging Level verbosity Set  to %d";
constexpr size_t kFacadeBufferSize = 1024;

}  // namespace

Logger* Logger::getInstance() {
  static Logger instance;
  return &instance;
}

// The target gets its level and file before it is registered, because from then on the core can
// hand it messages.
Logger::Logger() : quil::Logger(kFacadeIdentifier) {
  std::string logs;
  quil::getTempPath(logs);  // the user's Logs folder, created when missing; failures are ignored
  flag = std::make_unique<MRVLoggingFileOperationFlag>();
  flag->createFlag();
  target = std::make_unique<quil::LogTargetDefault>(kFacadeIdentifier);
  target->setLogLevel(quil::QUIL_LOG_INFO);
  target->setLogFile(kFacadeLogFile, "");
  core->registerTarget(target.get());
  sessionId = core->generateSessionId();
  domain = kFacadeIdentifier;
}

// The core keeps a bare pointer to the target, so it must be unregistered before the members are
// destroyed.
Logger::~Logger() {
  flag->finalizeFlag();
  core->unregisterTarget(target.get());
}

std::string Logger::logFilePath() const { return target->getLogFilePath(); }

void Logger::setLogLevel(int level, const char* newSubDomain, const char* newSessionId) {
  if (level >= LOG_FATAL && level <= LOG_TRACE) {
    // Reverses the scale: level 1 gives 60, 4 gives 30 and 6 gives 10.
    target->setLogLevel(static_cast<quil::Log_Level>(70 - 10 * level));
  }
  // Read back from the target, not taken from the argument, so an out-of-range level such as 9
  // still turns on the switches that the target's present level admits.
  const int effective = target->getLogLevel();
  if (effective <= quil::QUIL_LOG_TRACE) traceEnabled = true;
  if (effective <= quil::QUIL_LOG_DEBUG) debugEnabled = true;
  if (effective <= quil::QUIL_LOG_INFO) infoEnabled = true;
  if (effective <= quil::QUIL_LOG_WARN) warnEnabled = true;
  if (effective <= quil::QUIL_LOG_ERROR) errorEnabled = true;
  if (effective <= quil::QUIL_LOG_FATAL) fatalEnabled = true;
  std::string session;
  std::string sub;
  {
    std::lock_guard<std::mutex> guard(contextMutex);
    if (newSubDomain) subDomain = newSubDomain;
    if (newSessionId) sessionId = newSessionId;
    session = sessionId;
    sub = subDomain;
  }
  if (newSubDomain == nullptr) return;
  char text[kFacadeBufferSize];
  snprintf(text, sizeof text, kBuildVersionLine, kBuildVersion);
  sendMessageToQUILLogger(quil::QUIL_LOG_INFO, session.c_str(), domain.c_str(), sub.c_str(), newSubDomain, "", "",
                          text);
  snprintf(text, sizeof text, kVerbosityLine, level);
  sendMessageToQUILLogger(quil::QUIL_LOG_INFO, session.c_str(), domain.c_str(), sub.c_str(), newSubDomain, "", "",
                          text);
}

void Logger::logSwitched(const std::atomic<bool>& enabled, quil::Log_Level level, const char* tag,
                         const char* format, va_list args) {
  if (!enabled || tag == nullptr || format == nullptr) return;
  char text[kFacadeBufferSize] = {};
  // Longer text is cut: the size passed is 1023, which leaves room for 1022 characters and the
  // terminator.
  vsnprintf(text, kFacadeBufferSize - 1, format, args);
  std::string session;
  std::string sub;
  {
    // The copies stay valid if setLogLevel replaces the texts meanwhile, and the mutex is free
    // again before the file is written.
    std::lock_guard<std::mutex> guard(contextMutex);
    session = sessionId;
    sub = subDomain;
  }
  sendMessageToQUILLogger(level, session.c_str(), domain.c_str(), sub.c_str(), tag, "", "", text);
}

// A macro because va_start works only inside the variadic function itself; it relies on parameters
// named tag and format.
#define FACADE_MESSAGE(enabled, level) \
  va_list args;                        \
  va_start(args, format);              \
  logSwitched(enabled, level, tag, format, args); \
  va_end(args)

void Logger::logTrace(const char* tag, const char* format, ...) { FACADE_MESSAGE(traceEnabled, quil::QUIL_LOG_TRACE); }
void Logger::logDebug(const char* tag, const char* format, ...) { FACADE_MESSAGE(debugEnabled, quil::QUIL_LOG_DEBUG); }
void Logger::logInfo(const char* tag, const char* format, ...) { FACADE_MESSAGE(infoEnabled, quil::QUIL_LOG_INFO); }
void Logger::logWarn(const char* tag, const char* format, ...) { FACADE_MESSAGE(warnEnabled, quil::QUIL_LOG_WARN); }
void Logger::logError(const char* tag, const char* format, ...) { FACADE_MESSAGE(errorEnabled, quil::QUIL_LOG_ERROR); }
void Logger::logFatal(const char* tag, const char* format, ...) { FACADE_MESSAGE(fatalEnabled, quil::QUIL_LOG_FATAL); }

#undef FACADE_MESSAGE

bool Logger::sendMessageToQUILLogger(quil::Log_Level level, const char* sessionIdText, const char* domainText,
                                     const char* subDomainText, const char* tag, const char* extra1,
                                     const char* extra2, const char* message) {
  // A message whose flag cannot be had in time is still written; only the result tells.
  const bool taken = flag->startFileOperation();
  core->log(kFacadeIdentifier, level, sessionIdText, domainText, subDomainText, tag, extra1, extra2, message, 0);
  // When the flag was not taken, && skips endFileOperation, so nothing unheld is released.
  return taken && flag->endFileOperation();
}
