// TAVOUserProfile: web single sign-on URLs, jump URLs, the user profile document and the user's organisations.
#include <json/json.h>

#include <exception>

#include "app/application_context_interface.h"
#include "foundation/string_utils.h"
#include "services/internal/identity_request.h"
#include "services/internal/identity_text.h"
#include "services/tavo_user_profile.h"

namespace {

constexpr char kLogTag[] = "TAVOUserProfile";

constexpr char kWebSignOnPath[] = "/quorv/delegation/browser/v1/urls";
constexpr char kJumpTokenPath[] = "/tavo/jumptoken/v1";
constexpr char kOrganizationsPath[] = "/tavo/organizations/v2";
// The organisations are asked for as the installer's own client in every environment, TEST included.
constexpr char kOrganizationsClientId[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
// Holds no leading "?" or "&", because buildJumpTokenQuery has AppendQuerySeparator prepare the
// URL before these marks are added.
constexpr char kJumpRedirectMarks[] = "mv=product&mv2=mlmc";

constexpr char kClientIdHeader[] = "X-TAVO-ClientId";
constexpr char kContentTypeHeader[] = "Content-Type";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

constexpr char kWebSignOnFailed[] = "Failed to get webSSO urls";
constexpr char kWebSignOnReceived[] = "Got webSSO url response successfully";
constexpr char kWebSignOnUnparsable[] = "Unable to parse webSSO url response";
constexpr char kWebSignOnUrls[] = "internal_url is %s and external_url is %s";
constexpr char kWebSignOnEmpty[] = "webSSO urls empty";
constexpr char kJumpFailed[] = "Calling TAVO for jump URL failed. HTTPConnectorResponse is : %d. Opening the base url";
constexpr char kJumpReceived[] = "Got response from TAVO Jump URL";
constexpr char kJumpUnparsable[] = "Parsing json from TAVO jump URL failed.";
constexpr char kJumpEmpty[] = "No URL in json from TAVO jump URL.";
constexpr char kOrganizationsUnparsable[] = "parseTAVOOrganizationsAPIResponse: Not able to parse json payload";

// Both keys are paths as parseOrganizationsJson spells them: each step adds "." and the member
// name to a prefix that is empty at the root, hence the leading dot.
constexpr char kOrgRefKey[] = ".orgRef";
constexpr char kOrgIdentKey[] = ".orgRef.ident";

// The three request texts go into the form body without encoding, so a new entry must not contain
// characters such as "&", "=", "+" or a space.
struct JumpTarget {
  const char* name;
  const char* clientId;
  const char* scope;
  const char* responseType;
};

constexpr JumpTarget kJumpTargets[] = {
    {"pelis", "AnvdmbBnjirHjxjy6",
     "MorvaID,openid,lumera,read_organizations,gnav,additional_info.address.mail_to,sao.pelis", "token"},
    {"lmHome", "RODeriRur7",
     "MorvaID,openid,gnav,lumera,read_organizations,lumera_sdk,additional_info.screen_name,sao.lmprivate,qv_platform",
     "token"},
};

constexpr JumpTarget kUnknownJumpTarget = {"", "", "", ""};

// Matches the name exactly, including case. An unknown name is no error: the caller gets empty
// texts and still sends its request with them. The reference stays valid because it points to
// static data.
const JumpTarget& FindJumpTarget(const std::string& name) {
  for (const JumpTarget& target : kJumpTargets) {
    if (name == target.name) return target;
  }
  return kUnknownJumpTarget;
}

// The first element of an array holding one or more; null otherwise.
const Json::Value* FirstElement(const Json::Value& value) {
  // The index is written as unsigned because a plain 0 could also be read as a null text pointer,
  // which makes JsonCpp's operator ambiguous.
  if (value.isArray() && value.size() > 0) return &value[0u];
  return nullptr;
}

// An absent member, null, [] and {} all give false, which lets takeProfile go on to fill in the
// organisations itself.
bool HasElements(const Json::Value& value) { return (value.isArray() || value.isObject()) && value.size() > 0; }

}  // namespace

// Succeeds only when the answer holds both URLs. A failed request or an unreadable answer leaves
// the two outputs untouched, but once the document is read both are overwritten, so after false
// one may be set and the other empty. Without a context the locale is sent empty and no proxy
// credentials are set.
bool TAVOUserProfile::getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
  const Environment env = environment();
  ApplicationContextInterface* ctx = context();
  const std::string locale = ctx != nullptr ? ctx->getLocale() : std::string();
  IdentityRequest request;
  request.method = "GET";
  request.baseURL = env.delegatedHost + kWebSignOnPath + "?client_id=" + env.webClientId +
                    "&redirect_uri=" + UrlEncoded(env.redirectBase) + "&scope=" + env.webScopes +
                    "&locale=" + UrlEncoded(locale);
  request.timeoutSeconds = serviceTimings_.webSignOnSeconds;
  if (ctx != nullptr) {
    request.proxyUser = ctx->getProxyUserName();
    request.proxyPassword = ctx->getProxyPassword();
  }
  const Reply reply = send(request, env.delegatedHost, Connector::kNoLogger);
  if (reply.result != 0) {
    log(quil::QUIL_LOG_ERROR, kWebSignOnFailed);
    return false;
  }
  log(quil::QUIL_LOG_INFO, kWebSignOnReceived);
  Json::Value document;
  if (!ParseJson(reply.body, document) || !document.isObject()) {
    log(quil::QUIL_LOG_ERROR, kWebSignOnUnparsable);
    return false;
  }
  internalUrl = JsonText(document["internal_url"]);
  externalUrl = JsonText(document["external_url"]);
  // A sign-on URL may carry a one-time ticket in its query: the log shows where it leads, not the ticket.
  log(quil::QUIL_LOG_INFO, kWebSignOnUrls, WithoutQuery(internalUrl).c_str(), WithoutQuery(externalUrl).c_str());
  if (!internalUrl.empty() && !externalUrl.empty()) return true;
  log(quil::QUIL_LOG_ERROR, kWebSignOnEmpty);
  return false;
}

