// RavixWrapper: the installer's process-wide sender of events to the analytics collection service.
//
// For now sendEvent builds the event's own parameters ("event.context_guid", "event.subcategory", "event.type",
// "event.subtype", "event.value", then the caller's extra entries, which never replace those) and hands them to a
// replaceable sink (the collection back end plugs in there); without a sink the event is dropped and sendEvent
// answers false. An empty subcategory is passed on empty: the workflow fills it in once it exists.
//
// Thread rules: senders may be called from any thread; the sink is swapped under a lock and called outside it.
// Ownership: the instance lives from the first getInstance until releaseInstance.
#pragma once

#include <functional>
#include <map>
#include <string>

class RavixWrapper {
 public:
  using Params = std::map<std::string, std::string>;
  // Receives one event's parameters; answers whether the event was accepted for sending.
  using EventSink = std::function<bool(const Params& params)>;

  static RavixWrapper* getInstance();
  static void releaseInstance();

  bool sendEvent(const std::string& contextName, const std::string& subcategory, const std::string& type,
                 const std::string& subtype, const std::string& value, const Params& extra);

  // Replaces the process-wide sink (an empty function drops events); returns the previous one.
  static EventSink setEventSink(EventSink sink);

 private:
  RavixWrapper() = default;
};
