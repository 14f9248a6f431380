// The collection back end as RavixWrapper reaches it: one operation per `ravix` entry point, same arguments and
// results. The default forwards to the entry points; tests install a recording one (analytics/fakes/).
//
// Thread rules: the operations from any thread. SetRavixBackEnd while no event is being sent (before the wrapper is
// created, after it is released). Ownership: the caller keeps an installed back end alive while it is installed.
#pragma once

#include "analytics/analytics_manager.h"
#include "analytics/ravix_event.h"

namespace AnalyticsFramework {

class RavixBackEnd {
 public:
  virtual ~RavixBackEnd() = default;
  virtual int init(void* logger, Ravix_Environment environment, const char* proxyUser, const char* proxyPassword);
  virtual int discardAllQueuedEventsAfterTimeout(unsigned int seconds);
  virtual int waitForQueuedEvents(unsigned int milliseconds);
  virtual int setProxyAuthentication(const char* user, const char* password);
  virtual int createEvent(const char** eventGuid, const char* project, const char* ravixType);
  virtual int setEventProperty(const char* eventGuid, const char* name, const char* value);
  virtual int sendEvent(const char* key, const char* eventGuid, Event_SendMode mode);
  virtual int shutDown();
};

// The installed back end, else the one over the entry points.
RavixBackEnd& CurrentRavixBackEnd();
// Installs `backEnd` (null: the entry points again); returns the previous installed one (null for the default).
RavixBackEnd* SetRavixBackEnd(RavixBackEnd* backEnd);

}  // namespace AnalyticsFramework
