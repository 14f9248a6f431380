// The client application descriptor of the event-tracking service (name, version, prefix) and its XML.
//
// Thread rules: a plain value. Ownership: plain values.
#pragma once

#include <string>

namespace AnalyticsFramework {

class ClientAppDescriptor {
 public:
  // "<ClientAppDescriptor>" with "clientAppName", "clientAppVersion" and "qeltPrefix", always all three; false when
  // the document cannot be built.
  bool toXMLString(std::string& out) const;

  std::string clientAppName;
  std::string clientAppVersion;
  std::string qeltPrefix;
};

}  // namespace AnalyticsFramework
