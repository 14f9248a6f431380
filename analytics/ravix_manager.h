// The collection back end: the singleton RavixManager posts events as JSON to the collection service, batching
// queued events that share a send key (which is also the service's API key), behind the flat `ravix` entry points.
//
// Request: POST <base>/ravix/?api_key=<key>, "Content-Type: application/json", "x-api-key: <key>", body
// {"events":[...]} in compact JSON. A failed post is tried once more after a second, except when the proxy
// refuses authentication (-9). Events without device or session id get the workflow id (kind 0, no braces).
//
// Thread rules: every entry point from any thread; ravixShutDown waits for the sending thread. Ownership: the
// entry points own the singleton; handles stay valid until sent.
#pragma once

#include <vector>

#include "analytics/analytics_manager.h"
#include "analytics/ravix_event.h"

namespace AnalyticsFramework {

namespace internal {
template <class Manager>
class BackEndInstance;
}

class RavixManager : public AnalyticsManager {
 public:
  ~RavixManager() override;

  static RavixManager* getInstance();
  static void destroyInstance();

  // Stage or production service from the settings, path "/ravix/", credentials when given, the sending thread.
  int init(void* logger, Ravix_Environment environment, const char* proxyUser, const char* proxyPassword);
  // 0, -2 or -3.
  int createEvent(const char** eventGuid, const char* project, const char* ravixType);
  int sendEvents(std::vector<AnalyticsData*> batch) override;
  // Stops the sending thread after its queue has drained. 0.
  int shutDown();

 private:
  friend class internal::BackEndInstance<RavixManager>;
  RavixManager();

  std::atomic<int32_t> environment_{RAVIX_ENV_PRODUCTION};
};

}  // namespace AnalyticsFramework

int ravixInit(void* logger, AnalyticsFramework::Ravix_Environment environment, const char* proxyUser,
              const char* proxyPassword);
int ravixDiscardAllQueuedEventsAfterTimeout(unsigned int seconds);
int ravixWaitForQueuedEvents(unsigned int milliseconds);
int ravixSetEndPoint(const char* host);
int ravixSetProxyAuthentication(const char* user, const char* password);
int ravixCreateEvent(const char** eventGuid, const char* project, const char* ravixType);
int ravixSetEventProperty(const char* eventGuid, const char* name, const char* value);
int ravixSendEvent(const char* key, const char* eventGuid, AnalyticsFramework::Event_SendMode mode);
int ravixShutDown();
