#include "services/internal/masking_logger.h"

#include <algorithm>

#include "foundation/string_utils.h"
#include "foundation/text_format.h"

namespace {

constexpr char kMask[] = "****";

}  // namespace

MaskingLogger::MaskingLogger(quil::AbstractLogger* target, const std::vector<std::string>& secrets) : target_(target) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    secrets_.push_back(secret);
    std::string encoded = secret;
    if (StringUtils::GetURLEncodedString(encoded) && encoded != secret) secrets_.push_back(encoded);
  }
  // Longer texts first, so that a secret holding another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string MaskingLogger::Masked(std::string text) const {
  for (const std::string& secret : secrets_) StringUtils::Replace(text, secret, kMask);
  return text;
}

void MaskingLogger::Forward(quil::Log_Level level, const char* extra1, const char* extra2, const char* format,
                            va_list args) {
  const std::string text = Masked(QUILUtils::FormatV(format, args));
  if (target_ != nullptr) {
    target_->log(level, extra1 != nullptr ? extra1 : "", extra2 != nullptr ? extra2 : "", "%s", text.c_str());
  } else {
    QUILUtils::LogMessage(nullptr, level, extra2, "%s", text.c_str());
  }
}

#define MASKING_FORWARD(level, extra1, extra2)    \
  do {                                            \
    va_list args;                                 \
    va_start(args, format);                       \
    Forward(level, extra1, extra2, format, args); \
    va_end(args);                                 \
  } while (0)

#define MASKING_TAGGED(call, level, ...)                               \
  do {                                                                 \
    va_list args;                                                      \
    va_start(args, format);                                            \
    const std::string text = Masked(QUILUtils::FormatV(format, args)); \
    va_end(args);                                                      \
    if (target_ != nullptr) {                                          \
      target_->call(__VA_ARGS__, "%s", text.c_str());                  \
    } else {                                                           \
      QUILUtils::LogMessage(nullptr, level, tag, "%s", text.c_str());  \
    }                                                                  \
  } while (0)

void MaskingLogger::trace(const char* format, ...) { MASKING_FORWARD(quil::QUIL_LOG_TRACE, "", ""); }
void MaskingLogger::debug(const char* format, ...) { MASKING_FORWARD(quil::QUIL_LOG_DEBUG, "", ""); }
void MaskingLogger::info(const char* format, ...) { MASKING_FORWARD(quil::QUIL_LOG_INFO, "", ""); }
void MaskingLogger::warn(const char* extra, const char* format, ...) {
  MASKING_FORWARD(quil::QUIL_LOG_WARN, extra, "");
}
void MaskingLogger::error(const char* extra, const char* format, ...) {
  MASKING_FORWARD(quil::QUIL_LOG_ERROR, extra, "");
}
void MaskingLogger::fatal(const char* extra, const char* format, ...) {
  MASKING_FORWARD(quil::QUIL_LOG_FATAL, extra, "");
}
void MaskingLogger::log(quil::Log_Level level, const char* extra1, const char* extra2, const char* format, ...) {
  MASKING_FORWARD(level, extra1, extra2);
}
void MaskingLogger::logit(quil::Log_Level level, const char* extra1, const char* extra2, const char* format,
                          va_list args) {
  Forward(level, extra1, extra2, format, args);
}
void MaskingLogger::logTrace(const char* tag, const char* format, ...) {
  MASKING_TAGGED(logTrace, quil::QUIL_LOG_TRACE, tag);
}
void MaskingLogger::logDebug(const char* tag, const char* format, ...) {
  MASKING_TAGGED(logDebug, quil::QUIL_LOG_DEBUG, tag);
}
void MaskingLogger::logInfo(const char* tag, const char* format, ...) {
  MASKING_TAGGED(logInfo, quil::QUIL_LOG_INFO, tag);
}
void MaskingLogger::logWarn(const char* tag, const char* extra, const char* format, ...) {
  MASKING_TAGGED(logWarn, quil::QUIL_LOG_WARN, tag, extra);
}
void MaskingLogger::logError(const char* tag, const char* extra, const char* format, ...) {
  MASKING_TAGGED(logError, quil::QUIL_LOG_ERROR, tag, extra);
}
void MaskingLogger::logFatal(const char* tag, const char* extra, const char* format, ...) {
  MASKING_TAGGED(logFatal, quil::QUIL_LOG_FATAL, tag, extra);
}

#undef MASKING_FORWARD
#undef MASKING_TAGGED
