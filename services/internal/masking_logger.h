// A logger that hands every line on with each of a set of secret texts, plain and percent-encoded, replaced by
// "****": to the application's logger, or through the library route when there is none.
//
// Thread rules: made and used on one thread, for the life of one request. Ownership: neither the target nor
// the secrets' source is owned; the secrets are copied.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "foundation/forwarding_logger.h"

class MaskingLogger : public quil::ForwardingLogger {
 public:
  MaskingLogger(quil::AbstractLogger* target, const std::vector<std::string>& secrets);

  // The text with every secret masked.
  std::string Masked(std::string text) const;

 protected:
  // An untagged line goes on by log (extra1 the first extra field, extra2 the component: tag or class name), a
  // tagged one by the tagged operation of its level.
  void write(const quil::LogCall& call, const char* format, va_list args) override;

 private:
  quil::AbstractLogger* const target_;
  std::vector<std::string> secrets_;
};
