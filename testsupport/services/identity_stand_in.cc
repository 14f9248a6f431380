/*
 * Plays a sign-in service for tests by registering its endpoints on a server that the caller owns.
 * A sign-in page leads to a one-time code, the code is exchanged for a device token, and the
 * device token for an access token with the user's profile; the access token then opens the jump
 * and organisation endpoints. Clients, user, faults and everything issued are shared between the
 * test and the server's threads under one mutex. Handlers decide and record under that mutex, then
 * release it before building the reply, since that step locks it again to look up the fault.
 */
#include "testsupport/services/identity_stand_in.h"

#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

#include "foundation/string_utils.h"

namespace testsupport {
namespace {

constexpr char kJson[] = "application/json";
constexpr char kHtml[] = "text/html";
// Requests to the token, provider, jump and organisation endpoints name the client twice, in this
// header and in a client_id field, and both must match.
constexpr char kClientIdHeader[] = "X-TAVO-ClientId";
// The client id the organisations are asked for with, in every environment.
constexpr char kOrganizationsClientId[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
// The fixed first segment of each access token; NewAccessToken() adds the claims and a random last
// segment.
constexpr char kJwtHead[] = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9";

// The sign-in page: a centred card in the installer's own style (ui/pages: its colours, fonts, fields and primary
// button), with the product's name, the user's e-mail address filled in and a password field. The stand-in signs
// its one user in whatever is typed, so neither field is sent; the form posts the hidden fields only, and the
// button keeps the id "sign-in" that the page walker clicks.
constexpr char kSignInPageHead[] = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in</title><style>
:root { --ink: #2c2c2c; --muted: #6e6e6e; --line: #e1e1e1; --surface: #ffffff; --panel: #f5f5f5;
  --accent: #1b6ac9; --accent-dark: #13509a;
  --font: "Cantarell", "DejaVu Sans", "Noto Sans", "Liberation Sans", sans-serif; }
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; }
body { display: flex; align-items: center; justify-content: center; padding: 24px; background: var(--panel);
  color: var(--ink); font-family: var(--font); font-size: 14px; line-height: 1.45; cursor: default; }
.card { width: 100%; max-width: 360px; padding: 32px 28px 24px; border: 1px solid var(--line); border-radius: 10px;
  background: var(--surface); box-shadow: 0 2px 10px rgba(0, 0, 0, 0.06); }
.brand { display: flex; align-items: center; gap: 12px; margin-bottom: 22px; }
.brand svg { width: 40px; height: 40px; flex: none; }
h1 { margin: 0; font-size: 20px; font-weight: 600; }
.lead { margin: 2px 0 0; color: var(--muted); }
.field { display: flex; flex-direction: column; gap: 4px; margin: 0 0 14px; }
.field input { font: inherit; padding: 7px 9px; border: 1px solid #b5b5b5; border-radius: 4px;
  background: var(--surface); color: var(--ink); }
.field input:focus-visible, button:focus-visible { outline: 2px solid var(--accent); outline-offset: 2px; }
button { width: 100%; margin-top: 8px; font: inherit; padding: 7px 18px; border: 2px solid transparent;
  border-radius: 16px; background: var(--accent); color: #ffffff; cursor: pointer; }
button:hover { background: var(--accent-dark); }
.note { margin: 18px 0 0; color: var(--muted); font-size: 12px; text-align: center; }
</style></head><body>
<main class="card">
<div class="brand"><svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 96 96" aria-hidden="true">
<rect x="4" y="4" width="88" height="88" rx="20" fill="#1f2a44"/><path d="M26 68 L26 28 L48 52 L70 28 L70 68"
fill="none" stroke="#5fb3ff" stroke-width="8" stroke-linecap="round" stroke-linejoin="round"/></svg>
<div><h1>Lumera</h1><p class="lead">Sign in with your Morva ID</p></div></div>
)";
// This piece ends inside the value attribute and the next one starts by closing it, so only the
// escaped e-mail address may go between them. The form closed in the tail is opened by
// Authorize().
constexpr char kSignInPageFields[] = R"(<label class="field"><span>Email address</span>
<input type="email" id="email" autocomplete="username" value=")";
constexpr char kSignInPageTail[] = R"(">
</label>
<label class="field"><span>Password</span>
<input type="password" id="password" autocomplete="current-password" placeholder="Password"></label>
<button type="submit" id="sign-in">Sign in</button></form>
<p class="note">Local sign-in: any password will do.</p>
</main></body></html>
)";

// Returns -1 for anything but a hex digit, which FormDecoded() uses to tell a real escape from a
// stray percent sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a%2Bb+c" becomes "a+b c", as 2 * 16 + 11 is 43, the code of "+". A
// percent sign without two hex digits after it stays as it is.
std::string FormDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first field of that name wins. A missing field and an empty one both give "", so callers
// that need a value test for empty.
std::string Field(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "";
}

// An empty indentation makes JsonCpp write everything on one line.
std::string Written(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string Error(const std::string& code, const std::string& description) {
  Json::Value error;
  error["error"] = code;
  error["error_description"] = description;
  return Written(error);
}

// Turns Base64 into the URL-safe alphabet without padding that the segments of a JWT use: the
// bytes FB FF give "+/8=", which becomes "-_8".
std::string Base64Url(const std::string& bytes) {
  std::string text;
  StringUtils::EncodeDataInBase64(bytes.data(), static_cast<int>(bytes.size()), text);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Takes its argument by value because the encoder changes the string in place.
std::string Encoded(std::string text) {
  StringUtils::GetURLEncodedString(text);
  return text;
}

}  // namespace

// The namespace has to be named: inside the class a plain Field would find this member instead of
// the free function.
std::string IdentityStandIn::TokenRequest::Field(const std::string& name) const {
  return testsupport::Field(fields, name);
}

// The handlers keep a pointer to this object and the server is only referenced, so the object has
// to stay alive as long as the server may pass it requests. Seeding from the random device makes
// codes and tokens differ from run to run.
IdentityStandIn::IdentityStandIn(HttpTestServer& server) : server_(server), random_(std::random_device{}()) {
  server_.Route("GET", kAuthorizePath, [this](const RecordedRequest& r) { return Authorize(r); });
  server_.Route("POST", kAuthorizePath, [this](const RecordedRequest& r) { return AuthorizeForm(r); });
  server_.Route("POST", kTokenPath, [this](const RecordedRequest& r) { return Token(r); });
  server_.Route("GET", kProvidersPath, [this](const RecordedRequest& r) { return Providers(r); });
  server_.Route("POST", kJumpTokenPath, [this](const RecordedRequest& r) { return JumpToken(r); });
  server_.Route("GET", kOrganizationsPath, [this](const RecordedRequest& r) { return Organizations(r); });
  server_.Route("GET", kWebSignOnPath, [this](const RecordedRequest& r) { return WebSignOn(r); });
}

void IdentityStandIn::SetClients(Clients clients) {
  std::lock_guard guard(mutex_);
  clients_ = std::move(clients);
}

// Returns a copy, so that a handler checks a whole request against one set of clients even if the
// test changes them meanwhile.
IdentityStandIn::Clients IdentityStandIn::clients() const {
  std::lock_guard guard(mutex_);
  return clients_;
}

// Tokens issued before stay known; later answers, such as the organisation list, describe the new
// user.
void IdentityStandIn::SetUser(User user) {
  std::lock_guard guard(mutex_);
  user_ = std::move(user);
}

// Replaces the endpoint's earlier fault as a whole. It applies to each later answer there, not
// just the next one, as Answer() only reads it.
void IdentityStandIn::SetFault(Endpoint endpoint, Fault fault) {
  std::lock_guard guard(mutex_);
  faults_[endpoint] = std::move(fault);
}

void IdentityStandIn::ClearFaults() {
  std::lock_guard guard(mutex_);
  faults_.clear();
}

// Gives a test a device token without the sign-in before it. The lock is taken here because the
// New... methods take none: handlers call them with the mutex already held.
std::string IdentityStandIn::IssueDeviceToken(const std::string& deviceId) {
  std::lock_guard guard(mutex_);
  return NewDeviceToken(deviceId);
}

// The code is good for one exchange, and only together with the same device id.
std::string IdentityStandIn::IssueCode(const std::string& deviceId) {
  std::lock_guard guard(mutex_);
  return NewCode(deviceId);
}

std::string IdentityStandIn::IssueAccessToken() {
  std::lock_guard guard(mutex_);
  return NewAccessToken();
}

// An empty token is never accepted. Handlers that already hold the mutex repeat this search
// themselves, because calling this method would lock it again.
bool IdentityStandIn::IsAccessToken(const std::string& token) const {
  std::lock_guard guard(mutex_);
  for (const std::string& issued : accessTokens_) {
    if (!token.empty() && issued == token) return true;
  }
  return false;
}

// Refused requests are in the list too, each with the status that the grant check chose.
std::vector<IdentityStandIn::TokenRequest> IdentityStandIn::TokenRequests() const {
  std::lock_guard guard(mutex_);
  return tokenRequests_;
}

std::vector<std::string> IdentityStandIn::Issued() const {
  std::lock_guard guard(mutex_);
  return issued_;
}

// Splits before decoding, so an encoded "&" or "=" inside a value cannot cut it. "a=1&&b&c=x=y"
// gives a with "1", b with "" and c with "x=y": empty parts are dropped and only the first "="
// separates.
std::vector<std::pair<std::string, std::string>> IdentityStandIn::DecodeForm(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, '&')) {
    if (part.empty()) continue;
    const size_t equals = part.find('=');
    fields.emplace_back(FormDecoded(part.substr(0, equals)),
                        equals == std::string::npos ? "" : FormDecoded(part.substr(equals + 1)));
  }
  return fields;
}

