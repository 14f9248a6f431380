/*
 * Adds query parameters to a URL: the fragment is split off, each pair is encoded and appended,
 * and the fragment is put back last. Escapes already present in a key or value pass through, so
 * encoded input isn't encoded twice.
 */
#include "foundation/url_utils.h"

#include <cctype>

#include "foundation/string_utils.h"

namespace QUILUtils {
namespace URLUtils {
namespace {

bool StartsEscape(const std::string& text, size_t i) {
  // The length test comes first so that both digits exist: for "%4" it fails before text[i + 2] is
  // read.
  return i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
         std::isxdigit(static_cast<unsigned char>(text[i + 2]));
}

std::string EncodeQueryPart(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "%" without two hex digits after it is escaped itself: "50% a" becomes "50%25%20a", while
    // "%20" stays as it is.
    const bool structural =
        c == ' ' || c == '&' || c == '#' || c == '?' || c == '+' || (c == '%' && !StartsEscape(text, i));
    if (!structural) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

}  // namespace

std::string addQueryParamsToUrl(const std::string& url, const std::multimap<std::string, std::string>& parameters) {
  const size_t hash = url.find('#');
  std::string result = hash == std::string::npos ? url : url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
  std::map<std::string, std::string> existing;
  StringUtils::GetURLQueryParamsList(result, existing);
  bool haveParameter = !existing.empty();
  for (const auto& [key, value] : parameters) {
    result += haveParameter ? "&" : "?";
    result += EncodeQueryPart(key);
    result += "=";
    result += EncodeQueryPart(value);
    haveParameter = true;
  }
  return result + fragment;
}

}  // namespace URLUtils
}  // namespace QUILUtils
