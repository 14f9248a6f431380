/*
 * Forwards each operation to the `qelt` entry point of the same purpose and keeps the one pointer
 * that decides which back end callers reach. CurrentQeltBackEnd reads that pointer at every call,
 * so an installed back end takes effect with the next operation. A caller that keeps the returned
 * reference stays with the back end it got.
 */
#include "analytics/qelt_back_end.h"

#include <atomic>

namespace AnalyticsFramework {

namespace {
// Null stands for the default, so nothing has to be installed before the first use.
std::atomic<QeltBackEnd*> g_installed{nullptr};
}  // namespace

int QeltBackEnd::init(void* logger, QELT_Environment environment, const char* proxyUser,
                      const char* proxyPassword) {
  return qeltInit(logger, environment, proxyUser, proxyPassword);
}
int QeltBackEnd::discardAllQueuedEventsAfterTimeout(unsigned int seconds) {
  return qeltDiscardAllQueuedEventsAfterTimeout(seconds);
}
int QeltBackEnd::waitForQueuedEvents(unsigned int milliseconds) { return qeltWaitForQueuedEvents(milliseconds); }
int QeltBackEnd::setProxyAuthentication(const char* user, const char* password) {
  return qeltSetProxyAuthentication(user, password);
}
int QeltBackEnd::createCAD(const char** cadId, const char* clientAppName, const char* clientAppVersion,
                           const char* qeltPrefix) {
  return qeltCreateCAD(cadId, clientAppName, clientAppVersion, qeltPrefix);
}
int QeltBackEnd::createEvent(const char** eventGuid, const char* eventCode, const char* eventSubCode,
                             const char* userGuid, const char* eventReqActionCode, const char* userTID,
                             const char* blob) {
  return qeltCreateEvent(eventGuid, eventCode, eventSubCode, userGuid, eventReqActionCode, userTID, blob);
}
int QeltBackEnd::setEventProperty(const char* eventGuid, const char* name, const char* value) {
  return qeltSetEventProperty(eventGuid, name, value);
}
int QeltBackEnd::sendEvent(const char* cadId, const char* eventGuid, Event_SendMode mode) {
  return qeltSendEvent(cadId, eventGuid, mode);
}
int QeltBackEnd::shutDown() { return qeltShutDown(); }

QeltBackEnd& CurrentQeltBackEnd() {
  static QeltBackEnd entryPoints;
  QeltBackEnd* installed = g_installed.load();
  // Tests and dereferences one loaded copy; a second load could see a null stored in between.
  return installed != nullptr ? *installed : entryPoints;
}

// Swaps in one step, so the returned pointer is exactly the one replaced and can be put back
// later.
QeltBackEnd* SetQeltBackEnd(QeltBackEnd* backEnd) { return g_installed.exchange(backEnd); }

}  // namespace AnalyticsFramework
