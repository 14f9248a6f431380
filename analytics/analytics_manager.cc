/*
 * Keeps created events in a table keyed by the address of their handle and posts encoded bodies
 * over HTTP. An event is registered, given properties and then consumed by sendEvent, which passes
 * its record either to the sending thread's queue or straight to the back end's sendEvents. Both
 * paths end in releaseEntry, while the table keeps owning the record in between, so the queue can
 * work with plain pointers. Back ends encode in sendEvents and can post through sendRawData, which
 * maps connector results and the HTTP status to the framework's codes.
 */
#include "analytics/analytics_manager.h"

#include <thread>

#include "analytics/analytics_helpers.h"
#include "analytics/asynch_event_processor.h"
#include "foundation/http_connector.h"
#include "foundation/string_utils.h"

namespace AnalyticsFramework {
namespace {

constexpr char kHttpsScheme[] = "https://";
constexpr char kPostMethod[] = "POST";

// Connector results that the framework tells apart.
constexpr int32_t kConnectorOk = 0;
constexpr int32_t kConnectorTimedOut = 2;
constexpr int32_t kConnectorProxyAuthRequired = 190;
constexpr int32_t kConnectorProxyAuthFailed = 191;
constexpr char kUnreachable[] =
    "The analytics service %s cannot be reached (HTTPConnectorResponse %d): this run's events to it are not sent";
constexpr char kStillUnreachable[] = "SendEvent failed. HTTPConnectorResponse is : %d (the service cannot be reached)";

// One warning per process for every service that cannot be reached.
std::atomic<bool> g_unreachableReported{false};

}  // namespace

void ResetUnreachableWarningForTesting() { g_unreachableReported = false; }

AnalyticsManager::AnalyticsManager() : limits_(CurrentAnalyticsLimits()) {}

AnalyticsManager::~AnalyticsManager() {
  // The back end has stopped the sending thread; this only covers a manager that never did.
  stopProcessor();
  // Must follow stopProcessor: the sending thread works on records that this table owns.
  deleteMapData(events_);
}

int AnalyticsManager::setEndPoint(const char* host) {
  if (host != nullptr) setBaseURL(std::string(kHttpsScheme) + host);
  return ANALYTICS_SUCCESS;
}

void AnalyticsManager::setBaseURL(const std::string& url) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  endPoint_ = url;
}

void AnalyticsManager::setPath(const std::string& path) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  path_ = path;
}

int AnalyticsManager::setProxyAuthentication(const char* user, const char* password) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  if (user != nullptr) proxyUser_ = StringUtils::NativeToUTF8(std::string(user));
  if (password != nullptr) proxyPassword_ = StringUtils::NativeToUTF8(std::string(password));
  return ANALYTICS_SUCCESS;
}

int AnalyticsManager::registerEvent(std::unique_ptr<AnalyticsEvent> event, const char** handle) {
  std::string guid;
  if (!getGUIDString(guid)) return ANALYTICS_NOT_SET;
  Entry entry;
  // The array lives on the heap, so its address, which is both the map key and the caller's
  // handle, stays the same when the entry is moved into the table. A GUID of 36 characters takes
  // 37 bytes with its NUL.
  entry.handle = std::make_unique<char[]>(guid.size() + 1);
  copyStr(entry.handle.get(), static_cast<int>(guid.size() + 1), guid.c_str());
  event->guid = entry.handle.get();
  event->guidHandle = entry.handle.get();
  entry.data = std::make_unique<AnalyticsData>();
  entry.data->event = std::move(event);
  const char* key = entry.handle.get();
  log(quil::QUIL_LOG_INFO, "Event Guid generated is: '%s'", key);
  {
    std::lock_guard<std::mutex> hold(eventsLock_);
    events_.emplace(key, std::move(entry));
  }
  *handle = key;
  return ANALYTICS_SUCCESS;
}

