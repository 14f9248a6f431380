#include "package_manager/internal/pdm_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "download_engine/logger_bridge.h"

namespace morva::PackageDownloadManager::internal {
namespace {

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

quil::AbstractLogger* CurrentLogger() { return LoggerBridge::GetInstance()->getLoggerPtr(); }

void LogWarn(const char* tag, const char* format, ...) {
  quil::AbstractLogger* logger = CurrentLogger();
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  logger->warn(tag, "%s", text.c_str());
}

void LogError(const char* tag, const char* format, ...) {
  quil::AbstractLogger* logger = CurrentLogger();
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  logger->error(tag, "%s", text.c_str());
}

void LogDebug(const char* format, ...) {
  quil::AbstractLogger* logger = CurrentLogger();
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  logger->debug("%s", text.c_str());
}

}  // namespace morva::PackageDownloadManager::internal
