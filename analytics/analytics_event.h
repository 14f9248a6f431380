// One analytics event: its GUID and handle and its ordered name/value properties; the back-end kinds derive from
// it and encode it. AnalyticsData is the record by which the manager's table and the sending queue hold an event.
//
// Thread rules: an event is used by one thread at a time (the manager hands it from the caller to the sending
// thread). Ownership: AnalyticsData owns its event; the handle array belongs to the manager's table entry, and
// the send key to the caller, who keeps it alive until the event was sent.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace AnalyticsFramework {

class AnalyticsEvent {
 public:
  AnalyticsEvent() = default;
  virtual ~AnalyticsEvent() = default;
  AnalyticsEvent(const AnalyticsEvent&) = delete;
  AnalyticsEvent& operator=(const AnalyticsEvent&) = delete;

  // The base kinds encode nothing: false, out untouched.
  virtual bool toXMLString(std::string& out);
  virtual bool toJSONString(std::string& out);

  // True when an attribute of this name has a non-empty value; false for a null name.
  bool IsEventParamPresent(const char* name) const;
  // Replaces an attribute of the same name by moving it to the end with the new value; false for a null argument.
  bool setEventAttribute(const char* name, const char* value);

  std::vector<std::pair<std::string, std::string>> attributes;  // in the order each name was last set
  std::string guid;                                            // 36 lower-case characters
  const char* guidHandle = nullptr;                            // the same text; the manager's table owns it
};

}  // namespace AnalyticsFramework

struct AnalyticsData {
  const char* sendKey = nullptr;  // the caller's pointer, not copied; batching compares the pointer itself
  std::unique_ptr<AnalyticsFramework::AnalyticsEvent> event;
};
