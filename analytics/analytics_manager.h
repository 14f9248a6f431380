// The common base of the two analytics back ends: the table of events created but not yet sent, their properties,
// sending at once on the caller's thread or through the queue of one sending thread (AsynchEventProcessor), and
// the HTTP post of an encoded body. A back end supplies the endpoint, the encoding and the result check through
// sendEvents.
//
// A handle is found only by the very pointer the create operation returned. sendEvent consumes it whatever the
// result: from then on it is not found again (-7), and it is released once the event has been sent or dropped.
// A post counts as delivered only with a 2xx status. A service that no connection reaches (refused, unknown host)
// cannot be reached: the first such post of the process logs one WARN, the others of the run only DEBUG, and
// the back ends do not retry it (serviceUnreachable).
//
// Thread rules: any thread may create, fill and send events; the table, the endpoint and credentials and the
// processor pointer are each guarded by their own lock, none held during a post. sendEvents runs on the caller's
// thread (synchronous) or the sending thread and touches only its batch. Ownership: the table owns every handle
// array and record; the logger is not owned; the back end's destructor stops the processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/analytics_event.h"
#include "analytics/analytics_limits.h"
#include "analytics/asynch_event_processor.h"
#include "foundation/tagged_log.h"

namespace AnalyticsFramework {

// Result codes of the framework and its flat entry points.
enum AnalyticsResult : int {
  ANALYTICS_SUCCESS = 0,
  ANALYTICS_FAILED = -1,             // the queue refused the event, or the post failed
  ANALYTICS_NOT_SET = -2,            // a property, a GUID or a descriptor could not be made
  ANALYTICS_INVALID_ARGUMENT = -3,   // a required argument is null (or empty)
  ANALYTICS_TIMED_OUT = -5,          // no complete response within the time-out
  ANALYTICS_XML_FAILED = -6,         // an XML document could not be built
  ANALYTICS_NO_EVENT = -7,           // no event with this handle
  ANALYTICS_NO_DESCRIPTOR = -8,      // no client application descriptor with this id
  ANALYTICS_PROXY_AUTH_FAILED = -9,  // the proxy requires authentication
};

// Tests only: the next post that finds its service unreachable warns again.
void ResetUnreachableWarningForTesting();

// 2 queues the event for the sending thread; any other value sends it at once (the installer passes 1).
enum Event_SendMode : int32_t { EVENT_SEND_SYNC = 1, EVENT_SEND_ASYNC = 2 };

class AnalyticsManager : public QueuedEventSender {
 public:
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;
  virtual ~AnalyticsManager();

  // The base URL becomes "https://" + host; a null host changes nothing. Always 0.
  int setEndPoint(const char* host);
  // Each non-null argument replaces the stored value. Always 0.
  int setProxyAuthentication(const char* user, const char* password);
  // 0, -2 or -7.
  int addPropertyToEvent(const char* guid, const char* name, const char* value);
  // 0, -1, -3, -7 or the result of sendEvents.
  int sendEvent(const char* key, const char* guid, Event_SendMode mode);
  // Removes an event that was created and not sent; 0 also when there is none.
  int removeEvent(const char* guid);
  // One HTTP POST of `body` to the endpoint and path: 0, -1, -5 or -9.
  int sendRawData(std::string& response, const std::string& body, std::multimap<std::string, std::string> queryParams,
                  std::multimap<std::string, std::string> headers);
  // Waits up to `seconds` for the queue to drain, then drops what is left. Always 0.
  int discardAllQueuedEventsAfterTimeout(unsigned int seconds);
  // Waits up to `milliseconds` until every event queued so far has been sent (or dropped), leaving the queue as it
  // is: 0 when they have (also without a sending thread), -5 when the time ran out first.
  int waitForQueuedEvents(unsigned int milliseconds);

  // Encodes and posts the batch (the sending thread's or the caller's).
  int sendEvents(std::vector<AnalyticsData*> batch) override = 0;

  // For the sending thread.
  bool batchEvents() const override { return batchEvents_; }
  void* logger() const { return logger_.load(); }
  // Releases a consumed event after the sending thread has sent it.
  void releaseSentEvent(const char* handle) override;

  // The number of events in the table (created and not yet released).
  size_t eventCount() const;

 protected:
  AnalyticsManager();

  // Creates the handle, names the event with a new GUID and enters it in the table: 0, or -2 without a GUID.
  int registerEvent(std::unique_ptr<AnalyticsEvent> event, const char** handle);
  void setBaseURL(const std::string& url);
  void setPath(const std::string& path);
  void setLogger(void* logger) { logger_.store(logger); }
  // The framework's lines, through the logger handed to init (none before it).
  const quil::TaggedLog log =
      quil::TaggedLog::UnderLoggerComponent("", [this] { return static_cast<quil::AbstractLogger*>(logger()); });
  void setBatchEvents(bool batch) { batchEvents_ = batch; }
  // Starts the sending thread unless one runs.
  void startProcessor();
  // Ends the sending thread after it has emptied its queue, and drops the processor.
  void stopProcessor();
  const AnalyticsLimits& limits() const { return limits_; }
  void sleepSeconds(int seconds) const;
  // The last post found the service unreachable: a retry would meet the same.
  bool serviceUnreachable() const { return unreachable_.load(); }

 private:
  struct Entry {
    std::unique_ptr<char[]> handle;
    std::unique_ptr<AnalyticsData> data;
    bool consumed = false;  // handed to sendEvent: no longer found by handle
  };
  using EventTable = std::map<const char*, Entry, std::less<const char*>>;

  std::shared_ptr<AsynchEventProcessor> processor() const;
  void releaseEntry(const char* handle, bool consumedOnly);
  int deleteMapData(EventTable& events);

  const AnalyticsLimits limits_;
  mutable std::mutex settingsLock_;
  std::string endPoint_;  // guarded by settingsLock_
  std::string path_;
  std::string proxyUser_;
  std::string proxyPassword_;
  bool batchEvents_ = false;  // set before events are sent
  std::atomic<void*> logger_{nullptr};  // set by init, before the sending thread starts
  std::atomic<bool> unreachable_{false};
  mutable std::mutex processorLock_;
  std::shared_ptr<AsynchEventProcessor> processor_;  // guarded by processorLock_
  mutable std::mutex eventsLock_;
  EventTable events_;  // guarded by eventsLock_
};

}  // namespace AnalyticsFramework