// Trades the user's access token for a URL that opens the target. A failed request hands back the
// plain url with false, so the caller still has something to open; an unreadable answer or one
// without a URL returns false and leaves resultUrl as the caller passed it.
bool TAVOUserProfile::getJumpURL(const std::string& url, const std::string& target, const std::string& locale,
                                 std::string& resultUrl) {
  const JumpTarget& jump = FindJumpTarget(target);
  const Environment env = environment();
  IdentityRequest request;
  request.method = "POST";
  request.baseURL = env.identityHost + kJumpTokenPath;
  request.headers = {{kContentTypeHeader, kFormContentType}, {kClientIdHeader, env.installerClientId}};
  request.body = buildJumpTokenQuery(jump.clientId, url, jump.scope, jump.responseType, locale);
  request.timeoutSeconds = serviceTimings_.jumpTokenSeconds;
  request.proxyUser = getProxyUser();
  request.proxyPassword = getProxyPassword();
  // The token travels percent-encoded inside the form body, and is listed here in its raw form.
  request.secrets = {getAccessToken()};
  const Reply reply = send(request, env.identityHost, Connector::kNoLogger);
  if (reply.result != 0) {
    log(quil::QUIL_LOG_ERROR, kJumpFailed, reply.result);
    resultUrl = url;
    return false;
  }
  log(quil::QUIL_LOG_DEBUG, kJumpReceived);
  Json::Value document;
  if (!ParseJson(reply.body, document)) {
    log(quil::QUIL_LOG_ERROR, kJumpUnparsable);
    return false;
  }
  std::string jumpUrl;
  // Only a text is a URL.
  if (document.isObject() && document["jump"].isString()) {
    jumpUrl = document["jump"].asString();
    appendClientId(jumpUrl);
  }
  if (jumpUrl.empty()) {
    log(quil::QUIL_LOG_ERROR, kJumpEmpty);
    return false;
  }
  resultUrl = jumpUrl;
  return true;
}

std::string TAVOUserProfile::buildJumpTokenQuery(const std::string& targetClientId, const std::string& redirectUri,
                                                 const std::string& targetScope, const std::string& targetResponseType,
                                                 const std::string& locale) {
  std::string redirect = redirectUri;
  AppendQuerySeparator(redirect);
  // The marks join the redirect before it is encoded as a whole. "mv=product&mv2=mlmc" then
  // travels as "mv%3Dproduct%26mv2%3Dmlmc", so its "&" cannot split the form body into extra
  // fields.
  redirect += kJumpRedirectMarks;
  return "bearer_token=" + UrlEncoded(getAccessToken()) + "&target_client_id=" + targetClientId +
         "&target_redirect_uri=" + UrlEncoded(redirect) + "&target_scope=" + targetScope +
         "&target_response_type=" + targetResponseType + "&locale=" + UrlEncoded(locale) +
         "&client_id=" + UrlEncoded(getInstallerClientId());
}

void TAVOUserProfile::appendClientId(std::string& url) {
  // An empty URL must stay empty: getJumpURL tests for that after this call to detect an answer
  // without a URL.
  if (url.empty()) return;
  AppendQuerySeparator(url);
  url += "client_id=" + getInstallerClientId();
}

// The result of takeProfile is dropped, so a caller cannot tell from this call whether the text
// was readable.
void TAVOUserProfile::getUserProfileJson(const std::string& profileJson, bool fetchOrganizations) {
  takeProfile(profileJson, fetchOrganizations);
}