// Reads one environment's row from the services file. Gives nullopt when the file cannot be parsed
// or no row has that name; entries that the row lacks keep the defaults of Clients.
std::optional<IdentityStandIn::Clients> IdentityStandIn::ClientsFromServicesFile(const std::string& path,
                                                                                 const std::string& environment) {
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return std::nullopt;
  std::optional<Clients> found;
  // The table's own redirect base may stand before or after the matching row, so it is collected
  // here and filled in only after the whole table was read.
  std::string redirectBase;
  const auto text = [](xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string value = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return value;
  };
  const auto named = [](xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
  };
  xmlNodePtr root = xmlDocGetRootElement(doc);
  for (xmlNodePtr node = root != nullptr ? root->children : nullptr; node != nullptr; node = node->next) {
    if (named(node, "redirectBase")) redirectBase = text(node);
    if (!named(node, "environment")) continue;
    xmlChar* name = xmlGetProp(node, reinterpret_cast<const xmlChar*>("name"));
    // The null test comes first because a string must not be compared with a null pointer, and the
    // result is taken before the name is freed.
    const bool match = name != nullptr && environment == reinterpret_cast<const char*>(name);
    xmlFree(name);
    // The first matching row counts. The loop still goes on, because a redirect base for the table
    // may follow.
    if (!match || found) continue;
    Clients clients;
    for (xmlNodePtr entry = node->children; entry != nullptr; entry = entry->next) {
      if (named(entry, "installerClientId")) clients.installerClientId = text(entry);
      if (named(entry, "installerClientSecret")) clients.installerClientSecret = text(entry);
      if (named(entry, "webClientSecret")) clients.webClientSecret = text(entry);
      if (named(entry, "redirectBase")) clients.redirectBase = text(entry);
    }
    found = clients;
  }
  xmlFreeDoc(doc);
  // The row's own redirect base, else the table's.
  if (found && found->redirectBase.empty()) found->redirectBase = redirectBase;
  return found;
}

