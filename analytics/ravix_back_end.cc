/*
 * Passes collection events on to the ravix entry points, or to a replacement that has been
 * installed. Each RavixBackEnd operation hands its arguments to one entry point and returns that
 * result unchanged. CurrentRavixBackEnd chooses the target afresh on each call from one atomic
 * pointer, which SetRavixBackEnd swaps.
 */
#include "analytics/ravix_back_end.h"

#include <atomic>

#include "analytics/ravix_manager.h"

namespace AnalyticsFramework {

namespace {
std::atomic<RavixBackEnd*> g_installed{nullptr};
}  // namespace

int RavixBackEnd::init(void* logger, Ravix_Environment environment, const char* proxyUser,
                       const char* proxyPassword) {
  return ravixInit(logger, environment, proxyUser, proxyPassword);
}
int RavixBackEnd::discardAllQueuedEventsAfterTimeout(unsigned int seconds) {
  return ravixDiscardAllQueuedEventsAfterTimeout(seconds);
}
int RavixBackEnd::waitForQueuedEvents(unsigned int milliseconds) { return ravixWaitForQueuedEvents(milliseconds); }
int RavixBackEnd::setProxyAuthentication(const char* user, const char* password) {
  return ravixSetProxyAuthentication(user, password);
}
int RavixBackEnd::createEvent(const char** eventGuid, const char* project, const char* ravixType) {
  return ravixCreateEvent(eventGuid, project, ravixType);
}
int RavixBackEnd::setEventProperty(const char* eventGuid, const char* name, const char* value) {
  return ravixSetEventProperty(eventGuid, name, value);
}
int RavixBackEnd::sendEvent(const char* key, const char* eventGuid, Event_SendMode mode) {
  return ravixSendEvent(key, eventGuid, mode);
}
int RavixBackEnd::shutDown() { return ravixShutDown(); }

RavixBackEnd& CurrentRavixBackEnd() {
  // Built on first use and kept until the process exits, so a reference to the default stays valid
  // after another back end is installed.
  static RavixBackEnd entryPoints;
  RavixBackEnd* installed = g_installed.load();
  return installed != nullptr ? *installed : entryPoints;
}

// The exchange reads and swaps in one step; handing the returned pointer back later restores the
// former state, null included.
RavixBackEnd* SetRavixBackEnd(RavixBackEnd* backEnd) { return g_installed.exchange(backEnd); }

}  // namespace AnalyticsFramework
