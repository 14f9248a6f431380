/*
 * Sends queued collection events as JSON posts and offers the manager through flat ravix
 * functions. An event is created under a handle, given properties, then sent by key; the sending
 * thread later passes records to sendEvents, which encodes them into one document and posts it.
 * The flat functions refuse null texts they cannot use and run the rest on the singleton through
 * With. init has to configure the address, path and proxy before it starts the sending thread, and
 * ravixShutDown stops that thread before the singleton is destroyed.
 */
#include "analytics/ravix_manager.h"

#include <json/json.h>

#include "analytics/analytics_helpers.h"
#include "analytics/analytics_services.h"
#include "analytics/internal/back_end_instance.h"
#include "analytics/workflow_id.h"
#include "foundation/string_utils.h"

namespace AnalyticsFramework {
namespace {

constexpr char kContext[] = "RavixManager";
constexpr char kPath[] = "/ravix/";
constexpr char kDeviceGuid[] = "event.device_guid";
constexpr char kSessionGuid[] = "event.session_guid";
constexpr int kAttempts = 2;

internal::BackEndInstance<RavixManager>& Instance() {
  static auto* instance = new internal::BackEndInstance<RavixManager>();  // lives as long as the process
  return *instance;
}

}  // namespace

// With batching on, sendEvents can receive several records in one call, which is why it builds an
// array and not a single event.
RavixManager::RavixManager() { setBatchEvents(true); }

// The thread must stop here and not in the base destructor: by then the RavixManager part is gone,
// and with it environment_ and the sendEvents override the thread relies on. After shutDown this
// is a second call.
RavixManager::~RavixManager() { stopProcessor(); }

RavixManager* RavixManager::getInstance() { return Instance().getOrCreate(); }

void RavixManager::destroyInstance() { Instance().destroy(); }

int RavixManager::init(void* logger, Ravix_Environment environment, const char* proxyUser,
                       const char* proxyPassword) {
  setLogger(logger);
  environment_.store(environment);
  setBaseURL(AnalyticsServiceBaseURL(
      environment == RAVIX_ENV_STAGE ? AnalyticsService::kCollectionStage : AnalyticsService::kCollectionProduction,
      logger));
  setPath(kPath);
  setProxyAuthentication(proxyUser, proxyPassword);
  // Comes last so that the thread finds the base URL, path and credentials in place for its first
  // post.
  startProcessor();
  return ANALYTICS_SUCCESS;
}

int RavixManager::createEvent(const char** eventGuid, const char* project, const char* ravixType) {
  if (eventGuid == nullptr || project == nullptr || ravixType == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  // The event keeps the environment in force at this moment; a later init with another one does
  // not change events already created.
  auto event = std::make_unique<RavixEvent>(project, ravixType, static_cast<Ravix_Environment>(environment_.load()));
  return registerEvent(std::move(event), eventGuid);
}

int RavixManager::sendEvents(std::vector<AnalyticsData*> batch) {
  const auto contextLog =
      quil::TaggedLog::UnderLoggerComponent(kContext, [this] { return static_cast<quil::AbstractLogger*>(logger()); });
  Json::Value events(Json::arrayValue);
  std::string key;
  for (AnalyticsData* data : batch) {
    if (data == nullptr || !data->event) {
      contextLog(quil::QUIL_LOG_WARN, "Data not found in vector");
      continue;
    }
    if (data->sendKey == nullptr || data->sendKey[0] == '\0') {
      contextLog(quil::QUIL_LOG_WARN, "cadId not found in data");
      continue;
    }
    auto* event = dynamic_cast<RavixEvent*>(data->event.get());
    if (event == nullptr) {
      contextLog(quil::QUIL_LOG_WARN, "Data not found in vector");
      continue;
    }
    // One post carries one key, so the batch must hold records of a single send key; the last
    // accepted record supplies it.
    key = data->sendKey;
    // The time is that of encoding, not of creation: an event that waited in the queue for ten
    // seconds is stamped ten seconds late, and its start and end times are equal.
    getCurrentTimeStr(event->time);
    if (!event->IsEventParamPresent(kDeviceGuid) || !event->IsEventParamPresent(kSessionGuid)) {
      std::string id = fetchWorkflowID(QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_0);
      // Drops the first and last character, the braces: "{1a2b}" has 6 characters, so substr(1, 4)
      // gives "1a2b". A text of one character becomes empty. Both ids below get this same value,
      // and an id the caller has set is left alone.
      if (!id.empty()) id = id.size() >= 2 ? id.substr(1, id.size() - 2) : std::string();
      if (!event->IsEventParamPresent(kDeviceGuid)) event->setEventAttribute(kDeviceGuid, id.c_str());
      if (!event->IsEventParamPresent(kSessionGuid)) event->setEventAttribute(kSessionGuid, id.c_str());
    }
    event->addEventToEventsArray(events);
  }
  Json::Value document(Json::objectValue);
  document["events"] = events;
  const std::string body = StringUtils::UTF8ToNative(WriteCompactJSON(document));
  const std::multimap<std::string, std::string> query = {{"api_key", key}};
  const std::multimap<std::string, std::string> headers = {{"Content-Type", "application/json"}, {"x-api-key", key}};
  int result = ANALYTICS_FAILED;
  // The body is built once, before the loop, so the second attempt posts the same events with the
  // same times. The result of the last attempt is returned.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::string response;  // not examined: the status decides
    result = sendRawData(response, body, query, headers);
    // Besides success, a refused proxy login and an unreachable service end the loop at once,
    // without the delay and the second post.
    if (result == ANALYTICS_SUCCESS || result == ANALYTICS_PROXY_AUTH_FAILED || serviceUnreachable()) break;
    if (attempt < kAttempts) {
      log(quil::QUIL_LOG_INFO, "Ravix: Event response not successful; trying once again...");
      sleepSeconds(limits().retryDelaySeconds);
    } else {
      log(quil::QUIL_LOG_INFO, "Ravix: Retrial also failed; Ignoring this event...");
    }
  }
  return result;
}

int RavixManager::shutDown() {
  stopProcessor();
  return ANALYTICS_SUCCESS;
}

}  // namespace AnalyticsFramework

