// The event-tracking back end: the singleton QELTManager posts each event as XML ("<eventList>" holding its
// "HostedServicesEvent") to the event-tracking service and checks that the service acknowledges the event's GUID,
// behind the flat `qelt` entry points. Callers register a client application descriptor first and send with its
// id as the key; the descriptor gives each event its source name.
//
// A transport failure is final; a post without the right acknowledgement is repeated once after a second and
// then counts as sent (0).
//
// Thread rules: every entry point from any thread; qeltShutDown waits for the sending thread. Ownership: the
// entry points own the singleton; descriptor ids stay valid until it is destroyed.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics_manager.h"

namespace AnalyticsFramework {

namespace internal {
template <class Manager>
class BackEndInstance;
}

// The service selected by init: 1 development, 2 and 3 QA, 4 to 6 stage, any other (the installer passes 7)
// production; 3 and 5 add their own query to the path.
enum QELT_Environment : int32_t {
  QELT_ENV_DEVELOPMENT = 1,
  QELT_ENV_QA = 2,
  QELT_ENV_QA2 = 3,
  QELT_ENV_STAGE = 4,
  QELT_ENV_STAGE_PR_PROD = 5,
  QELT_ENV_STAGE_2 = 6,
  QELT_ENV_PRODUCTION = 7,
};

class QELTManager : public AnalyticsManager {
 public:
  ~QELTManager() override;

  static QELTManager* getInstance();
  static void destroyInstance();

  int init(void* logger, QELT_Environment environment, const char* proxyUser, const char* proxyPassword);
  // 0, -2, -3 or -6.
  int createCAD(const char** cadId, const char* clientAppName, const char* clientAppVersion, const char* qeltPrefix);
  // 0, -2 or -3.
  int createEvent(const char** eventGuid, const char* eventCode, const char* eventSubCode, const char* userGuid,
                  const char* eventReqActionCode, const char* userTID, const char* blob);
  int sendEvents(std::vector<AnalyticsData*> batch) override;
  int shutDown();

 private:
  friend class internal::BackEndInstance<QELTManager>;
  QELTManager() = default;

  // The descriptor's source name; false for an unknown id.
  bool sourceName(const char* cadId, std::string& out) const;

  mutable std::mutex descriptorsLock_;
  std::map<std::string, std::pair<std::string, std::string>> descriptors_;  // id -> (XML, source name)
};

}  // namespace AnalyticsFramework

int qeltInit(void* logger, AnalyticsFramework::QELT_Environment environment, const char* proxyUser,
             const char* proxyPassword);
int qeltDiscardAllQueuedEventsAfterTimeout(unsigned int seconds);
int qeltWaitForQueuedEvents(unsigned int milliseconds);
int qeltSetProxyAuthentication(const char* user, const char* password);
int qeltCreateCAD(const char** cadId, const char* clientAppName, const char* clientAppVersion,
                  const char* qeltPrefix);
int qeltCreateEvent(const char** eventGuid, const char* eventCode, const char* eventSubCode, const char* userGuid,
                    const char* eventReqActionCode, const char* userTID, const char* blob);
int qeltSetEventProperty(const char* eventGuid, const char* name, const char* value);
int qeltSendEvent(const char* cadId, const char* eventGuid, AnalyticsFramework::Event_SendMode mode);
int qeltShutDown();
