/*
 * Sends the library's log messages to a file through one logger for the whole process.
 * OpenHelperLog hooks LogToFile into the library's function pointer and then builds the target and
 * the logger; as long as g_logger is null, LogToFile drops what it gets.
 */
#include "tools/lumera-helper/helper_log.h"

#include <cstdarg>
#include <string>

#include "foundation/log_route.h"
#include "foundation/log_target_default.h"
#include "foundation/logging_core.h"
#include "foundation/quil_logger.h"
#include "foundation/tagged_log.h"
#include "foundation/text_format.h"
#include "platform/well_known_folders.h"

namespace lumera_helper {
namespace {

constexpr char kLogIdentifier[] = "LMHelperTool_Logs";
constexpr char kLogFileName[] = "ZEPH.log";
constexpr char kLogFolder[] = "Lumera/MLM";
constexpr char kDomain[] = "Admin";
constexpr char kSubDomain[] = "Setup";
constexpr char kComponent[] = "LMHelperTool";

quil::Logger* g_logger = nullptr;  // set once, before other threads log

void LogToFile(quil::Log_Level level, const char*, const char* className, const char*, const char*,
               const char* format, ...) {
  if (g_logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = QUILUtils::FormatV(format, args);
  va_end(args);
  // A message without a class name goes out under kComponent.
  quil::WriteTaggedLine(g_logger, level, className != nullptr ? className : kComponent, "", text);
}

}  // namespace

bool OpenHelperLog() {
  // The route is set first, so messages logged while the folder is prepared, or after a failed
  // start, end in LogToFile and are dropped.
  quilUtilsLogMessageFnPtr = &LogToFile;
  const std::string folder = platform::PreparePrivateLogFolder(kLogFolder);
  if (folder.empty()) return false;
  // Lives as long as the process: threads may log until it ends.
  auto* target = new quil::LogTargetDefault(kLogIdentifier);
  if (!target->setLogFile(kLogFileName, folder.c_str())) {
    // Not registered yet, so the target is still this function's to delete.
    delete target;
    return false;
  }
  target->setLogLevel(quil::QUIL_LOG_INFO);
  quil::LoggingCore::getInstance()->registerTarget(target);
  g_logger = new quil::Logger(kLogIdentifier, "", kDomain, kSubDomain, kComponent);
  return true;
}

}  // namespace lumera_helper
