/*
 * Collects a user's survey answers (skill, job and purpose) and reports them to three services.
 * fetchSurvey gets earlier context data, and parseSurveyQuestions turns it into the shared fields.
 * getSurveyData fills the gaps from the page's answers and writes the merged document back to
 * contextData_. submitSurvey sends what the fields hold at that moment, so getSurveyData has to
 * run first for the page's answers to be included. One mutex guards the fields and is released
 * before a request goes out.
 */
#include "services/survey_manager.h"

#include <json/json.h>

#include <vector>

#include "analytics/ravix_wrapper.h"
#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "services/internal/identity_request.h"
#include "services/internal/identity_text.h"
#include "services/tavo_user_profile.h"

namespace {

constexpr char kLogTag[] = "SurveyManager";
constexpr int kLogInfo = 30;
constexpr int kLogWarn = 40;

constexpr char kProducerId[] = "zkui_survey";
constexpr char kProducerQuery[] = "?producerId=zkui_survey";
constexpr char kAppIdHeader[] = "x-morva-app-id";
constexpr char kContextDataQuery[] = "/context-response/context/context-data";
constexpr char kContextVersion[] = "1.0";

constexpr char kAudienceEventPath[] = "/event";
constexpr char kAudienceQuery[] = "?&d_dpid=813&d_dpuuid=";

constexpr char kPageNamePrefix[] = "ZEPH:DownloadCenter:DownloadSurvey:";
constexpr char kDefaultBeaconVersion[] = "1.6";
constexpr char kProductionEnvironment[] = "PROD";
constexpr char kProductionSuites[] = "qrsuitedeskprod,qrsuitedotcomtm";
constexpr char kTestSuites[] = "qrsuitedeskqa,qrsuitedotcomtm";

constexpr char kContinueContext[] = "brix-survey-continue";
constexpr char kContinueSubcategory[] = "Survey";
constexpr char kContinueType[] = "select";

constexpr char kNoSurveyData[] = "No survey data found.";
constexpr char kContextRequestFailed[] = "Survey context request failed, HTTPConnector error code - %d";
constexpr char kContextUnreadable[] = "Survey context response could not be read";
constexpr char kContextEmpty[] = "Survey context response holds no context data";
constexpr char kContextDataUnusable[] = "Survey context data is not a JSON object; the answers are not added to it";
constexpr char kAnswersSent[] = "Survey answers sent to the audience-data service, HTTPConnector result - %d";
constexpr char kContextPosted[] = "Survey context data posted, HTTPConnector result - %d";
constexpr char kBeaconSent[] = "Survey beacon %s sent, HTTPConnector result - %d";

const quil::TaggedLog Log{kLogTag};

// The base with the rest appended; "" without a base, so that the connector refuses the request.
std::string OnBase(const std::string& base, const std::string& rest) { return base.empty() ? base : base + rest; }

// Drops the reply body: the reports below need the result code only, for their log line.
int32_t Send(const IdentityRequest& request) {
  std::string body;
  return SendIdentityRequest(request, body);
}

}  // namespace

SurveyManager::SurveyManager(TAVOUserProfile& profile, ApplicationContextInterface* context)
    : profile_(profile), context_(context) {}

void SurveyManager::setTimings(const SurveyTimings& timings) { timings_ = timings; }

// Asked again by each method, so a context registered after construction is picked up; the result
// may be null.
ApplicationContextInterface* SurveyManager::context() const {
  return context_ != nullptr ? context_ : getRegisteredApplicationContext();
}

SurveyManager::Answers SurveyManager::answers() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // One lock gives a matching set of answers. The values are placed by position, so their order
  // must follow the declaration of Answers.
  return Answers{productCode_, contextData_, skill_, job_, purpose_};
}

// Common start of the requests below; the caller adds headers and a body where needed. Without a
// context the proxy user stays empty, and SendIdentityRequest then sets no proxy credentials.
IdentityRequest SurveyManager::request(const std::string& method, const std::string& url,
                                       int32_t timeoutSeconds) const {
  IdentityRequest request;
  request.method = method;
  request.baseURL = url;
  request.timeoutSeconds = timeoutSeconds;
  request.limits = timings_.connector;
  request.withLogger = false;
  if (ApplicationContextInterface* ctx = context()) {
    request.proxyUser = ctx->getProxyUserName();
    request.proxyPassword = ctx->getProxyPassword();
  }
  return request;
}

