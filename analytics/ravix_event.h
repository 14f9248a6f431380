// The event of the collection service and its JSON encoding: {"events":[{...}]} in compact JSON plus "\n", each
// event an object of "time", "project", "environment" ("STAGE" or "PROD"), "ravixtype" and "data" (the GUID, the
// start and end times, then the attributes, which may replace those three).
//
// Thread rules: as AnalyticsEvent. Ownership: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/analytics_event.h"

namespace Json {
class Value;
}

namespace AnalyticsFramework {

// 1 the stage service; any other value production (the installer passes 2).
enum Ravix_Environment : int32_t { RAVIX_ENV_STAGE = 1, RAVIX_ENV_PRODUCTION = 2 };

class RavixEvent : public AnalyticsEvent {
 public:
  RavixEvent(std::string project, std::string ravixType, Ravix_Environment environment)
      : project(std::move(project)), ravixType(std::move(ravixType)), environment(environment) {}

  bool toJSONString(std::string& out) override;
  // Appends this event's object to the JSON array `events`; true.
  bool addEventToEventsArray(Json::Value& events);

  std::string time;  // set by the back end just before encoding
  std::string project;
  std::string ravixType;
  Ravix_Environment environment;
};

// Json::FastWriter's text of the document: one line and "\n".
std::string WriteCompactJSON(const Json::Value& document);

}  // namespace AnalyticsFramework
