// QELTWrapper: the installer's process-wide sender of events to the event-tracking service.
//
// For now it only carries service events to a replaceable sink (the event-tracking back end plugs in there);
// without a sink an event is dropped. sendServiceEventWithParams writes "eventType" into the caller's own map, so
// the caller sees the type it was sent with.
//
// Thread rules: senders may be called from any thread; the sink is swapped under a lock and called outside it.
// Ownership: the instance lives from the first getInstance until releaseInstance.
#pragma once

#include <functional>
#include <map>
#include <string>

class QELTWrapper {
 public:
  using Params = std::map<std::string, std::string>;
  // Receives the event code ("MLMC_SERVICE" for service events) and the event's properties.
  using EventSink = std::function<void(const std::string& code, const Params& params)>;

  static QELTWrapper* getInstance();
  static void releaseInstance();

  void sendServiceEvent(const std::string& eventType);
  void sendServiceEventWithParams(const std::string& eventType, Params& params);

  // Replaces the process-wide sink (an empty function drops events); returns the previous one.
  static EventSink setEventSink(EventSink sink);

 private:
  QELTWrapper() = default;
  void deliver(const std::string& code, const Params& params);
};