int SurveyManager::fetchSurvey() {
  ApplicationContextInterface* ctx = context();
  std::string contextUrl;
  std::string productCode;
  if (ctx != nullptr) {
    contextUrl = ctx->getLaunchConfig().getContextServiceUrl();
    productCode = StringUtils::ToLower(ctx->getLaunchConfig().getSapCode());
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stored before the request, because parseSurveyQuestions looks the skill up under this
    // lower-case code: ABCD is searched for as "abcd".
    productCode_ = productCode;
  }
  IdentityRequest get = request("GET", OnBase(contextUrl, kProducerQuery), timings_.contextFetchSeconds);
  get.headers = {{"Authorization", "Bearer " + profile_.getAccessToken()},
                 {kAppIdHeader, kProducerId},
                 {"Accept", "application/xml"}};
  std::string body;
  const int32_t result = SendIdentityRequest(get, body);
  if (result != 0) {
    Log(kLogWarn, kContextRequestFailed, result);
    return kNothingKnown;
  }
  QUILUtils::XMLParser parser;
  std::string contextData;
  // The context data is a text inside the XML reply and has a format of its own, so it is taken
  // out here and parsed separately below.
  if (!parser.initWithXMLString(body) || !parser.stringValueForXQuery(kContextDataQuery, contextData)) {
    Log(kLogWarn, kContextUnreadable);
    return kNothingKnown;
  }
  if (contextData.empty()) {
    Log(kLogInfo, kContextEmpty);
    return kNothingKnown;
  }
  return parseSurveyQuestions(contextData);
}

// Reads two forms. With product code abcd, the object
// {"job":"designer","purpose":"work","abcd":{"skill":"beginner"}} fills all three answers and
// gives kSkillKnown. The text "job=designer:purpose=work" sets only job and purpose and gives
// kContextDataPresent.
int SurveyManager::parseSurveyQuestions(const std::string& text) {
  Json::Value root;
  // Only an object is context data; any other text is read as pairs.
  if (ParseJson(text, root) && root.isObject()) {
    std::lock_guard<std::mutex> hold(mutex_);
    contextData_ = text;
    // Purpose and job are overwritten even by an empty text, while skill_ changes only when a
    // product object is found. The return value goes by skill_ as it then stands.
    purpose_ = StringMember(root, "purpose");
    job_ = StringMember(root, "job");
    // A product member of another kind than an object holds no skill.
    const Json::Value* product = productCode_.empty() ? nullptr : JsonMember(root, productCode_);
    if (product != nullptr && product->isObject()) skill_ = StringMember(*product, "skill");
    return skill_.empty() ? kContextDataPresent : kSkillKnown;
  }
  std::vector<std::string> parts;
  StringUtils::SplitStrings(parts, text, ":");
  std::lock_guard<std::mutex> hold(mutex_);
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    const size_t equals = part.find('=');
    // Split at the first "=", so "job=a=b" gives the value "a=b". A part without "=" has no value
    // and is skipped; for a repeated key the last non-empty value stays.
    const std::string key = part.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : part.substr(equals + 1);
    if (value.empty()) continue;
    if (key == "job") job_ = value;
    if (key == "purpose") purpose_ = value;
  }
  // The pair form does not touch contextData_, so getSurveyData later starts from the document
  // already held, or from an empty one.
  return text.empty() ? kNothingKnown : kContextDataPresent;
}