// Gives two digits for each byte, so 16 bytes make 32 characters; the value 167 becomes "a7" (167
// >> 4 is 10, 167 & 15 is 7). Drawing a number changes the generator, so the caller holds the
// mutex.
std::string IdentityStandIn::RandomHex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned value = static_cast<unsigned>(random_() & 0xff);
    text += kHex[value >> 4];
    text += kHex[value & 15];
  }
  return text;
}

// Call with the mutex held. The grant remembers the device and starts unused; Token() checks both
// when the code comes back.
std::string IdentityStandIn::NewCode(const std::string& deviceId) {
  const std::string code = "ac_" + RandomHex(16);
  codes_[code] = Grant{deviceId, false};
  issued_.push_back(code);
  return code;
}

// Call with the mutex held. Unlike a code, the token can be used again and again: the device grant
// checks the device id but not the used mark.
std::string IdentityStandIn::NewDeviceToken(const std::string& deviceId) {
  // "+", "/" and "=" as in a Base64 token: a form value sent unencoded loses them.
  const std::string token = "dt/" + RandomHex(12) + "+" + RandomHex(12) + "==";
  deviceTokens_[token] = Grant{deviceId, false};
  issued_.push_back(token);
  return token;
}

// Call with the mutex held. The last segment is random and no signature over the claims, so a
// token is recognised by its place in accessTokens_, not by checking it. The random "jti" tells
// tokens of the same user apart.
std::string IdentityStandIn::NewAccessToken() {
  Json::Value claims;
  claims["sub"] = user_.userId;
  claims["jti"] = RandomHex(8);
  const std::string token = std::string(kJwtHead) + "." + Base64Url(Written(claims)) + "." + RandomHex(24);
  accessTokens_.push_back(token);
  issued_.push_back(token);
  return token;
}

