// What the pages may open in the user's browser, and how: web links (http and https only), documents on disk as
// file URLs, the maker's web site (which a jump token may sign the browser in to), and the web site's search of
// the Pelis panel.
//
// - A web link is an http or https URL (the scheme in any case) with a host and no user name in it. Anything else
//   (another scheme such as "javascript:" or "file:", a bare path) is refused with a WARN that names the scheme.
// - The maker's web site is https on the maker's domain or one of its subdomains, or the origin (scheme, host and
//   port) of the environment's web site base address, which in the LOCAL environment is the loopback stand-in.
//   "evil-morva.com", "morva.com.evil.test" and "https://morva.com@evil.test" are not.
// - A document is an absolute path (backslashes read as "/") of an existing regular file without execute bits and
//   not a desktop entry (".desktop"); its URL is "file://" and the percent-encoded path the links resolve to.
//
// Opening goes through QUILUtils::ProcessUtils::OpenURL (xdg-open as the console user, with the analytics query
// parameters when asked). Thread rules: no state; any thread.
#pragma once

#include <optional>
#include <string>

namespace mediator {

// The maker's web domain: its own pages and those of its subdomains.
inline constexpr char kMakerWebDomain[] = "morva.com";

// The scheme a link names, lower-cased; "" when it names none (a bare path or no link at all).
std::string LinkScheme(const std::string& url);
// True for a web link (see above).
bool IsWebLink(const std::string& url);
// True for a page of the maker's web site (see above); webSiteBaseUrl is the environment's web site base address.
bool IsMakerWebSite(const std::string& url, const std::string& webSiteBaseUrl);

// Opens a web link in the default browser, with the analytics query parameters when withParams is set. False, and
// a WARN with the tag naming the scheme, when the URL is no web link.
bool OpenWebLink(const std::string& url, bool withParams, const char* tag);

// The file URL of a document the user may open (see above); nullopt with the reason when the path is not one.
std::optional<std::string> DocumentFileUrl(const std::string& path, std::string& reason);

// The web site's search of the Pelis panel: base + "/go/search_pelis_panel?k=<query>&sso_inbound=1&locale=<locale>
// &x-product=<client id>", each value percent-encoded (letters, digits and "-._~" stay).
std::string PelisSearchUrl(const std::string& webSiteBaseUrl, const std::string& query, const std::string& locale,
                           const std::string& clientId);

}  // namespace mediator
