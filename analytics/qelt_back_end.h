// The event-tracking back end as QELTWrapper reaches it: one operation per `qelt` entry point, same arguments and
// results. The default forwards to the entry points; tests install a recording one (analytics/fakes/).
//
// Thread rules: the operations from any thread. SetQeltBackEnd while no event is being sent (before the wrapper is
// created, after it is released). Ownership: the caller keeps an installed back end alive while it is installed.
#pragma once

#include "analytics/analytics_manager.h"
#include "analytics/qelt_manager.h"

namespace AnalyticsFramework {

class QeltBackEnd {
 public:
  virtual ~QeltBackEnd() = default;
  virtual int init(void* logger, QELT_Environment environment, const char* proxyUser, const char* proxyPassword);
  virtual int discardAllQueuedEventsAfterTimeout(unsigned int seconds);
  virtual int waitForQueuedEvents(unsigned int milliseconds);
  virtual int setProxyAuthentication(const char* user, const char* password);
  virtual int createCAD(const char** cadId, const char* clientAppName, const char* clientAppVersion,
                        const char* qeltPrefix);
  virtual int createEvent(const char** eventGuid, const char* eventCode, const char* eventSubCode,
                          const char* userGuid, const char* eventReqActionCode, const char* userTID,
                          const char* blob);
  virtual int setEventProperty(const char* eventGuid, const char* name, const char* value);
  virtual int sendEvent(const char* cadId, const char* eventGuid, Event_SendMode mode);
  virtual int shutDown();
};

// The installed back end, else the one over the entry points.
QeltBackEnd& CurrentQeltBackEnd();
// Installs `backEnd` (null: the entry points again); returns the previous installed one (null for the default).
QeltBackEnd* SetQeltBackEnd(QeltBackEnd* backEnd);

}  // namespace AnalyticsFramework
