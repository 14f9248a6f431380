/*
 * Keeps the client descriptors, turns events into XML posts and judges each reply by the GUID it
 * returns. A `qelt` function checks its pointers, then runs a QELTManager method through
 * BackEndInstance::With, which creates the manager when there is none and keeps it from being
 * destroyed during the call. createCAD has to come before sending, because sendEvents looks up the
 * source name by the descriptor id. init selects the service and starts the processor;
 * qeltShutDown stops it and destroys the manager together with its descriptors.
 */
#include "analytics/qelt_manager.h"

#include "analytics/analytics_helpers.h"
#include "analytics/analytics_services.h"
#include "analytics/client_app_descriptor.h"
#include "analytics/internal/back_end_instance.h"
#include "analytics/qelt_event.h"
#include "analytics/workflow_id.h"
#include "foundation/xml_parser.h"

namespace AnalyticsFramework {
namespace {

constexpr char kPath[] = "/hsmessaging/rest";
constexpr char kPathQA2[] = "/hsmessaging/rest?env=qa2";
constexpr char kPathPRProd[] = "/hsmessaging/rest?env=PR-Prod";
constexpr char kTimeStamp[] = "TimeStamp";
constexpr char kWorkflowIdParam[] = "brixWorkflowID";
constexpr char kAckQuery[] = "/EventListAck/EventAck/@eventGuid";
// Counts the first post as well, so 2 means one repetition.
constexpr int kAttempts = 2;

internal::BackEndInstance<QELTManager>& Instance() {
  // Never deleted, so no static destructor takes the lock away from a thread that is still inside
  // an entry point at process exit.
  static auto* instance = new internal::BackEndInstance<QELTManager>();  // lives as long as the process
  return *instance;
}

struct Service {
  AnalyticsService host;
  const char* path;
};

// Host and query are chosen together: QELT_ENV_QA2 gives the QA host with "?env=qa2" on the path.
// A number outside the enum falls to production.
Service ServiceOf(QELT_Environment environment) {
  switch (environment) {
    case QELT_ENV_DEVELOPMENT:
      return {AnalyticsService::kEventTrackingDevelopment, kPath};
    case QELT_ENV_QA:
      return {AnalyticsService::kEventTrackingQA, kPath};
    case QELT_ENV_QA2:
      return {AnalyticsService::kEventTrackingQA, kPathQA2};
    case QELT_ENV_STAGE:
    case QELT_ENV_STAGE_2:
      return {AnalyticsService::kEventTrackingStage, kPath};
    case QELT_ENV_STAGE_PR_PROD:
      return {AnalyticsService::kEventTrackingStage, kPathPRProd};
    default:
      return {AnalyticsService::kEventTrackingProduction, kPath};
  }
}

// "<eventList>" holding the event's own document root.
bool BuildBody(QELTEvent& event, std::string& body) {
  // The event is written to text and parsed again, because its root must exist as a node before it
  // can be added under the list's root.
  std::string eventXML;
  if (!event.toXMLString(eventXML)) return false;
  QUILUtils::XMLParser eventDocument;
  void* eventRoot = nullptr;
  if (!eventDocument.initWithXMLString(eventXML) || !eventDocument.getRootNode(eventRoot)) return false;
  QUILUtils::XMLParser list;
  void* listRoot = nullptr;
  if (!list.initWithXMLString("<eventList/>") || !list.getRootNode(listRoot)) return false;
  return list.addChildToNode(eventRoot, listRoot) && list.getXMLString(body);
}

// An empty reply, one that does not parse, one without the attribute and one with another GUID all
// count as not acknowledged.
bool Acknowledged(const std::string& response, const std::string& guid) {
  QUILUtils::XMLParser ack;
  std::string value;
  return !response.empty() && ack.initWithXMLString(response) && ack.stringValueForXQuery(kAckQuery, value) &&
         value == guid;
}

}  // namespace

// Stops the processor while descriptors_ and the sendEvents override still exist; both are gone by
// the time the base destructor runs.
QELTManager::~QELTManager() { stopProcessor(); }

QELTManager* QELTManager::getInstance() { return Instance().getOrCreate(); }

void QELTManager::destroyInstance() { Instance().destroy(); }

// The processor starts last, so the logger, address, path and proxy are in place before it runs.
// Null proxy texts are passed on as they are.
int QELTManager::init(void* logger, QELT_Environment environment, const char* proxyUser, const char* proxyPassword) {
  setLogger(logger);
  const Service service = ServiceOf(environment);
  setBaseURL(AnalyticsServiceBaseURL(service.host, logger));
  setPath(service.path);
  setProxyAuthentication(proxyUser, proxyPassword);
  startProcessor();
  return ANALYTICS_SUCCESS;
}

int QELTManager::createCAD(const char** cadId, const char* clientAppName, const char* clientAppVersion,
                           const char* qeltPrefix) {
  // Checked before the texts become std::string, which must not be built from null.
  if (cadId == nullptr || clientAppName == nullptr || clientAppVersion == nullptr || qeltPrefix == nullptr) {
    return ANALYTICS_INVALID_ARGUMENT;
  }
  ClientAppDescriptor descriptor;
  descriptor.clientAppName = clientAppName;
  descriptor.clientAppVersion = clientAppVersion;
  descriptor.qeltPrefix = qeltPrefix;
  std::string xml;
  if (!descriptor.toXMLString(xml)) {
    log(quil::QUIL_LOG_ERROR, "Error contructing CAD xml");
    return ANALYTICS_XML_FAILED;
  }
  // With prefix "mlmc", name "mlmc_client" and version "1.0" this gives "mlmc.mlmc_client.1.0".
  const std::string source = std::string(qeltPrefix) + "." + clientAppName + "." + clientAppVersion;
  std::string id;
  if (!getGUIDString(id)) return ANALYTICS_NOT_SET;
  // Covers the map only; the XML and the id are made before it. A std::map does not move its keys
  // on insertion, so the pointer handed out below stays valid while further descriptors are added,
  // as long as no entry is erased.
  std::lock_guard<std::mutex> hold(descriptorsLock_);
  auto [entry, inserted] = descriptors_.emplace(id, std::make_pair(xml, source));
  (void)inserted;  // an id already present keeps its entry
  *cadId = entry->first.c_str();
  return ANALYTICS_SUCCESS;
}

int QELTManager::createEvent(const char** eventGuid, const char* eventCode, const char* eventSubCode,
                             const char* userGuid, const char* eventReqActionCode, const char* userTID,
                             const char* blob) {
  // Only the two codes and the output pointer are required. A null among the other texts leaves
  // its field empty, and an empty field is left out of the XML.
  if (eventGuid == nullptr || eventCode == nullptr || eventSubCode == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  auto event = std::make_unique<QELTEvent>(eventCode, eventSubCode);
  if (userGuid != nullptr) event->userGuid = userGuid;
  if (eventReqActionCode != nullptr) event->eventReqActionCode = eventReqActionCode;
  if (userTID != nullptr) event->userTID = userTID;
  if (blob != nullptr) event->blob = blob;
  return registerEvent(std::move(event), eventGuid);
}

// Copies the name out under the lock, so the caller can use it after the lock is released. A null
// id is answered like an unknown one.
bool QELTManager::sourceName(const char* cadId, std::string& out) const {
  if (cadId == nullptr) return false;
  std::lock_guard<std::mutex> hold(descriptorsLock_);
  auto found = descriptors_.find(cadId);
  if (found == descriptors_.end()) return false;
  out = found->second.second;
  return true;
}

// Works on the front entry of the batch. The result is an error for a missing event, an unknown
// descriptor, failed XML or a failed transport.
int QELTManager::sendEvents(std::vector<AnalyticsData*> batch) {
  if (batch.empty() || batch.front() == nullptr || !batch.front()->event) return ANALYTICS_INVALID_ARGUMENT;
  AnalyticsData* data = batch.front();
  std::string source;
  if (!sourceName(data->sendKey, source)) return ANALYTICS_NO_DESCRIPTOR;
  // Null for an event of another type, which then takes the same exit as XML that could not be
  // built.
  auto* event = dynamic_cast<QELTEvent*>(data->event.get());
  std::string body;
  if (event != nullptr) {
    std::string now;
    getCurrentTimeStr(now);
    // Time and source must be set before BuildBody, which reads them from the event. The same time
    // text also goes out as the "TimeStamp" parameter.
    event->eventDts = now;
    event->eventSource = source;
    event->setEventAttribute(kTimeStamp, now.c_str());
    // An id the caller has set wins; a fetched one is added only when it is not empty.
    if (!event->IsEventParamPresent(kWorkflowIdParam)) {
      const std::string id = fetchWorkflowID(QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_0);
      if (!id.empty()) event->setEventAttribute(kWorkflowIdParam, id.c_str());
    }
  }
  if (event == nullptr || !BuildBody(*event, body)) {
    log(quil::QUIL_LOG_ERROR, "Error contructing raw xml to post to qelt");
    return ANALYTICS_XML_FAILED;
  }
  const std::multimap<std::string, std::string> headers = {{"Content-Type", "text/xml"}};
  // Each round posts the same body with the same GUID. Without an acknowledgement, round 1 logs,
  // sleeps and goes on to round 2; round 2 leaves the loop without sleeping.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::string response;
    const int result = sendRawData(response, body, {}, headers);
    // A transport error goes back at once; only a missing acknowledgement leads to the second
    // round.
    if (result != ANALYTICS_SUCCESS) return result;
    if (Acknowledged(response, event->guid)) {
      log(quil::QUIL_LOG_DEBUG, "QELT: Events sent successfully. Response Guid Matched");
      return ANALYTICS_SUCCESS;
    }
    if (attempt < kAttempts) {
      log(quil::QUIL_LOG_INFO, "QELT: Events sent successfully but response didn't come; trying once again...");
      sleepSeconds(limits().retryDelaySeconds);
    }
  }
  log(quil::QUIL_LOG_INFO, "QELT: Retrial also failed; Ignoring this event...");
  return ANALYTICS_SUCCESS;
}

// qeltShutDown comes here and then destroys the manager, so stopProcessor runs twice on the same
// object.
int QELTManager::shutDown() {
  stopProcessor();
  return ANALYTICS_SUCCESS;
}

}  // namespace AnalyticsFramework

