/*
 * Asks a web service for carousel content with one POST, keeps the reply text and answers later
 * calls from it. getUrlFromBrenn triggers the request, picks an address from the first card and
 * stores that card's id. populateCarouselAnalyticsParam sends nothing itself: it reads the kept
 * reply and the stored id, so it has to run after getUrlFromBrenn to find both. The shared fields
 * are copied in and out under the mutex, while parsing, logging and network traffic happen with it
 * released.
 */
#include "services/personalized_carousel_manager.h"

#include <json/json.h>

#include <utility>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "services/internal/identity_request.h"
#include "services/internal/identity_text.h"
#include "services/tavo_user_profile.h"

namespace {

constexpr char kLogTag[] = "PersonalizedCarouselManager";

// The installer's client id, the service's key in every environment.
constexpr char kApiKey[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
constexpr char kClientCode[] = "tavrin";
constexpr char kSurfaceId[] = "tavrin";
constexpr char kJsonContentType[] = "application/json";

constexpr char kCallFailEvent[] = "brix-brenn-call-fail";
constexpr char kCallContext[] = "brix-brenn-call";
constexpr char kEventSubcategory[] = "Carousel";
constexpr char kEventSubtype[] = "brenn";
constexpr char kEventSuccess[] = "success";
constexpr char kErrorType[] = "zeph";

constexpr char kReturnCode[] = "Return code of http request for fetching brenn json %d";
constexpr char kCallFailed[] = "MPS service call failed, HTTPConnector error code - %d!";
constexpr char kReplyReceived[] = "Return code of http request for fetching brenn json %d and responseMessage %s";
// The profile document holds the access token: the line tells its length only.
constexpr char kProfileUnparsable[] =
    "userprofile json Parsing unsuccessful in getPersonalizedCarouselServiceBody. userprofile length %zu";
constexpr char kRequestBody[] = "Msg body for sending request to Brenn %s";
constexpr char kReplyUnparsable[] =
    "personalizedjson json Parsing unsuccessful in getUrlFromBrenn. personalizedjson %s";
constexpr char kContentUrl[] = "Returning contentUrl from brenn %s";
constexpr char kActionUrl[] = "contentUrl is empty.So returning actionUrl from brenn %s";
constexpr char kParamsKept[] = "containerAnalyticsParamsMap already set";
constexpr char kParamsNotKept[] = "containerAnalyticsParamsMap not set. So fetching data and set it!!!";
constexpr char kNoReply[] = "personalizedServiceResponse is empty in populateCarouselAnalyticsParam";
constexpr char kReadingParams[] = "Now fetching contextParams in populateCarouselAnalyticsParam. Json is %s";

constexpr char kCardIdParam[] = "cardID";

// The first element of the array member `name`; null when the member is absent, no array or empty.
const Json::Value* FirstElement(const Json::Value& value, const char* name) {
  const Json::Value* member = JsonMember(value, name);
  if (member == nullptr || !member->isArray() || member->empty()) return nullptr;
  // The pointer leads into value, so the parsed document must outlive it.
  return &(*member)[0u];
}

// Sets params[name] for each member of the analytics object whose value is a non-empty text, in key order.
void MergeAnalytics(const Json::Value* object, std::map<std::string, std::string>& params) {
  if (object == nullptr || !object->isObject()) return;
  for (const std::string& name : object->getMemberNames()) {
    const std::string value = StringMember(*object, name);
    // A non-empty value overwrites an entry of the same name, so the order of the merges decides
    // which one wins.
    if (!value.empty()) params[name] = value;
  }
}

// The reply as a JSON object; false for text that does not parse and for another root.
bool ReadReply(const std::string& reply, Json::Value& root) { return ParseJson(reply, root) && root.isObject(); }

}  // namespace

PersonalizedCarouselManager::PersonalizedCarouselManager(TAVOUserProfile& profile, ApplicationContextInterface* context)
    : profile_(profile), context_(context) {}

PersonalizedCarouselManager::~PersonalizedCarouselManager() = default;

void PersonalizedCarouselManager::setTimings(const PersonalizedCarouselTimings& timings) { timings_ = timings; }

// A context given at construction wins. Otherwise the registered one is looked up again at each
// call and may be null, which is why callers test the result.
ApplicationContextInterface* PersonalizedCarouselManager::context() const {
  return context_ != nullptr ? context_ : getRegisteredApplicationContext();
}

quil::AbstractLogger* PersonalizedCarouselManager::logger() const {
  ApplicationContextInterface* current = context();
  return current != nullptr ? current->getLogger() : nullptr;
}

bool PersonalizedCarouselManager::fetchBrennJson() {
  {
    // The lock ends with this block: the request below can block for its whole time-out and must
    // not hold up getCardID or the other readers.
    std::lock_guard<std::mutex> hold(mutex_);
    // An empty string stands for "no reply held", so a success with an empty body is followed by a
    // new request on the next call.
    if (!personalizedServiceResponse_.empty()) return true;
  }
  ApplicationContextInterface* ctx = context();
  // Without a context the address and the proxy credentials stay empty. The request is still
  // handed on, and its result is treated like that of any other call.
  const std::string url = ctx != nullptr ? ctx->getLaunchConfig().getPersonalizationContentUrl() : std::string();
  const std::string accessToken = profile_.getAccessToken();
  IdentityRequest request;
  request.method = "POST";
  request.baseURL = url;
  request.headers = {{"x-api-key", kApiKey},
                     {"Content-Type", kJsonContentType},
                     {"Accept", kJsonContentType},
                     {"Authorization", "Bearer " + accessToken}};
  request.body = getPersonalizedCarouselServiceBody();
  request.timeoutSeconds = timings_.requestSeconds;
  request.limits = timings_.connector;
  if (ctx != nullptr) {
    request.proxyUser = ctx->getProxyUserName();
    request.proxyPassword = ctx->getProxyPassword();
  }
  request.logger = logger();
  // The token travels in the Authorization header, so it is named here to be masked in the
  // connector's log lines. SendIdentityRequest adds the proxy password itself.
  request.secrets = {accessToken};
  std::string body;
  const int32_t result = SendIdentityRequest(request, body);
  log(quil::QUIL_LOG_INFO, kReturnCode, result);

  // Transport codes and HTTP error statuses share this number: a 404 goes into both events as 404.
  // Nothing is stored on this path, so the next call sends a new request.
  if (result != 0) {
    log(quil::QUIL_LOG_WARN, kCallFailed, result);
    QELTWrapper::Params params = {{"brenn-url", url}, {"brenn-return-code", std::to_string(result)}};
    QELTWrapper::getInstance()->sendServiceEventWithParams(kCallFailEvent, params);
    RavixWrapper::getInstance()->sendErrorEvent(kCallContext, kEventSubcategory, kEventSubtype, result, kErrorType, url,
                                                0, {});
    return false;
  }
  // Logged before the move below, after which body no longer has a dependable content.
  log(quil::QUIL_LOG_DEBUG, kReplyReceived, 0, body.c_str());
  {
    std::lock_guard<std::mutex> hold(mutex_);
    personalizedServiceResponse_ = std::move(body);
  }
  RavixWrapper::getInstance()->sendEvent(kCallContext, kEventSubcategory, kEventSuccess, kEventSubtype, "", {});
  return true;
}

// Combines fixed names with the user's country from the profile and the language and product code
// from the context. Country US, locale en_US and code ABCD give contextualParams with
// clientLanguage en_US, countryCode US and productCode ABCD. Without a context the language and
// product code are sent as empty texts.
std::string PersonalizedCarouselManager::getPersonalizedCarouselServiceBody() {
  const std::string profileJson = profile_.getProfileJson();
  Json::Value profile;
  if (!ParseJson(profileJson, profile) || !profile.isObject()) {
    log(quil::QUIL_LOG_DEBUG, kProfileUnparsable, profileJson.size());
    return "";
  }
  ApplicationContextInterface* ctx = context();
  Json::Value body(Json::objectValue);
  body["clientCode"] = kClientCode;
  Json::Value& contextual = body["contextualParams"];
  contextual["clientLanguage"] = ctx != nullptr ? ctx->getLocale() : std::string();
  contextual["countryCode"] = StringMember(profile, "countryCode");
  contextual["productCode"] = ctx != nullptr ? ctx->getLaunchConfig().getSapCode() : std::string();
  // The new member is null at first and append turns it into an array, so the surface is sent as a
  // list of one.
  body["surfaceID"].append(kSurfaceId);
  const std::string text = CompactJson(body);
  log(quil::QUIL_LOG_DEBUG, kRequestBody, text.c_str());
  return text;
}

std::string PersonalizedCarouselManager::getUrlFromBrenn() {
  if (!fetchBrennJson()) return "";
  std::string reply;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    reply = personalizedServiceResponse_;
  }
  Json::Value root;
  if (!ReadReply(reply, root)) {
    // Leaving here keeps cardID_ as an earlier call set it.
    log(quil::QUIL_LOG_DEBUG, kReplyUnparsable, reply.c_str());
    return "";
  }
  // A card that is no object, like a missing or empty "cards", has none of the three texts.
  const Json::Value* card = FirstElement(root, "cards");
  const std::string actionUrl = card != nullptr ? StringMember(*card, "actionURL") : std::string();
  const std::string contentUrl = card != nullptr ? StringMember(*card, "contentURL") : std::string();
  const std::string cardId = card != nullptr ? StringMember(*card, "cardID") : std::string();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stored even when empty, so that the id of an earlier card does not stay beside the address
    // returned now.
    cardID_ = cardId;
  }
  // With both addresses present the content address wins; with neither, the empty action address
  // is returned.
  if (!contentUrl.empty()) {
    log(quil::QUIL_LOG_DEBUG, kContentUrl, contentUrl.c_str());
    return contentUrl;
  }
  log(quil::QUIL_LOG_DEBUG, kActionUrl, actionUrl.c_str());
  return actionUrl;
}