// The answer to a device grant: the access token travels inside the user's profile, with the
// service account as the one element of an array. Reads user_, so the caller holds the mutex.
std::string IdentityStandIn::ProfileJson(const std::string& accessToken) const {
  Json::Value profile;
  profile["userId"] = user_.userId;
  profile["email"] = user_.email;
  profile["countryCode"] = user_.countryCode;
  profile["access_token"] = accessToken;
  profile["account_type"] = "type1";
  Json::Value account;
  account["serviceLevel"] = user_.serviceLevel;
  account["serviceCode"] = user_.serviceCode;
  profile["serviceAccounts"].append(account);
  return Written(profile);
}

// Builds the reply and lays the endpoint's fault over it. Call it without the mutex, which it
// takes itself. The handler has done its work by then, so even with a faulty reply a code is spent
// or a token issued.
HttpReply IdentityStandIn::Answer(Endpoint endpoint, int status, std::string body) {
  Fault fault;
  {
    std::lock_guard guard(mutex_);
    if (const auto found = faults_.find(endpoint); found != faults_.end()) fault = found->second;
  }
  HttpReply reply;
  reply.status = fault.status.value_or(status);
  reply.headers = {{"Content-Type", endpoint == Endpoint::kAuthorize ? kHtml : kJson}};
  reply.body = std::move(body);
  // When several body faults are set the last one tested wins: a body that is not JSON replaces an
  // emptied one, and the array replaces both.
  if (fault.body) reply.body = *fault.body;
  if (fault.emptyBody) reply.body.clear();
  if (fault.notJson) reply.body = "this is not JSON";
  if (fault.nonObjectJson) reply.body = "[]";
  reply.gzip = fault.corruptGzip;
  reply.corruptGzip = fault.corruptGzip;
  reply.delay = fault.delay;
  return reply;
}

// Shows the sign-in page only; the code is not made until the form is posted. The request must
// name the installer client, the configured redirect base and a device.
HttpReply IdentityStandIn::Authorize(const RecordedRequest& request) {
  const auto query = DecodeForm(request.Query());
  const Clients clients = this->clients();
  const std::string deviceId = Field(query, "device_id");
  if (Field(query, "client_id") != clients.installerClientId || Field(query, "response_type") != "device" ||
      Field(query, "redirect_uri") != clients.redirectBase || deviceId.empty()) {
    return Answer(Endpoint::kAuthorize, 400, "<html><body>Invalid sign-in request</body></html>");
  }
  std::string email;
  {
    // The lock covers just this copy, as Answer() locks the mutex again below.
    std::lock_guard guard(mutex_);
    email = user_.email;
  }
  std::string page = kSignInPageHead;
  page += "<form method=\"POST\" action=\"" + std::string(kAuthorizePath) + "\">\n";
  // The page carries these values through to the post, so no sign-in state is kept between the two
  // requests. They come from the query and stand in attributes, hence the escaping.
  for (const char* name : {"device_id", "redirect_uri", "state", "ctx_id"}) {
    page += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
            StringUtils::XmlEscaped(Field(query, name)) + "\">\n";
  }
  page += kSignInPageFields + StringUtils::XmlEscaped(email) + kSignInPageTail;
  return Answer(Endpoint::kAuthorize, 200, page);
}

