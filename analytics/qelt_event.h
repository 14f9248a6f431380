// The event of the event-tracking service and its XML: a "HostedServicesEvent" element with the non-empty fields
// in a fixed order, then "eventParamData" holding one "eventParam" per attribute and the GUID, end time and user
// GUID as parameters.
//
// Thread rules: as AnalyticsEvent. Ownership: plain values.
#pragma once

#include <string>

#include "analytics/analytics_event.h"

namespace AnalyticsFramework {

class QELTEvent : public AnalyticsEvent {
 public:
  QELTEvent(std::string eventCode, std::string eventSubCode)
      : eventCode(std::move(eventCode)), eventSubCode(std::move(eventSubCode)) {}

  // False when the document cannot be built.
  bool toXMLString(std::string& out) override;

  std::string eventDts;  // set by the back end at send time
  std::string eventCode;
  std::string eventSubCode;
  std::string eventSource;  // set by the back end from the client application descriptor
  std::string userGuid;
  std::string eventReqActionCode;
  std::string userTID;
  std::string blob;
};

}  // namespace AnalyticsFramework