void PersonalizedCarouselManager::populateCarouselAnalyticsParam(std::map<std::string, std::string>& params) {
  std::map<std::string, std::string> kept;
  std::string reply;
  std::string cardId;
  {
    // One lock covers all three copies, so they show the fields at a single moment.
    std::lock_guard<std::mutex> hold(mutex_);
    kept = containerAnalyticsParamsMap_;
    reply = personalizedServiceResponse_;
    cardId = cardID_;
  }
  if (!kept.empty()) {
    log(quil::QUIL_LOG_DEBUG, kParamsKept);
    // With kept entries cardID 7 and lang en, a caller that already has lang fr ends up with lang
    // fr and cardID 7.
    params.insert(kept.begin(), kept.end());  // the caller's entries stay
    return;
  }
  log(quil::QUIL_LOG_DEBUG, kParamsNotKept);
  // Nothing is kept on this path, so a call made after a reply has arrived can still fill the map.
  if (reply.empty()) {
    log(quil::QUIL_LOG_DEBUG, kNoReply);
    return;
  }
  Json::Value root;
  if (!ReadReply(reply, root)) return;
  log(quil::QUIL_LOG_DEBUG, kReadingParams, reply.c_str());

  const Json::Value* control = FirstElement(root, "cardControl");
  const Json::Value* container = control != nullptr ? FirstElement(*control, "containers") : nullptr;
  // Merged from the innermost level outwards, each over the one before: a name that is "a" in the
  // container, "b" in the control and "c" at the root ends as "c".
  MergeAnalytics(container != nullptr ? JsonMember(*container, "containerAnalyticsParams") : nullptr, params);
  MergeAnalytics(control != nullptr ? JsonMember(*control, "cardControlAnalyticsParams") : nullptr, params);
  MergeAnalytics(JsonMember(root, "analyticsParams"), params);
  // Set last, so it replaces a cardID from the analytics objects. Being set even when empty, it
  // also makes the kept map non-empty, and later calls take the early return above.
  params[kCardIdParam] = cardId;

  std::lock_guard<std::mutex> hold(mutex_);
  // The caller's own entries are in params too and are kept with the rest. insert leaves existing
  // names alone, so when two first calls overlap, the values stored first stay.
  containerAnalyticsParamsMap_.insert(params.begin(), params.end());
}

std::string PersonalizedCarouselManager::getCardID() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return cardID_;
}