void SurveyManager::getSurveyData(const std::string& pageData) {
  if (pageData.empty()) {
    Log(kLogWarn, kNoSurveyData);
    return;
  }
  // The page's message data is one flat object; a text that is none, and members that are not texts, give
  // no answers.
  Json::Value page;
  // The result is not needed: after a failed parse page is still null, and StringMember gives ""
  // for each name.
  ParseJson(pageData, page);
  Answers known;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [name, member] :
         {std::pair<const char*, std::string*>{"skill", &skill_}, {"job", &job_}, {"purpose", &purpose_}}) {
      const std::string answer = StringMember(page, name);
      // An answer already held wins: with job "designer" from the service and "student" from the
      // page, "designer" stays.
      if (member->empty() && !answer.empty()) *member = answer;
    }
    // Copied by hand, because answers() locks the same mutex, and locking a std::mutex twice on
    // one thread is not allowed.
    known = Answers{productCode_, contextData_, skill_, job_, purpose_};
  }

  // An empty object to start with: when no context data is held the parse is skipped and a new
  // document is built from the answers.
  Json::Value data(Json::objectValue);
  if (!known.contextData.empty() && (!ParseJson(known.contextData, data) || !data.isObject())) {
    Log(kLogWarn, kContextDataUnusable);
    return;
  }
  // Only gaps are filled. Texts already in the document stay, and members this code does not know
  // are carried through.
  if (StringMember(data, "purpose").empty() && !known.purpose.empty()) data["purpose"] = known.purpose;
  if (StringMember(data, "job").empty() && !known.job.empty()) data["job"] = known.job;
  if (StringMember(data, "version").empty()) data["version"] = kContextVersion;
  // The skill is filed under the product's code, so without a code it stays out of the document
  // and remains only in skill_.
  if (!known.productCode.empty() && !known.skill.empty()) {
    // A product member that is no object counts as absent; one that is an object stays as it is.
    const Json::Value* product = JsonMember(data, known.productCode);
    if (product == nullptr || !product->isObject()) {
      Json::Value entry(Json::objectValue);
      entry["skill"] = known.skill;
      data[known.productCode] = entry;
    }
  }
  const std::string text = CompactJson(data);
  std::lock_guard<std::mutex> hold(mutex_);
  contextData_ = text;
}

// Three blocking requests in a row, each with its own reportSeconds, so the caller can wait for up
// to three times that long. No result is checked here: a failed report does not stop the next one.
void SurveyManager::submitSurvey() {
  sendSurveyAnswers();
  postContextData();
  sendWebAnalyticsBeacon(false);
}

void SurveyManager::sendSurveyAnswers() {
  ApplicationContextInterface* ctx = context();
  const std::string base = ctx != nullptr ? ctx->getLaunchConfig().getAudienceDataServiceBaseUrl() : std::string();
  const std::string product = ctx != nullptr ? ctx->getLaunchConfig().getProductNameForAnalytics() : std::string();
  const Answers known = answers();
  // An unanswered question is sent as an empty value and not left out: with only a job known, the
  // query has "&skill=&job=designer&purpose=".
  const std::string query = std::string(kAudienceQuery) + UrlEncoded(profile_.getUserIdLocalPart()) +
                            "&skill=" + UrlEncoded(known.skill) + "&job=" + UrlEncoded(known.job) +
                            "&purpose=" + UrlEncoded(known.purpose) + "&product=" + UrlEncoded(product);
  const int32_t result =
      Send(request("GET", OnBase(base, std::string(kAudienceEventPath) + query), timings_.reportSeconds));
  Log(kLogInfo, kAnswersSent, result);
}

void SurveyManager::postContextData() {
  ApplicationContextInterface* ctx = context();
  const std::string url = ctx != nullptr ? ctx->getLaunchConfig().getContextServiceUrl() : std::string();
  Json::Value body(Json::objectValue);
  body["context-key"] = profile_.getUserId();
  // Sent as a JSON string and not as a nested object, so the quotes of the inner document are
  // escaped: {"job":"designer"} travels as "{\"job\":\"designer\"}".
  body["context-data"] = answers().contextData;
  body["delete-on-access"] = false;
  IdentityRequest post = request("POST", url, timings_.reportSeconds);
  post.headers = {{"Authorization", "Bearer " + profile_.getAccessToken()},
                  {kAppIdHeader, kProducerId},
                  {"Content-Type", "application/json"}};
  post.body = CompactJson(body);
  // The request goes out while the arguments of this log call are evaluated; without this line
  // nothing would be posted.
  Log(kLogInfo, kContextPosted, Send(post));
}

