/*
 * Builds the texts for the install helper's pipe: a token hashed from a UTC stamp between two
 * words, and XML messages assembled through the parser. The failures both functions detect come
 * back as an empty string, so callers must test for that before sending.
 */
#include "foundation/install_helper_messages.h"

#include <cstdio>

#include "foundation/crypt_utils.h"
#include "foundation/xml_parser.h"

std::string BuildAuthTokenAt(const AuthTokenWords& words, std::time_t when) {
  std::tm utc{};
  if (gmtime_r(&when, &utc) == nullptr) return {};
  char stamp[32];
  // Seconds are left out, so the token stays the same within one minute. tm_mon 2 and tm_year 124
  // print as 03 and 2024.
  std::snprintf(stamp, sizeof stamp, "%02d%02d%04d:%02d:%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900,
                utc.tm_hour, utc.tm_min);
  const std::string text = words.prefix + stamp + words.suffix;
  unsigned char* digest = nullptr;
  uint32_t length = 0;
  if (QUILUtils::CryptUtils::getHash(text.data(), text.size(), digest, length) != 0 || digest == nullptr) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 16; ++i) {  // the 16 bytes of the digest
    token.push_back(kDigits[digest[i] >> 4]);
    token.push_back(kDigits[digest[i] & 0x0F]);
  }
  // The digest array belongs to this function once getHash succeeds.
  delete[] digest;
  return token;
}

std::string BuildInstallHelperMessage(const std::string& msgId,
                                      std::initializer_list<std::pair<const char*, std::string>> children) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  std::string xml;
  if (!document.initWithXMLString("<msg/>") || !document.getRootNode(root) ||
      !document.addChildToNode("msgId", msgId, root)) {
    return {};
  }
  for (const auto& [name, value] : children) {
    if (!document.addChildToNode(name, value, root)) return {};
  }
  return document.getXMLString(xml) ? xml : std::string();
}