// Ends the sign-in by sending the browser to the redirect base with a new code and the caller's
// state. The code is bound to the device id from the form.
HttpReply IdentityStandIn::AuthorizeForm(const RecordedRequest& request) {
  const auto form = DecodeForm(request.body);
  const Clients clients = this->clients();
  const std::string deviceId = Field(form, "device_id");
  if (deviceId.empty() || Field(form, "redirect_uri") != clients.redirectBase) {
    return Answer(Endpoint::kAuthorize, 400, "<html><body>Invalid sign-in form</body></html>");
  }
  std::string code;
  {
    std::lock_guard guard(mutex_);
    code = NewCode(deviceId);
  }
  HttpReply reply = Answer(Endpoint::kAuthorize, 302, "");
  std::string location = clients.redirectBase;
  // A base that already has a query is extended: one ending in "/done" goes on with "?code=", one
  // ending in "/done?x=1" with "&code=". The state was decoded with the form and is encoded again;
  // the code has only letters, digits and an underscore.
  location += location.find('?') == std::string::npos ? "?" : "&";
  location += "code=" + code + "&state=" + Encoded(Field(form, "state"));
  // Added after Answer(), which sets the header list afresh.
  reply.headers.emplace_back("Location", location);
  return reply;
}

// Handles both exchanges: the web client trades a code for a device token, and the installer
// client trades a device token for an access token. The whole check runs under one lock, so of two
// requests with the same code only one succeeds.
HttpReply IdentityStandIn::Token(const RecordedRequest& request) {
  TokenRequest seen;
  seen.clientIdHeader = request.Header(kClientIdHeader).value_or("");
  seen.fields = DecodeForm(request.body);
  const std::string grant = seen.Field("grant_type");
  // Refusals just fill the body; a branch that succeeds sets 200.
  int status = 400;
  std::string body;
  {
    std::lock_guard guard(mutex_);
    if (grant == "bearer_authorization_code_device") {
      const auto code = codes_.find(seen.Field("code"));
      // Header, field and secret must all fit. While no secret is configured every request is
      // refused, otherwise an empty secret would match. A wrong client is reported before a wrong
      // code.
      if (seen.clientIdHeader != clients_.webClientId || seen.Field("client_id") != clients_.webClientId ||
          seen.Field("client_secret") != clients_.webClientSecret || clients_.webClientSecret.empty()) {
        body = Error("invalid_client", "unknown client or wrong secret");
      } else if (code == codes_.end() || code->second.used || code->second.deviceId != seen.Field("device_id")) {
        body = Error("invalid_grant", "unknown, used or foreign code");
      } else {
        // Marked only on success, so a refused attempt leaves the code usable, while a second
        // exchange after a good one gets invalid_grant.
        code->second.used = true;
        Json::Value answer;
        // The new token inherits the device of the code, and the device grant below demands the
        // same device id again.
        answer["device_token"] = NewDeviceToken(code->second.deviceId);
        body = Written(answer);
        status = 200;
      }
    } else if (grant == "device") {
      const auto token = deviceTokens_.find(seen.Field("device_token"));
      if (seen.clientIdHeader != clients_.installerClientId || seen.Field("client_id") != clients_.installerClientId ||
          seen.Field("client_secret") != clients_.installerClientSecret || clients_.installerClientSecret.empty()) {
        body = Error("invalid_client", "unknown client or wrong secret");
      } else if (token == deviceTokens_.end() || token->second.deviceId != seen.Field("device_id") ||
                 seen.Field("scope").empty()) {
        body = Error("invalid_grant", "unknown or foreign device token");
      } else {
        body = ProfileJson(NewAccessToken());
        status = 200;
      }
    } else {
      body = Error("unsupported_grant_type", "unknown grant");
    }
    // Keeps the status decided here, before any fault is applied: with a fault that answers 500, a
    // good request is still recorded as 200.
    seen.status = status;
    tokenRequests_.push_back(seen);
  }
  return Answer(Endpoint::kToken, status, body);
}

// Changes no state and needs no token, only the installer client in header and query and some
// device id.
HttpReply IdentityStandIn::Providers(const RecordedRequest& request) {
  const auto query = DecodeForm(request.Query());
  const Clients clients = this->clients();
  if (request.Header(kClientIdHeader).value_or("") != clients.installerClientId ||
      Field(query, "client_id") != clients.installerClientId || Field(query, "device_id").empty()) {
    return Answer(Endpoint::kProviders, 400, Error("invalid_request", "unknown client or device"));
  }
  return Answer(Endpoint::kProviders, 200, "{\"providers\":[\"morva\",\"social-a\",\"social-b\"]}");
}