int AnalyticsManager::addPropertyToEvent(const char* guid, const char* name, const char* value) {
  std::lock_guard<std::mutex> hold(eventsLock_);
  // The map orders by pointer and not by text, so a copy of the GUID string is not found. Since
  // the pointer is not read, a stale one does no harm here.
  auto found = events_.find(guid);
  if (found == events_.end() || found->second.consumed) {
    // An unknown handle may point anywhere (a released one included): only its address is shown.
    log(quil::QUIL_LOG_INFO, "There is no event with eventguid '%p'", static_cast<const void*>(guid));
    return ANALYTICS_NO_EVENT;
  }
  // Under the lock, so that a concurrent removal of the same handle cannot free the event meanwhile.
  if (found->second.data->event->setEventAttribute(name, value)) return ANALYTICS_SUCCESS;
  // Reached for a null name or value. Here guid may be printed as text, because the lookup has
  // shown that it points to an array the table still holds.
  log(quil::QUIL_LOG_ERROR, "Adding Property '%s' with value '%s' for eventguid '%s' failed", name ? name : "",
      value ? value : "", guid);
  return ANALYTICS_NOT_SET;
}

int AnalyticsManager::sendEvent(const char* key, const char* guid, Event_SendMode mode) {
  if (guid == nullptr) return ANALYTICS_INVALID_ARGUMENT;
  AnalyticsData* data = nullptr;
  {
    std::lock_guard<std::mutex> hold(eventsLock_);
    auto found = events_.find(guid);
    if (found != events_.end() && !found->second.consumed) {
      // Set under the lock, so of two threads sending the same handle one gets the record and the
      // other gets -7. The entry itself stays in the table to keep the record alive until it has
      // been sent.
      found->second.consumed = true;
      data = found->second.data.get();
      data->sendKey = key;
    }
  }
  if (data == nullptr) {
    log(quil::QUIL_LOG_ERROR, "Invalid Event to be send. There is no event with GUID: '%p'",
        static_cast<const void*>(guid));
    return ANALYTICS_NO_EVENT;
  }
  if (mode == EVENT_SEND_ASYNC) {
    std::shared_ptr<AsynchEventProcessor> queue = processor();
    // Once addEvent has accepted the record, the sending thread may release it at any moment, so
    // neither data nor guid may be read after this.
    if (queue && queue->addEvent(data)) return ANALYTICS_SUCCESS;
    // A refused event is dropped and cannot be sent again with the same handle.
    releaseEntry(guid, true);
    return ANALYTICS_FAILED;
  }
  // Runs on the caller's thread without eventsLock_, so a slow post does not hold up other threads
  // that create or fill events.
  const int result = sendEvents({data});
  releaseEntry(guid, true);
  return result;
}

int AnalyticsManager::removeEvent(const char* guid) {
  releaseEntry(guid, false);
  return ANALYTICS_SUCCESS;
}

void AnalyticsManager::releaseSentEvent(const char* handle) { releaseEntry(handle, true); }

void AnalyticsManager::releaseEntry(const char* handle, bool consumedOnly) {
  // Declared outside the locked block, so the event is destroyed after the lock has been given up.
  Entry released;
  {
    std::lock_guard<std::mutex> hold(eventsLock_);
    auto found = events_.find(handle);
    // The flag must match: removeEvent passes false and so leaves alone an event that is queued or
    // being sent, while the release after sending passes true.
    if (found == events_.end() || found->second.consumed != consumedOnly) return;
    // Moved out before the erase, so the handle array that the map key points to outlives its
    // node.
    released = std::move(found->second);
    events_.erase(found);
  }
}

size_t AnalyticsManager::eventCount() const {
  std::lock_guard<std::mutex> hold(eventsLock_);
  return events_.size();
}

int AnalyticsManager::deleteMapData(EventTable& events) {
  EventTable released;
  {
    std::lock_guard<std::mutex> hold(eventsLock_);
    // Swapping empties the table under the lock and leaves the destruction of the events until
    // after it.
    released.swap(events);
  }
  return ANALYTICS_SUCCESS;
}

std::shared_ptr<AsynchEventProcessor> AnalyticsManager::processor() const {
  std::lock_guard<std::mutex> hold(processorLock_);
  // The returned copy shares ownership, so a sender can go on using the processor while
  // stopProcessor drops the manager's reference.
  return processor_;
}

void AnalyticsManager::startProcessor() {
  std::lock_guard<std::mutex> hold(processorLock_);
  // The logger is read at this moment; a later setLogger on the manager changes its own lines and
  // is not passed on to the processor.
  if (!processor_) processor_ = std::make_shared<AsynchEventProcessor>(this, limits_, logger());
}

