/*
 * Takes URLs apart with libcurl and answers which of them may be fetched. ParseUrl loads the text
 * into a handle and reads it back part by part through Part, and the scheme and download checks
 * work on its result instead of on the text. RedirectTarget only resolves an address; applying
 * IsAllowedDownloadUrl to the result is left to its caller.
 */
#include "platform/url_parts.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace platform {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One part; nullopt when the URL has none.
std::optional<std::string> Part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  // libcurl allocates the text for the caller, so it is copied before curl_free releases it.
  std::string part(text);
  curl_free(text);
  return part;
}

}  // namespace

std::optional<UrlParts> ParseUrl(const std::string& url, const UrlParseOptions& options) {
  // c_str() ends at the first NUL, so libcurl would otherwise parse a shorter URL than the string
  // the caller holds.
  if (url.empty() || url.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // Any scheme is taken apart; the callers decide which they accept.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (options.allowSpaces ? CURLU_ALLOW_SPACE : 0u);
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  const std::optional<std::string> scheme = Part(handle.get(), CURLUPART_SCHEME);
  const std::optional<std::string> host = Part(handle.get(), CURLUPART_HOST);
  if (!scheme || scheme->empty() || !host || host->empty()) return std::nullopt;
  parts.scheme = Lower(*scheme);
  parts.host = Lower(*host);
  parts.port = Part(handle.get(), CURLUPART_PORT).value_or("");
  parts.hasUserInfo = Part(handle.get(), CURLUPART_USER).has_value() ||
                      Part(handle.get(), CURLUPART_PASSWORD).has_value() ||
                      Part(handle.get(), CURLUPART_OPTIONS).has_value();
  parts.path = Part(handle.get(), CURLUPART_PATH).value_or("/");
  parts.hasQuery = Part(handle.get(), CURLUPART_QUERY).has_value();
  parts.hasFragment = Part(handle.get(), CURLUPART_FRAGMENT).has_value();
  return parts;
}

std::string UrlScheme(const std::string& url) {
  UrlParseOptions options;
  options.allowSpaces = true;
  const std::optional<UrlParts> parts = ParseUrl(url, options);
  return parts ? parts->scheme : std::string();
}

bool IsAllowedDownloadUrl(const std::string& url) {
  UrlParseOptions options;
  options.allowSpaces = true;
  const std::optional<UrlParts> parts = ParseUrl(url, options);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  // IsLoopbackHost compares "localhost" exactly and expects brackets around IPv6, which holds
  // because ParseUrl has already normalised the host.
  return parts->scheme == "http" && IsLoopbackHost(parts->host);
}

std::optional<std::string> RedirectTarget(const std::string& from, const std::string& location) {
  if (location.empty() || location.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  // Set on the base, a relative reference is resolved against it; an absolute one replaces it.
  if (curl_url_set(handle.get(), CURLUPART_URL, from.c_str(), flags) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), flags | CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  return Part(handle.get(), CURLUPART_URL);
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  // "[::1]" has five characters; substr(1, 3) leaves "::1", the form inet_pton reads.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1 &&
           std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
  }
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace platform
