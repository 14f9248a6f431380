/*
 * Matches URLs against a redirect base and reads query parameters straight from the query text.
 * ParseRedirectBase brings the base into one form, with the default port filled in and trailing
 * slashes dropped, and ClassifyRedirect relies on that form when it compares a reached URL with it
 * part by part. The query it hands back is cut from the URL unchanged, and the lookup functions
 * all split it through Parameters, so values stay percent-encoded.
 */
#include "mediator/internal/sign_in_redirect.h"

#include <vector>

#include "platform/url_parts.h"

namespace mediator {
namespace {

constexpr char kHttps[] = "https";
constexpr char kHttp[] = "http";

std::string EffectivePort(const platform::UrlParts& parts) {
  if (!parts.port.empty()) return parts.port;
  return parts.scheme == kHttps ? "443" : parts.scheme == kHttp ? "80" : "";
}

// Strips all trailing slashes, not just one: "/a//" becomes "/a" and "/" becomes "".
std::string WithoutTrailingSlash(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The query as the URL's text has it: after the first "?" up to a "#".
std::string RawQuery(const std::string& url) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return "";
  const size_t hash = url.find('#', question);
  return url.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
}

struct Parameter {
  std::string name;
  std::string value;
  // Lets UrlRestAfterParameter find the value's place in the whole URL, which name and value alone
  // could not tell it.
  size_t valueOffset;  // in the query
};

std::vector<Parameter> Parameters(const std::string& query) {
  std::vector<Parameter> parameters;
  size_t start = 0;
  // An empty query gives no parameters. Otherwise the last piece sets start to size + 1, which
  // ends the loop.
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string piece = query.substr(start, end - start);
    // A piece without "=" names no value and counts as no parameter.
    const size_t equals = piece.find('=');
    if (equals != std::string::npos) {
      // In "a=1&b=2" the second piece starts at 4 and has its "=" at 1, so its value offset is 6.
      parameters.push_back({piece.substr(0, equals), piece.substr(equals + 1), start + equals + 1});
    }
    start = end + 1;
  }
  return parameters;
}

bool AllowedScheme(const platform::UrlParts& parts, bool loopbackHttpAllowed) {
  // Checked before the scheme, so a user name rules out https and loopback http alike.
  if (parts.hasUserInfo) return false;
  if (parts.scheme == kHttps) return true;
  return parts.scheme == kHttp && loopbackHttpAllowed && platform::IsLoopbackHost(parts.host);
}

}  // namespace

std::optional<RedirectBase> ParseRedirectBase(const std::string& base, bool loopbackHttpAllowed) {
  const std::optional<platform::UrlParts> parts = platform::ParseUrl(base);
  if (!parts || !AllowedScheme(*parts, loopbackHttpAllowed) || parts->hasQuery || parts->hasFragment) {
    return std::nullopt;
  }
  return RedirectBase{parts->scheme, parts->host, EffectivePort(*parts), WithoutTrailingSlash(parts->path)};
}

Redirect ClassifyRedirect(const RedirectBase& base, const std::string& url) {
  Redirect redirect;
  const std::optional<platform::UrlParts> parts = platform::ParseUrl(url);
  if (!parts || parts->hasUserInfo || parts->scheme != base.scheme || parts->host != base.host ||
      EffectivePort(*parts) != base.port) {
    return redirect;
  }
  const std::string& path = parts->path;
  // The added "/" keeps the match on a path boundary: for base "/app", "/app/type3" passes and
  // "/apple" does not. It also guarantees that the substr below starts within the path.
  if (path != base.path && path.compare(0, base.path.size() + 1, base.path + "/") != 0) return redirect;
  // RawQuery takes the first "?" wherever it stands, and for "/p#a?b" would return "b"; hasQuery
  // therefore decides first.
  redirect.query = parts->hasQuery ? RawQuery(url) : "";
  const std::string below = WithoutTrailingSlash(path.substr(base.path.size()));
  if (below == "/type3") {
    redirect.kind = RedirectKind::kType3;
  } else if (below == "/delegation_start") {
    redirect.kind = RedirectKind::kDelegationStart;
  } else if (below == "/delegation_end") {
    redirect.kind = RedirectKind::kDelegationEnd;
  } else if (below == "/delegation_error") {
    redirect.kind = RedirectKind::kDelegationError;
  } else {
    redirect.kind = RedirectKind::kFinal;
    // Compares the path before slashes were stripped, so "/favicon.ico/" is kFinal but no favicon.
    redirect.favicon = path == base.path + "/favicon.ico" && !parts->hasQuery && !parts->hasFragment;
  }
  return redirect;
}

std::optional<std::string> QueryParameter(const std::string& query, const std::string& name) {
  for (const Parameter& parameter : Parameters(query)) {
    if (parameter.name == name) return parameter.value;
  }
  return std::nullopt;
}

// Pieces without "=" are passed over, so "flag&code=7" gives "7".
std::optional<std::string> FirstQueryParameter(const std::string& query) {
  const std::vector<Parameter> parameters = Parameters(query);
  if (parameters.empty()) return std::nullopt;
  return parameters.front().value;
}

std::optional<std::string> UrlRestAfterParameter(const std::string& url, const std::string& name) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return std::nullopt;
  for (const Parameter& parameter : Parameters(RawQuery(url))) {
    if (parameter.name != name) continue;
    const size_t offset = question + 1 + parameter.valueOffset;
    return offset <= url.size() ? url.substr(offset) : std::string();
  }
  return std::nullopt;
}

bool IsSignInPageUrl(const std::string& url, bool loopbackHttpAllowed) {
  const std::optional<platform::UrlParts> parts = platform::ParseUrl(url);
  return parts && AllowedScheme(*parts, loopbackHttpAllowed);
}

std::string UrlSite(const std::string& url) {
  const std::optional<platform::UrlParts> parts = platform::ParseUrl(url, {true});
  return parts ? parts->scheme + "://" + parts->host : std::string();
}

std::string LoggedUrl(const std::string& url) {
  const std::optional<platform::UrlParts> parts = platform::ParseUrl(url, {true});
  if (!parts) return "";
  std::string text = parts->scheme + "://" + parts->host;
  // Only a port written in the URL is shown; the scheme's default is not filled in.
  if (!parts->port.empty()) text += ":" + parts->port;
  return text + parts->path;
}

}  // namespace mediator