// Works in two locked steps with the organisation request between them. The lock must be released
// there, since getOrganizations takes the same non-recursive mutex and blocks on the network.
// False means empty or unreadable text; empty text changes nothing, and unreadable text replaces
// only profileJson_.
bool TAVOUserProfile::takeProfile(const std::string& text, bool fetchOrganizations) {
  if (text.empty()) return false;
  Json::Value document;
  const bool parsed = ParseJson(text, document);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Replaced before parsing: a document that cannot be read still replaces the last one.
    profileJson_ = text;
    if (!parsed || !document.isObject()) return false;
    // Lookups add absent members as null, so a rewritten document always holds them.
    userId_ = JsonText(document["userId"]);
    email_ = JsonText(document["email"]);
    countryCode_ = JsonText(document["countryCode"]);
    // The last "@" splits the id: "a@b@c" gives "a@b", and an id without "@" is taken whole.
    const size_t at = userId_.rfind('@');
    userIdLocalPart_ = at == std::string::npos ? userId_ : userId_.substr(0, at);
    // Must be stored before getOrganizations runs, because that method reads the token from this
    // member.
    accessToken_ = JsonText(document["access_token"]);
    // A document that already carries its organisations is kept as received.
    if (HasElements(document["zephAppendedOrgIds"])) return true;
  }
  if (fetchOrganizations) getOrganizations();
  try {
    std::lock_guard<std::mutex> hold(mutex_);
    orgIdsJoined_ = StringUtils::CombineStrings(orgIds_, ",");
    Json::Value& appended = document["zephAppendedOrgIds"];
    // Appending turns the null member into an array, so ids "A" and "B" give ["A","B"]. With no
    // ids it stays null. Ids known from an earlier fetch are added even when fetchOrganizations is
    // false.
    for (const std::string& id : orgIds_) appended.append(id);
    // The object check comes first because JsonCpp throws when a member is looked up by name in a
    // text or a number.
    if (const Json::Value* account = FirstElement(document["serviceAccounts"]); account && account->isObject()) {
      serviceLevel_ = JsonText((*account)["serviceLevel"]);
      serviceCode_ = JsonText((*account)["serviceCode"]);
    }
    profileJson_ = CompactJson(document);
  } catch (const std::exception&) {
    // "zephAppendedOrgIds" of another kind than an array takes no ids: the document stays as received.
  }
  return true;
}

// Asks at most once with success: known ids or an earlier answered request end it at once. A
// failed request leaves orgsFetched_ unset, so the next profile tries again.
void TAVOUserProfile::getOrganizations() {
  std::string accessToken;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (orgsFetched_ || !orgIds_.empty()) return;
    accessToken = accessToken_;
  }
  const Environment env = environment();
  IdentityRequest request;
  request.method = "GET";
  request.baseURL = env.identityHost;
  // The service reads the token from the query; the connector's log lines show the whole query masked.
  const std::string query =
      std::string("client_id=") + kOrganizationsClientId + "&bearer_token=" + UrlEncoded(accessToken);
  request.path = std::string(kOrganizationsPath) + "?" + query;
  request.headers = {{kClientIdHeader, kOrganizationsClientId}};
  request.timeoutSeconds = serviceTimings_.organizationsSeconds;
  request.proxyUser = getProxyUser();
  request.proxyPassword = getProxyPassword();
  // Both forms are listed because the query holds the token percent-encoded, which can differ from
  // the raw text.
  request.secrets = {query, accessToken};
  const Reply reply = send(request, env.identityHost, Connector::kApplicationLogger);
  if (reply.result != 0) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set before the body is parsed, so an answer that cannot be read is not asked for again.
    orgsFetched_ = true;
    orgIds_.clear();
    orgIdsJoined_.clear();
  }
  // Called with the lock released, since the parser takes it again to store the ids.
  parseTAVOOrganizationsAPIResponse(reply.body);
}

// Collects into a local list and locks only to add it. It appends without clearing or removing
// duplicates, so the caller empties orgIds_ first.
bool TAVOUserProfile::parseTAVOOrganizationsAPIResponse(const std::string& body) {
  Json::Value root;
  if (!ParseJson(body, root)) {
    log(quil::QUIL_LOG_INFO, kOrganizationsUnparsable);
    return false;
  }
  std::vector<std::string> ids;
  std::string out;
  parseOrganizationsJson(root, "", out, ids);
  std::lock_guard<std::mutex> hold(mutex_);
  orgIds_.insert(orgIds_.end(), ids.begin(), ids.end());
  return true;
}

// Walks the answer recursively and adds each ".orgRef.ident" to list. For
// [{"name":"x","orgRef":{"ident":"A1"}}] the array element starts with an empty prefix, "name" is
// skipped, "orgRef" is entered with prefix ".orgRef", and "ident" then matches and adds "A1".
// Other members are not searched, however deep an orgRef lies in them. The result is true for
// every input.
bool TAVOUserProfile::parseOrganizationsJson(const Json::Value& value, const std::string& prefix, std::string& out,
                                             std::vector<std::string>& list) {
  if (value.isNull()) {
    out.clear();
  } else if (value.isString()) {
    out = value.asString();
  } else if (value.isArray()) {
    // Elements restart with an empty prefix, so an object inside an array is matched as if it were
    // the root.
    for (const Json::Value& element : value) {
      std::string fresh;
      parseOrganizationsJson(element, "", fresh, list);
    }
  } else if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      const std::string key = prefix + "." + name;
      if (key == kOrgRefKey) {
        std::string fresh;
        parseOrganizationsJson(value[name], key, fresh, list);
      } else if (key == kOrgIdentKey) {
        std::string ident;
        parseOrganizationsJson(value[name], key, ident, list);
        // Pushed whatever its kind: a null or a number leaves ident empty and adds an empty entry.
        list.push_back(ident);
      }
    }
  }
  return true;
}
