/*
 * Keeps an event's attributes in a list searched by exact name, and gives the base encoders that
 * report failure.
 */
#include "analytics/analytics_event.h"

#include <algorithm>

namespace AnalyticsFramework {

bool AnalyticsEvent::toXMLString(std::string&) { return false; }

bool AnalyticsEvent::toJSONString(std::string&) { return false; }

bool AnalyticsEvent::IsEventParamPresent(const char* name) const {
  if (name == nullptr) return false;
  for (const auto& [attribute, value] : attributes) {
    // A name set to "" counts as absent here, although setEventAttribute accepts and stores it.
    if (attribute == name) return !value.empty();
  }
  return false;
}

bool AnalyticsEvent::setEventAttribute(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return false;
  std::erase_if(attributes, [name](const auto& attribute) { return attribute.first == name; });
  attributes.emplace_back(name, value);
  return true;
}

}  // namespace AnalyticsFramework