using AnalyticsFramework::ANALYTICS_INVALID_ARGUMENT;
using AnalyticsFramework::RavixManager;

namespace {
AnalyticsFramework::internal::BackEndInstance<RavixManager>& Ravix() { return AnalyticsFramework::Instance(); }
}  // namespace

// The proxy texts may be null here, unlike in ravixSetProxyAuthentication: RavixWrapper::init
// passes null for both.
int ravixInit(void* logger, AnalyticsFramework::Ravix_Environment environment, const char* proxyUser,
              const char* proxyPassword) {
  return Ravix().With([&](RavixManager& m) { return m.init(logger, environment, proxyUser, proxyPassword); });
}

int ravixDiscardAllQueuedEventsAfterTimeout(unsigned int seconds) {
  return Ravix().With([&](RavixManager& m) { return m.discardAllQueuedEventsAfterTimeout(seconds); });
}

int ravixWaitForQueuedEvents(unsigned int milliseconds) {
  return Ravix().With([&](RavixManager& m) { return m.waitForQueuedEvents(milliseconds); });
}

int ravixSetEndPoint(const char* host) {
  if (host == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  return Ravix().With([&](RavixManager& m) { return m.setEndPoint(host); });
}

int ravixSetProxyAuthentication(const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  return Ravix().With([&](RavixManager& m) { return m.setProxyAuthentication(user, password); });
}

int ravixCreateEvent(const char** eventGuid, const char* project, const char* ravixType) {
  if (eventGuid == nullptr || project == nullptr || ravixType == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  return Ravix().With([&](RavixManager& m) { return m.createEvent(eventGuid, project, ravixType); });
}

// Only null is refused; an empty value goes through to the manager.
int ravixSetEventProperty(const char* eventGuid, const char* name, const char* value) {
  if (eventGuid == nullptr || name == nullptr || value == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  return Ravix().With([&](RavixManager& m) { return m.addPropertyToEvent(eventGuid, name, value); });
}

int ravixSendEvent(const char* key, const char* eventGuid, AnalyticsFramework::Event_SendMode mode) {
  if (key == nullptr || eventGuid == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  return Ravix().With([&](RavixManager& m) { return m.sendEvent(key, eventGuid, mode); });
}

int ravixShutDown() {
  // The result is taken first because the manager that gives it is destroyed on the next line.
  const int result = Ravix().With([](RavixManager& m) { return m.shutDown(); });
  RavixManager::destroyInstance();
  return result;
}