// Trades a known access token for an address with a fresh ticket. The checks run in the order
// client, token, target, and only an unknown token gives 401; the others give 400.
HttpReply IdentityStandIn::JumpToken(const RecordedRequest& request) {
  const auto form = DecodeForm(request.body);
  int status = 400;
  std::string body;
  {
    std::lock_guard guard(mutex_);
    const std::string bearer = Field(form, "bearer_token");
    bool known = false;
    for (const std::string& token : accessTokens_) known |= !bearer.empty() && token == bearer;
    if (request.Header(kClientIdHeader).value_or("") != clients_.installerClientId ||
        Field(form, "client_id") != clients_.installerClientId) {
      body = Error("invalid_client", "unknown client");
    } else if (!known) {
      status = 401;
      body = Error("invalid_token", "unknown bearer token");
    } else if (Field(form, "target_client_id").empty() || Field(form, "target_redirect_uri").empty()) {
      body = Error("invalid_request", "no target");
    } else {
      const std::string ticket = "jt_" + RandomHex(16);
      issued_.push_back(ticket);
      Json::Value answer;
      answer["jump"] = server_.BaseUrl() + "/jump/" + ticket;
      body = Written(answer);
      status = 200;
    }
  }
  return Answer(Endpoint::kJumpToken, status, body);
}

// Lists the user's organisations for a known access token. The client id is the fixed one, so
// SetClients() has no effect on this check.
HttpReply IdentityStandIn::Organizations(const RecordedRequest& request) {
  const auto query = DecodeForm(request.Query());
  int status = 400;
  std::string body;
  {
    std::lock_guard guard(mutex_);
    const std::string bearer = Field(query, "bearer_token");
    bool known = false;
    for (const std::string& token : accessTokens_) known |= !bearer.empty() && token == bearer;
    if (request.Header(kClientIdHeader).value_or("") != kOrganizationsClientId ||
        Field(query, "client_id") != kOrganizationsClientId) {
      body = Error("invalid_client", "unknown client");
    } else if (!known) {
      status = 401;
      body = Error("invalid_token", "unknown bearer token");
    } else {
      // Made an array from the start, so that a user without organisations gets "[]" and not
      // "null".
      Json::Value organizations(Json::arrayValue);
      for (const std::string& id : user_.organizations) {
        Json::Value organization;
        // The name is the part before the "@": "abc@x" gives "Organisation abc". Without an "@"
        // the whole id is used.
        organization["orgName"] = "Organisation " + id.substr(0, id.find('@'));
        organization["orgRef"]["ident"] = id;
        organization["orgRef"]["authSrc"] = "MorvaOrg";
        organizations.append(organization);
      }
      body = Written(organizations);
      status = 200;
    }
  }
  return Answer(Endpoint::kOrganizations, status, body);
}

// Gives the web client two addresses, each with its own ticket, so that using one can be told from
// using the other.
HttpReply IdentityStandIn::WebSignOn(const RecordedRequest& request) {
  const auto query = DecodeForm(request.Query());
  int status = 400;
  std::string body;
  {
    std::lock_guard guard(mutex_);
    // The search from position 0 tests for a prefix, and the comma belongs to it:
    // "allow_ac_dt_exchange,openid" passes, while the first word alone is refused.
    if (Field(query, "client_id") != clients_.webClientId || Field(query, "redirect_uri") != clients_.redirectBase ||
        Field(query, "scope").rfind("allow_ac_dt_exchange,", 0) != 0) {
      body = Error("invalid_request", "unknown client or redirect");
    } else {
      const std::string internalTicket = "st_" + RandomHex(16);
      const std::string externalTicket = "st_" + RandomHex(16);
      issued_.push_back(internalTicket);
      issued_.push_back(externalTicket);
      const std::string base = server_.BaseUrl() + "/quorv/delegation/browser/v1/";
      Json::Value answer;
      answer["internal_url"] = base + "internal?ticket=" + internalTicket;
      answer["external_url"] = base + "external?ticket=" + externalTicket;
      body = Written(answer);
      status = 200;
    }
  }
  return Answer(Endpoint::kWebSignOn, status, body);
}

}  // namespace testsupport