// Builds the address from the launch configuration, the locale, the user and, for a submit, the
// answers. Without a context or a base it is "", which sendWebAnalyticsBeacon passes to the
// connector as it is.
std::string SurveyManager::webAnalyticsBeaconUrl(bool onLoad) const {
  ApplicationContextInterface* ctx = context();
  if (ctx == nullptr) return "";
  LaunchConfig& config = ctx->getLaunchConfig();
  const std::string base = config.getWebAnalyticsServiceBaseUrl();
  if (base.empty()) return "";
  // Fixed texts stay as they are; every value taken from elsewhere is percent-encoded, so that a blank, "&" or
  // "#" in it can neither break the address nor add or cut parameters.
  const std::string pageName = std::string(kPageNamePrefix) + (onLoad ? "OnLoad" : "OnSubmit") + ":" +
                               UrlEncoded(StringUtils::ToLower(config.getProductNameForAnalytics()));
  const std::string locale = UrlEncoded(StringUtils::ToLower(ctx->getLocale()));
  std::string version = config.getVintrelVersion();
  // An empty version would leave an empty path segment; with the default the path reads "/1/1.6/"
  // before the GUID.
  if (version.empty()) version = kDefaultBeaconVersion;
  // An exact comparison: "PROD" selects the production suites, while "prod" or an empty
  // environment gets the test ones.
  const std::string suites = config.getEnvironment() == kProductionEnvironment ? kProductionSuites : kTestSuites;

  // The GUID is new at each call, so two calls with the same state give different addresses.
  std::string url = base + "/b/ss/" + suites + "/1/" + UrlEncoded(version) + "/" + PlainGuid() + "?AQB=1";
  // mid and aid are left out altogether when empty, unlike v12 below, which is then sent without a
  // value.
  if (const std::string mid = config.getMid(); !mid.empty()) url += "&mid=" + UrlEncoded(mid);
  if (const std::string aid = config.getAid(); !aid.empty()) url += "&aid=" + UrlEncoded(aid);
  // The values in pageName and locale are encoded already; encoding them again here would turn
  // each "%" into "%25".
  url += "&pageName=" + pageName + "&ch=ZEPH&server=ZEPH&c3=ZEPH&c4=" + locale + "&c5=" + locale + ":" + pageName +
         "&v12=" + UrlEncoded(profile_.getUserIdLocalPart());
  if (!onLoad) {
    const Answers known = answers();
    // All three answers share one parameter: job designer, skill beginner and no purpose give
    // "&v31=job=designer:skill=beginner:purpose=".
    url += "&v31=job=" + UrlEncoded(known.job) + ":skill=" + UrlEncoded(known.skill) +
           ":purpose=" + UrlEncoded(known.purpose);
  }
  return url + "&AQE=1";
}

void SurveyManager::sendWebAnalyticsBeacon(bool onLoad) {
  const int32_t result = Send(request("GET", webAnalyticsBeaconUrl(onLoad), timings_.reportSeconds));
  Log(kLogInfo, kBeaconSent, onLoad ? "OnLoad" : "OnSubmit", result);
}

void SurveyManager::sendSurveyContinueEvent() {
  // One copy serves all three events, so they describe the same moment. An unanswered question
  // still sends its event, with an empty text.
  const Answers known = answers();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  ravix->sendEvent(kContinueContext, kContinueSubcategory, kContinueType, "skill", known.skill, {});
  ravix->sendEvent(kContinueContext, kContinueSubcategory, kContinueType, "job", known.job, {});
  ravix->sendEvent(kContinueContext, kContinueSubcategory, kContinueType, "purpose", known.purpose, {});
}

// Each getter returns a copy made under the lock, so the caller's text is unaffected by later
// changes. Two getters called in a row may see different states; answers() reads the fields
// together.
#define SURVEY_GETTER(name, field)            \
  std::string SurveyManager::name() const {   \
    std::lock_guard<std::mutex> hold(mutex_); \
    return field;                             \
  }

SURVEY_GETTER(getProductCode, productCode_)
SURVEY_GETTER(getContextData, contextData_)
SURVEY_GETTER(getSkill, skill_)
SURVEY_GETTER(getJob, job_)
SURVEY_GETTER(getPurpose, purpose_)

#undef SURVEY_GETTER
