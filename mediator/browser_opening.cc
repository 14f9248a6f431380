/*
 * Sorts out which addresses and files may reach the browser and builds the URLs for them. Both web
 * link tests rest on OriginParts, which takes what ui::BridgeOrigins::OriginOf accepts and splits
 * it into scheme, host and whole origin. OpenWebLink calls the process helper only after that test
 * passes. DocumentFileUrl and PelisSearchUrl open nothing: they return strings, escaped by
 * PercentEncoded.
 */
#include "mediator/browser_opening.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "app/application_context_interface.h"
#include "foundation/process_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "ui/bridge_origins.h"

namespace mediator {

namespace {

constexpr char kHttps[] = "https";
constexpr char kSchemeSeparator[] = "://";
constexpr char kFileUrlPrefix[] = "file://";
constexpr char kDesktopEntryExtension[] = ".desktop";
constexpr char kPelisSearchPath[] = "/go/search_pelis_panel";
// A printf-style format: the %s takes the one C string that OpenWebLink passes.
constexpr char kLinkRefused[] = "Refused to open a link with the scheme \"%s\": only web links open in the browser.";
constexpr char kNoScheme[] = "(none)";

// DocumentFileUrl puts one of these texts in its reason when it returns nullopt; on success it
// leaves the caller's reason as it was.
constexpr char kNotAPath[] = "not a path";
constexpr char kNotAbsolute[] = "not an absolute path";
constexpr char kNoSuchFile[] = "no such file";
constexpr char kNotRegular[] = "not a regular file";
constexpr char kExecutable[] = "an executable file";
constexpr char kDesktopEntry[] = "a desktop entry";

// The size test comes first because the unsigned subtraction would wrap round for a text shorter
// than the ending.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Letters, digits and "-._~" stay; with keepSlash "/" too; every other byte becomes %XX.
std::string PercentEncoded(const std::string& text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The 0x80 bound keeps bytes above ASCII out whatever the C locale calls a letter, so a UTF-8
    // "é" becomes "%C3%A9".
    if ((c < 0x80 && std::isalnum(c)) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || (keepSlash && ch == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;  // without the port; IPv6 in brackets
  std::string text;  // scheme://host[:port] as browsers write it
};

std::optional<Origin> OriginParts(const std::string& url) {
  const std::optional<std::string> origin = ui::BridgeOrigins::OriginOf(url);
  if (!origin) return std::nullopt;
  const size_t separator = origin->find(kSchemeSeparator);
  if (separator == std::string::npos) return std::nullopt;
  Origin parts{origin->substr(0, separator), origin->substr(separator + 3), *origin};
  // A colon counts as the port's only when no "]" follows it: "[::1]:8080" is cut to "[::1]",
  // while the last colon of a bare "[::1]" lies inside the brackets and stays.
  const size_t portColon = parts.host.rfind(':');
  if (portColon != std::string::npos && parts.host.find(']', portColon) == std::string::npos) {
    parts.host.resize(portColon);
  }
  return parts;
}

// Capitals fail here, so the host has to arrive in lower case; bracketed IPv6 hosts fail too.
bool IsDomainName(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

// Looks at syntax alone, so a result does not mean a web link: "JavaScript:x" gives "javascript"
// and "host:80" gives "host". In "a/b:c" the slash before the colon gives "".
std::string LinkScheme(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return StringUtils::ToLower(url.substr(0, colon));
}

bool IsWebLink(const std::string& url) { return OriginParts(url).has_value(); }

bool IsMakerWebSite(const std::string& url, const std::string& webSiteBaseUrl) {
  const std::optional<Origin> origin = OriginParts(url);
  if (!origin) return false;
  const std::string domain = kMakerWebDomain;
  // The dot put before the domain makes the suffix match start at a label boundary. The host has
  // lost its port by now, so this branch accepts any port, whereas the comparison of origins below
  // includes it.
  if (origin->scheme == kHttps && IsDomainName(origin->host) &&
      (origin->host == domain || EndsWith(origin->host, "." + domain))) {
    return true;
  }
  // The environment's own web site; the host table admits https, and http only for loopback hosts.
  const std::optional<Origin> site = OriginParts(webSiteBaseUrl);
  return site && site->text == origin->text;
}

bool OpenWebLink(const std::string& url, bool withParams, const char* tag) {
  if (!IsWebLink(url)) {
    const std::string scheme = LinkScheme(url);
    const quil::TaggedLog log{tag, getRegisteredApplicationLogger};
    // Only the scheme is logged, not the URL. It can read "https" for a refused link, since
    // OriginParts also fails for reasons other than the scheme.
    log(quil::QUIL_LOG_WARN, kLinkRefused, scheme.empty() ? kNoScheme : scheme.c_str());
    return false;
  }
  QUILUtils::ProcessUtils::OpenURL(url, withParams);
  return true;
}

std::optional<std::string> DocumentFileUrl(const std::string& path, std::string& reason) {
  std::string named = path;
  std::replace(named.begin(), named.end(), '\\', '/');
  // System calls end a path at the first NUL, so with one inside, the file looked up would differ
  // from the name checked here.
  if (named.empty() || named.find('\0') != std::string::npos) {
    reason = kNotAPath;
    return std::nullopt;
  }
  // A relative path would otherwise resolve against the process's working directory.
  if (named[0] != '/') {
    reason = kNotAbsolute;
    return std::nullopt;
  }
  std::error_code error;
  // Follows all symbolic links and fails for a missing file, so the checks below and the returned
  // URL concern the real target. Any other failure to resolve gets the same reason.
  const std::filesystem::path resolved = std::filesystem::canonical(named, error);
  if (error) {
    reason = kNoSuchFile;
    return std::nullopt;
  }
  const std::filesystem::file_status status = std::filesystem::status(resolved, error);
  if (error || !std::filesystem::is_regular_file(status)) {
    reason = kNotRegular;
    return std::nullopt;
  }
  using std::filesystem::perms;
  // One execute bit of the three is enough to refuse: mode 0644 passes, 0744 does not.
  if ((status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none) {
    reason = kExecutable;
    return std::nullopt;
  }
  // The name the page gave and the one the links lead to: either may be what the desktop reads.
  if (EndsWith(StringUtils::ToLower(named), kDesktopEntryExtension) ||
      EndsWith(StringUtils::ToLower(resolved.string()), kDesktopEntryExtension)) {
    // Both names were lower-cased for the test, so "x.DESKTOP" ends here too.
    reason = kDesktopEntry;
    return std::nullopt;
  }
  return kFileUrlPrefix + PercentEncoded(resolved.string(), true);
}

std::string PelisSearchUrl(const std::string& webSiteBaseUrl, const std::string& query, const std::string& locale,
                           const std::string& clientId) {
  // Escaping keeps a value inside its own parameter: the query "a&b=c" is sent as "a%26b%3Dc". The
  // base goes in unchanged and should not end in "/", because the path begins with one.
  return webSiteBaseUrl + kPelisSearchPath + "?k=" + PercentEncoded(query, false) +
         "&sso_inbound=1&locale=" + PercentEncoded(locale, false) + "&x-product=" + PercentEncoded(clientId, false);
}

}  // namespace mediator
