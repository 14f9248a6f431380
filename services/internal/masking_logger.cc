/*
 * Formats each log line, replaces the secrets in it and passes the result on. The constructor
 * prepares the list of texts once, and write runs every line through Masked before it chooses one
 * of three ways out.
 */
#include "services/internal/masking_logger.h"

#include <algorithm>

#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/text_format.h"

namespace {

constexpr char kMask[] = "****";

}  // namespace

MaskingLogger::MaskingLogger(quil::AbstractLogger* target, const std::vector<std::string>& secrets) : target_(target) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    secrets_.push_back(secret);
    std::string encoded = secret;
    // The encoded form is added only when it differs, so a secret of plain letters is searched for
    // once.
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

void MaskingLogger::write(const quil::LogCall& call, const char* format, va_list args) {
  // Formatting comes first, because a secret usually arrives as an argument and is not in the
  // format text.
  const std::string text = Masked(QUILUtils::FormatV(format, args));
  const char* name = call.tagged ? call.tag : call.extra2;
  if (target_ == nullptr) {
    // The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
    QUILUtils::LogMessage(nullptr, call.level, name, "%s", text.c_str());
  } else if (call.tagged) {
    quil::WriteTaggedLine(target_, call.level, call.tag, call.extra1, text);
  } else {
    target_->log(call.level, call.extra1 != nullptr ? call.extra1 : "", call.extra2 != nullptr ? call.extra2 : "",
                 "%s", text.c_str());
  }
}
