// The sign-in pages' redirects, taken apart once: the installer's redirect base, which of its paths a URL the
// sign-in views reached is, and the parameters of its query by exact name.
//
// A URL is under the redirect base only when its scheme, host and port (the scheme's default port when none is
// written) are the base's, it carries no user name, and its path is the base's path or lies below it. Parameters
// are the query's "&"-separated pieces, each split at its first "="; names are compared exactly and values are
// kept as written (not decoded).
//
// Thread rules: pure functions; any thread.
#pragma once

#include <optional>
#include <string>

namespace mediator {

enum class RedirectKind {
  kNone,             // not under the redirect base
  kType3,            // "/type3": the sign-in is handed to another identity provider
  kDelegationStart,  // "/delegation_start": a social provider's sign-in starts
  kDelegationEnd,    // "/delegation_end": it ends
  kDelegationError,  // "/delegation_error": it failed
  kFinal,            // anything else under the base: device token, code or error
};

struct RedirectBase {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default when none was written
  std::string path;  // without a trailing "/" ("" for the root)
};

// The base ("https://host[:port][/path][/]"), or nullopt when it is not an https URL without user name, query or
// fragment; http is taken only for a loopback host and only when loopbackHttpAllowed.
std::optional<RedirectBase> ParseRedirectBase(const std::string& base, bool loopbackHttpAllowed);

struct Redirect {
  RedirectKind kind = RedirectKind::kNone;
  std::string query;     // the query as written, without "?" and fragment ("" when none)
  bool favicon = false;  // exactly the base's "/favicon.ico", without query
};
Redirect ClassifyRedirect(const RedirectBase& base, const std::string& url);

// The value of the first parameter called `name`, as written; nullopt when there is none.
std::optional<std::string> QueryParameter(const std::string& query, const std::string& name);
// The value of the query's first parameter, as written; nullopt when the query is empty.
std::optional<std::string> FirstQueryParameter(const std::string& query);
// The URL's text after "<name>=" of the query's first parameter called `name`, to the end of the URL; nullopt
// when there is none.
std::optional<std::string> UrlRestAfterParameter(const std::string& url, const std::string& name);

// A page the sign-in may be handed to: https without a user name, or http on a loopback host when allowed.
bool IsSignInPageUrl(const std::string& url, bool loopbackHttpAllowed);

// "scheme://host" of the URL (the site a page came from, as an alert names it); "" when it is no URL.
std::string UrlSite(const std::string& url);

// The URL as the log shows it: scheme, host, port and path, without user name, query or fragment; "" when it is
// no URL.
std::string LoggedUrl(const std::string& url);

}  // namespace mediator