void AnalyticsManager::stopProcessor() {
  // The processor stays reachable while it drains, so that events sent meanwhile still go out; once it has
  // ended it refuses them, also for a sender that still holds it.
  std::shared_ptr<AsynchEventProcessor> stopping = processor();
  if (!stopping) return;
  // Joins the thread without processorLock_, as senders need that lock to reach the queue while it
  // drains.
  stopping->stop();
  std::lock_guard<std::mutex> hold(processorLock_);
  // Another thread may have stopped this processor and started a new one meanwhile; the comparison
  // keeps the new one. The lock is given up before the local reference, so a final destruction
  // happens outside it.
  if (processor_ == stopping) processor_.reset();
}

int AnalyticsManager::discardAllQueuedEventsAfterTimeout(unsigned int seconds) {
  if (std::shared_ptr<AsynchEventProcessor> queue = processor()) queue->discardQueue(seconds);
  return ANALYTICS_SUCCESS;
}

int AnalyticsManager::waitForQueuedEvents(unsigned int milliseconds) {
  std::shared_ptr<AsynchEventProcessor> queue = processor();
  if (queue && !queue->waitUntilSent(std::chrono::milliseconds(milliseconds))) return ANALYTICS_TIMED_OUT;
  return ANALYTICS_SUCCESS;
}

// Scaled by the configured second: 3 means 3000 ms by default, but 30 ms when second is 10 ms.
void AnalyticsManager::sleepSeconds(int seconds) const { std::this_thread::sleep_for(limits_.second * seconds); }

int AnalyticsManager::sendRawData(std::string& response, const std::string& body,
                                  std::multimap<std::string, std::string> queryParams,
                                  std::multimap<std::string, std::string> headers) {
  QUILUtils::HTTPConnector::Limits connectorLimits;
  connectorLimits.timeoutUnit = limits_.second;
  QUILUtils::HTTPConnector connector(connectorLimits);
  QUILUtils::HTTPRequest request;
  for (const auto& [name, value] : headers) request.headers.emplace(name, value);  // the first value stays
  std::string user;
  std::string password;
  {
    // Everything shared is copied under the lock, so a change of endpoint or credentials during
    // the post affects later posts only.
    std::lock_guard<std::mutex> hold(settingsLock_);
    request.baseURL = endPoint_;
    request.path = QUILUtils::HTTPConnector::AddQueryParamsToUrl(path_, queryParams);
    user = proxyUser_;
    password = proxyPassword_;
  }
  request.method = kPostMethod;
  request.body = body;
  request.timeout = limits_.requestTimeoutSeconds;
  request.port = 0;
  request.compression = false;
  connector.setProxyCredentials(user, password);
  connector.setLogger(static_cast<quil::AbstractLogger*>(logger()));
  // The outcome is reported below, once.
  connector.setFailureLogLevel(quil::QUIL_LOG_INFO);
  log(quil::QUIL_LOG_INFO, "Sending event: %s", body.c_str());
  std::map<std::string, std::string> responseHeaders;
  const int32_t code = connector.sendHTTPRequest(request, &responseHeaders, response);
  // Written on each post, so a successful one clears it; serviceUnreachable reads what the latest
  // post left.
  unreachable_ = code != kConnectorOk && connector.lastRequestReachedNoServer();
  if (unreachable_) {
    // exchange returns the previous value, so when several threads fail together exactly one sees
    // false and warns.
    if (!g_unreachableReported.exchange(true)) {
      log(quil::QUIL_LOG_WARN, kUnreachable, request.baseURL.c_str(), code);
    } else {
      log(quil::QUIL_LOG_DEBUG, kStillUnreachable, code);
    }
    return ANALYTICS_FAILED;
  }
  if (code == kConnectorOk) {
    const int32_t status = connector.getHTTPResponseCode();
    if (status >= 200 && status <= 299) {
      log(quil::QUIL_LOG_DEBUG, "Events sent successfully");
      return ANALYTICS_SUCCESS;
    }
    // A redirect or an informational answer is not a delivery.
    log(quil::QUIL_LOG_ERROR, "SendEvent failed. HTTP status is : %d", status);
    return ANALYTICS_FAILED;
  }
  log(quil::QUIL_LOG_ERROR, "SendEvent failed. HTTPConnectorResponse is : %d", code);
  // Connector code 2 becomes -5, and 190 and 191 become -9; other failures become -1.
  if (code == kConnectorTimedOut) return ANALYTICS_TIMED_OUT;
  if (code == kConnectorProxyAuthRequired || code == kConnectorProxyAuthFailed) return ANALYTICS_PROXY_AUTH_FAILED;
  return ANALYTICS_FAILED;
}

}  // namespace AnalyticsFramework