using AnalyticsFramework::ANALYTICS_INVALID_ARGUMENT;
using AnalyticsFramework::QELTManager;

namespace {
// Gives the entry points, which are outside the namespace, the same instance that getInstance and
// destroyInstance use.
AnalyticsFramework::internal::BackEndInstance<QELTManager>& Qelt() { return AnalyticsFramework::Instance(); }
}  // namespace

int qeltInit(void* logger, AnalyticsFramework::QELT_Environment environment, const char* proxyUser,
             const char* proxyPassword) {
  return Qelt().With([&](QELTManager& m) { return m.init(logger, environment, proxyUser, proxyPassword); });
}

int qeltDiscardAllQueuedEventsAfterTimeout(unsigned int seconds) {
  return Qelt().With([&](QELTManager& m) { return m.discardAllQueuedEventsAfterTimeout(seconds); });
}

// The shared lock is held for the whole wait, so destroying the manager has to wait until this
// returns.
int qeltWaitForQueuedEvents(unsigned int milliseconds) {
  return Qelt().With([&](QELTManager& m) { return m.waitForQueuedEvents(milliseconds); });
}

int qeltSetProxyAuthentication(const char* user, const char* password) {
  // Null is refused here, whereas qeltInit lets null proxy texts through to the manager.
  if (user == nullptr || password == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  return Qelt().With([&](QELTManager& m) { return m.setProxyAuthentication(user, password); });
}

int qeltCreateCAD(const char** cadId, const char* clientAppName, const char* clientAppVersion,
                  const char* qeltPrefix) {
  if (cadId == nullptr || clientAppName == nullptr || clientAppVersion == nullptr || qeltPrefix == nullptr) {
    return ANALYTICS_INVALID_ARGUMENT;
  }
  return Qelt().With([&](QELTManager& m) { return m.createCAD(cadId, clientAppName, clientAppVersion, qeltPrefix); });
}

int qeltCreateEvent(const char** eventGuid, const char* eventCode, const char* eventSubCode, const char* userGuid,
                    const char* eventReqActionCode, const char* userTID, const char* blob) {
  // Empty codes are refused here; QELTManager::createEvent itself tests only for null.
  if (eventGuid == nullptr || eventCode == nullptr || eventSubCode == nullptr || eventCode[0] == '\0' ||
      eventSubCode[0] == '\0') {
    return ANALYTICS_INVALID_ARGUMENT;
  }
  return Qelt().With([&](QELTManager& m) {
    return m.createEvent(eventGuid, eventCode, eventSubCode, userGuid, eventReqActionCode, userTID, blob);
  });
}

int qeltSetEventProperty(const char* eventGuid, const char* name, const char* value) {
  // An empty value passes this check; only null is refused.
  if (eventGuid == nullptr || name == nullptr || value == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  return Qelt().With([&](QELTManager& m) { return m.addPropertyToEvent(eventGuid, name, value); });
}

int qeltSendEvent(const char* cadId, const char* eventGuid, AnalyticsFramework::Event_SendMode mode) {
  // Checks only that an id is given. Whether it names a descriptor shows when sendEvents looks it
  // up.
  if (cadId == nullptr || eventGuid == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  return Qelt().With([&](QELTManager& m) { return m.sendEvent(cadId, eventGuid, mode); });
}

int qeltShutDown() {
  // The shared lock taken by With is released when this returns. Destroying inside the lambda
  // would wait for the exclusive lock while holding the shared one, and so block forever.
  Qelt().With([](QELTManager& m) { return m.shutDown(); });
  // Ids from qeltCreateCAD end here. A later call on any entry point makes a new manager without
  // descriptors, which needs qeltInit again.
  QELTManager::destroyInstance();
  return AnalyticsFramework::ANALYTICS_SUCCESS;
}
