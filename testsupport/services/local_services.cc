/*
 * Answers the installer's catalogue, context, personalisation, beacon and message requests from a
 * loopback server. The constructor installs the routes; most handlers check the request, take a
 * body from the fixtures folder or from stored state, and hand it with a status to Answer, which
 * lays the endpoint's fault over it. The rules of serviceFaults_ run afterwards as the server's
 * reply filter, so they also reach replies built without Answer. Handlers run on server threads:
 * faults_, context_ and audienceMatchPaths_ are used under mutex_, while payload_ is not, so
 * ServePayload must come before Start.
 */
#include "testsupport/services/local_services.h"

#include <json/json.h>

#include <cctype>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "foundation/http_connector.h"
#include "testsupport/services/analytics_stand_in.h"
#include "foundation/string_utils.h"
#include "testsupport/services/payload_files.h"
#include "testsupport/test_ca.h"

namespace testsupport {

namespace {

constexpr char kPrefix[] = "/morva-glim-external";
constexpr char kXml[] = "application/xml";
constexpr char kJson[] = "application/json";

// A context GET must carry this both as the "producerId" query value and in the header below; a
// POST is checked by the header alone.
constexpr char kProducerId[] = "zkui_survey";
constexpr char kAppIdHeader[] = "x-morva-app-id";
// The installer's client id, the key of the personalisation and notification services.
constexpr char kPersonalizationKey[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
constexpr char kCarouselSurface[] = "tavrin";
// The trailing blank belongs to the prefix, so cutting sizeof kBearer - 1 = 7 characters leaves
// the bare token.
constexpr char kBearer[] = "Bearer ";

// A transparent 1x1 GIF, as a web-analytics collection server answers a beacon.
constexpr unsigned char kPixel[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
                                    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

// The type follows the endpoint, not the body: a reply whose body a fault has replaced keeps the
// type of the usual one.
const char* ContentType(LocalServices::Endpoint endpoint) {
  switch (endpoint) {
    case LocalServices::Endpoint::kPersonalization: return kJson;
    case LocalServices::Endpoint::kSms: return kJson;
    case LocalServices::Endpoint::kAudienceData: return "text/plain";
    case LocalServices::Endpoint::kWebAnalytics: return "image/gif";
    default: return kXml;
  }
}

// The context service's answer for this context data.
std::string ContextResponse(const std::string& contextData) {
  // The text is escaped so that markup characters in posted context data stay text and cannot
  // break the envelope.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<context-response>\n  <context><context-data>" +
         StringUtils::XmlEscaped(contextData) + "</context-data></context>\n</context-response>\n";
}

// A JSON object parsed from the text; false for anything else.
bool ParseObject(const std::string& text, Json::Value& out) {
  // jsoncpp throws on input nested past its stack limit, so the catch turns that into a plain
  // refusal. The isObject test matters to callers: "[]" parses, but looking up a member by name in
  // an array would throw.
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors) && out.isObject();
  } catch (const std::exception&) {
    return false;
  }
}
constexpr char kAudienceMatchPrefix[] = "/ibs:";

// The value of the first `key=value` of a query ("" when absent).
std::string QueryValue(const std::string& query, const std::string& key) {
  // Compares whole keys from the start of each part: for "a=1&sapCode=ABC" the key "sapCode" gives
  // "ABC", while "xsapCode=ABC" does not match. The value is returned as sent, without
  // percent-decoding.
  std::istringstream parts(query);
  std::string part;
  while (std::getline(parts, part, '&')) {
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
  }
  return "";
}

// Guards the code before it becomes part of a file name: blanks, dots and slashes are refused, so
// "../x" cannot lead out of the catalogue folder.
bool IsPlainCode(const std::string& code) {
  if (code.empty()) return false;
  for (const char c : code) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

LocalServices::LocalServices(std::string fixturesFolder) : fixtures_(std::move(fixturesFolder)) {
  const auto route = [this](const std::string& method, const std::string& path, Endpoint endpoint,
                            const std::string& fixture) {
    // The closure copies the endpoint and the fixture name, because the parameters are gone when a
    // request arrives. The file is read at each request, so an edited fixture shows in the next
    // answer.
    server_.Route(method, path, [this, endpoint, fixture](const RecordedRequest&) {
      return Answer(endpoint, 200, Fixture(fixture));
    });
  };
  for (const std::string& path : {std::string("/core/v4/products/all"), std::string(kPrefix) + "/core/v4/products/all"}) {
    server_.Route("GET", path, [this](const RecordedRequest& request) { return Catalogue(request); });
  }
  for (const char* path : {"/products/all/mlmc/response.xml", "/products/all/mlmc/osx10-64/response.xml",
                           "/products/all/mlmc/macarm64/response.xml"}) {
    route("GET", path, Endpoint::kStaticCatalogue, "catalogue/all.xml");
  }
  server_.Route("GET", kApplicationsPath, [this](const RecordedRequest&) { return Applications(); });
  route("GET", std::string(kPrefix) + "/core/v3/features", Endpoint::kFeatures, "features.xml");
  server_.Route("GET", kContextPath, [this](const RecordedRequest& request) { return ContextGet(request); });
  server_.Route("POST", kContextPath, [this](const RecordedRequest& request) { return ContextPost(request); });
  server_.Route("POST", kPersonalizationPath,
                [this](const RecordedRequest& request) { return Personalization(request); });
  server_.Route("GET", kAudienceDataPath,
                [this](const RecordedRequest&) { return Answer(Endpoint::kAudienceData, 200, ""); });
  server_.RoutePrefix("GET", kWebAnalyticsPrefix,
                      [this](const RecordedRequest& request) { return WebAnalytics(request); });
  server_.Route("POST", kSmsPath, [this](const RecordedRequest& request) { return Sms(request); });
  // The page the identity service's sign-in ends on (the LOCAL row's redirect base): the sign-in view loads it.
  server_.RoutePrefix("GET", kWelcomePrefix, [](const RecordedRequest&) {
    // Built without Answer, as the page has no Endpoint value: SetFault cannot change it, but a
    // rule for "welcome" in faults() can.
    HttpReply reply;
    reply.status = 200;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    reply.body = "<!DOCTYPE html><html><head><title>Signed in</title></head><body></body></html>";
    return reply;
  });
  // The two analytics services take every event the installer posts.
  server_.Route("POST", AnalyticsStandIn::kCollectionPath, [](const RecordedRequest&) { return CollectionReply(); });
  server_.Route("POST", AnalyticsStandIn::kTrackingPath,
                [](const RecordedRequest& request) { return TrackingReply(request.body); });
  server_.RoutePrefix("GET", kAudienceMatchPrefix, [this](const RecordedRequest& request) {
    {
      // The inner block releases the mutex before Answer runs. Answer locks the same non-recursive
      // mutex, so holding it here would deadlock.
      std::lock_guard guard(mutex_);
      audienceMatchPaths_.push_back(request.Path());
    }
    return Answer(Endpoint::kAudienceMatch, 200, "");
  });
  HttpReply notFound;
  notFound.status = 404;
  notFound.headers = {{"Content-Type", kXml}};
  notFound.body = "<error>not found</error>";
  server_.SetDefaultReply(notFound);
  // As the maker's servers do: a connection stays open for the client's next request.
  server_.SetKeepAlive(true);
  server_.Route("POST", kFaultsPath, [this](const RecordedRequest& request) { return SetFaults(request); });
  server_.Route("GET", kFaultsPath, [this](const RecordedRequest&) { return FaultState(); });
  server_.SetReplyFilter([this](const RecordedRequest& request, HttpReply& reply) {
    // The control path is exempt, so that faults in force can still be read and replaced whatever
    // they do to the other answers.
    if (request.Path() != kFaultsPath) serviceFaults_.Apply(request, reply);
  });
}

// Stops the server while the members are still whole. Members are destroyed in reverse order, so
// serviceFaults_, payload_ and mutex_ would otherwise go before server_, whose threads use them.
LocalServices::~LocalServices() { Stop(); }

ServiceFaults::EndpointTable LocalServices::FaultEndpoints() {
  return {
      {"catalogue", {"/core/v4/products/all", std::string(kPrefix) + "/core/v4/products/all"}},
      {"staticCatalogue", {"/products/all/mlmc/"}},
      {"applications", {kApplicationsPath}},
      {"features", {std::string(kPrefix) + "/core/v3/features"}},
      {"context", {kContextPath}},
      {"personalization", {kPersonalizationPath}},
      {"audienceData", {kAudienceDataPath}},
      {"webAnalytics", {kWebAnalyticsPrefix}},
      {"sms", {kSmsPath}},
      {"audienceMatch", {kAudienceMatchPrefix}},
      {"identity", {"/tavo/", "/quorv/"}},
      {"payload", {kPayloadPrefix}},
      {"analytics", {AnalyticsStandIn::kCollectionPath, AnalyticsStandIn::kTrackingPath}},
      {"welcome", {kWelcomePrefix}},
  };
}

bool LocalServices::Start(int port) { return server_.Start(port); }

std::vector<std::string> LocalServices::AudienceMatchPaths() const {
  std::lock_guard guard(mutex_);
  return audienceMatchPaths_;
}

bool LocalServices::StartTls(const std::string& certificateChainPem, const std::string& keyPem, int port) {
  // Drops the CA of an earlier run-time StartTls, which did not issue the caller's certificate.
  caPem_.clear();
  return server_.StartTls(certificateChainPem, keyPem, port);
}

void LocalServices::Stop() {
  // Stalled answers are ended first, so that none is still waiting when the server is told to
  // stop.
  serviceFaults_.Release();
  server_.Stop();
}

void LocalServices::ServePayload(std::string folder) {
  payload_ = std::move(folder);
  for (const char* method : {"GET", "HEAD"}) {
    server_.RoutePrefix(method, kPayloadPrefix, [this](const RecordedRequest& request) {
      // Reduces the path to one relative to the folder: "/packages/a/b.zip" becomes "a/b.zip", as
      // sizeof counts the terminating zero and the prefix has 10 characters.
      return PayloadFileReply(payload_, request.Path().substr(sizeof kPayloadPrefix - 1), request);
    });
  }
}

HttpReply LocalServices::Applications() {
  // Without a payload folder the list is the fixture. With one, the folder's own list is used, and
  // a missing or empty file gives 404 instead of falling back to the fixture.
  if (payload_.empty()) return Answer(Endpoint::kApplications, 200, Fixture("applications.xml"));
  std::ifstream in(payload_ + "/applications.xml", std::ios::binary);
  std::ostringstream list;
  list << in.rdbuf();
  if (list.str().empty()) return Answer(Endpoint::kApplications, 404, "<error>no applications list</error>");
  return Answer(Endpoint::kApplications, 200, list.str());
}

HttpReply LocalServices::SetFaults(const RecordedRequest& request) {
  std::string error;
  // A successful change answers with the new state, so the caller sees at once how many rules are
  // in force.
  if (serviceFaults_.Set(request.body, error)) return FaultState();
  HttpReply refused;
  refused.status = 400;
  refused.headers = {{"Content-Type", "text/plain"}};
  refused.body = error;
  return refused;
}

HttpReply LocalServices::FaultState() {
  HttpReply reply;
  reply.headers = {{"Content-Type", kJson}};
  // The two counts come from separate calls, so a stall may begin or end between them.
  reply.body = "{\"faults\":" + std::to_string(serviceFaults_.RuleCount()) +
               ",\"stalled\":" + std::to_string(serviceFaults_.StalledCount()) + "}";
  return reply;
}

bool LocalServices::StartTls(int port) {
  const std::unique_ptr<TestCertificateAuthority> ca = TestCertificateAuthority::Create("Local Services CA");
  // Fails before caPem_ is touched. The CA object ends with this call; its certificate is kept in
  // caPem_ for clients to trust, and the leaf covers both names by which a test may address the
  // server.
  if (!ca) return false;
  const TestCertificate leaf = ca->Issue({"127.0.0.1", "localhost"});
  caPem_ = ca->certificatePem();
  return server_.StartTls(leaf.certificatePem, leaf.keyPem, port);
}

void LocalServices::SetFault(Endpoint endpoint, Fault fault) {
  std::lock_guard guard(mutex_);
  // Replaces the endpoint's whole fault; nothing is merged with the earlier one. A default Fault
  // brings back the usual answers.
  faults_[endpoint] = fault;
}

std::string LocalServices::Fixture(const std::string& name) const {
  // A file that cannot be opened gives "". Catalogue turns that into a 404; the other callers pass
  // it on as the body.
  std::ifstream in(fixtures_ + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

HttpReply LocalServices::Catalogue(const RecordedRequest& request) {
  // No code gives the full catalogue, and a code such as "ABC" gives catalogue/ABC.xml. A code
  // that is not plain leaves the body empty and so ends in the same 404 as an unknown product.
  const std::string code = QueryValue(request.Query(), "sapCode");
  std::string body;
  if (code.empty()) {
    body = Fixture("catalogue/all.xml");
  } else if (IsPlainCode(code)) {
    body = Fixture("catalogue/" + code + ".xml");
  }
  if (body.empty()) return Answer(Endpoint::kCatalogue, 404, "<error>no such product</error>");
  return Answer(Endpoint::kCatalogue, 200, std::move(body));
}

HttpReply LocalServices::ContextGet(const RecordedRequest& request) {
  if (QueryValue(request.Query(), "producerId") != kProducerId || request.Header(kAppIdHeader) != kProducerId) {
    return Answer(Endpoint::kContext, 400, "<error>unknown producer</error>");
  }
  // Copied under the lock and used after it, because Answer takes the mutex itself. An accepted
  // POST replaces the fixture for later GETs, even when its text was empty, since the optional
  // then holds a value.
  std::optional<std::string> posted;
  {
    std::lock_guard guard(mutex_);
    posted = context_;
  }
  return Answer(Endpoint::kContext, 200, posted ? ContextResponse(*posted) : Fixture("context.xml"));
}

HttpReply LocalServices::ContextPost(const RecordedRequest& request) {
  Json::Value body;
  // The order of the tests matters: the member lookup may run only after ParseObject has confirmed
  // an object. A missing "context-data" reads as null and is refused as not a string.
  if (request.Header(kAppIdHeader) != kProducerId || !ParseObject(request.body, body) ||
      !body["context-data"].isString()) {
    return Answer(Endpoint::kContext, 400, "<error>bad context</error>");
  }
  const std::string contextData = body["context-data"].asString();
  {
    std::lock_guard guard(mutex_);
    context_ = contextData;
  }
  return Answer(Endpoint::kContext, 200, ContextResponse(contextData));
}

HttpReply LocalServices::Personalization(const RecordedRequest& request) {
  if (request.Header("x-api-key") != kPersonalizationKey) {
    return Answer(Endpoint::kPersonalization, 403, "{\"error\":\"invalid_api_key\"}");
  }
  const std::string authorization = request.Header("Authorization").value_or("");
  // A missing header or another scheme leaves an empty token for the check below. Key, token and
  // body are tested in that order, so a request wrong in several ways gets 403 before 401 before
  // 400.
  const std::string bearer = authorization.rfind(kBearer, 0) == 0 ? authorization.substr(sizeof kBearer - 1) : "";
  if (!identity_.IsAccessToken(bearer)) {
    return Answer(Endpoint::kPersonalization, 401, "{\"error\":\"invalid_token\"}");
  }
  Json::Value body;
  bool surface = false;
  if (ParseObject(request.body, body) && body["surfaceID"].isArray()) {
    // One matching entry is enough: ["x", "tavrin"] passes. The isString test comes first because
    // asString throws on an array or object entry.
    for (const Json::Value& id : body["surfaceID"]) surface |= id.isString() && id.asString() == kCarouselSurface;
  }
  // When the body was not an object, surface is still false and the short circuit skips the
  // "clientCode" lookup, which could throw.
  if (!surface || !body["clientCode"].isString() || body["clientCode"].asString() != kCarouselSurface) {
    return Answer(Endpoint::kPersonalization, 400, "{\"error\":\"invalid_request\"}");
  }
  return Answer(Endpoint::kPersonalization, 200, Fixture("carousel.json"));
}

HttpReply LocalServices::WebAnalytics(const RecordedRequest& request) {
  // <suites>/1/<version>/<id>
  std::vector<std::string> segments;
  std::istringstream rest(request.Path().substr(sizeof kWebAnalyticsPrefix - 1));
  // "s/1/v/i" splits into four segments. getline yields nothing after a final slash, so "s/1/v/"
  // has three and is refused, while a doubled slash yields an empty segment.
  for (std::string segment; std::getline(rest, segment, '/');) segments.push_back(segment);
  if (segments.size() != 4 || segments[0].empty() || segments[1] != "1" || segments[2].empty() ||
      segments[3].empty()) {
    return Answer(Endpoint::kWebAnalytics, 404, "");
  }
  // The length is passed explicitly because the image holds zero bytes; read as a C string it
  // would end after 7 bytes.
  return Answer(Endpoint::kWebAnalytics, 200, std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel));
}

HttpReply LocalServices::Sms(const RecordedRequest& request) {
  if (request.Header("x-api-key") != kPersonalizationKey) {
    return Answer(Endpoint::kSms, 403, "{\"error\":\"invalid_api_key\"}");
  }
  return Answer(Endpoint::kSms, 201, "{\"status\":\"accepted\"}");
}

// Must be called without mutex_ held. A fault's status overrides refusals as well as successes. Of
// the body switches the last one applied wins: notXml over emptyBody over body. The delay is only
// recorded in the reply, not waited for here.
HttpReply LocalServices::Answer(Endpoint endpoint, int status, std::string body) {
  Fault fault;
  {
    std::lock_guard guard(mutex_);
    if (const auto found = faults_.find(endpoint); found != faults_.end()) fault = found->second;
  }
  HttpReply reply;
  reply.status = fault.status.value_or(status);
  reply.headers = {{"Content-Type", ContentType(endpoint)}};
  reply.body = std::move(body);
  if (fault.body) reply.body = *fault.body;
  if (fault.emptyBody) reply.body.clear();
  if (fault.notXml) reply.body = "this is not XML";
  reply.delay = fault.delay;
  return reply;
}

std::pair<int32_t, std::string> FetchWithConnector(const std::string& url,
                                                   const std::map<std::string, std::string>& headers) {
  QUILUtils::HTTPConnector connector;
  QUILUtils::HTTPRequest request;
  request.baseURL = url;
  request.method = "GET";
  request.headers = headers;
  request.timeout = 5;
  std::map<std::string, std::string> replyHeaders;
  std::string body;
  // The reply headers are collected for the call and then dropped; the status is read from the
  // connector after the request has run.
  connector.sendHTTPRequest(request, &replyHeaders, body);
  return {connector.getHTTPResponseCode(), body};
}

}  // namespace testsupport
