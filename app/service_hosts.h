// The host addresses of the maker's web services per environment, read from the bundle resource
// "service_hosts.xml":
//
//   <serviceHosts>
//     <environment name="PRODUCTION">
//       <catalogueApi>https://...</catalogueApi> <catalogueCdn/> <staticCatalogueCdn/> <webSite/>
//       <notificationService/> <personalizationService/> <audienceDataService/> <webAnalyticsService/>
//       <audienceMatch/>
//     </environment>
//     ... "STAGE", "QE" and, in development builds, "LOCAL"
//   </serviceHosts>
//
// An address is a scheme and a host (with an optional port) and nothing else. Only https is taken, and http only
// for the loopback hosts 127.0.0.1 and [::1]; any other entry is left empty and logged, as is a table that cannot
// be read.
//
// Thread rules: a table is immutable once built; any thread may read it.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "foundation/log_route.h"

enum class ServiceHost {
  kCatalogueApi,
  kCatalogueCdn,
  kStaticCatalogueCdn,
  kWebSite,
  kNotificationService,
  kPersonalizationService,
  kAudienceDataService,  // the survey's audience-data events
  kWebAnalyticsService,  // the survey's web-analytics beacon
  kAudienceMatch,        // none is known for the maker's own rows: no request is sent there
};
inline constexpr size_t kServiceHostCount = 9;

// The element name of a host in the table ("catalogueApi", ...).
const char* serviceHostName(ServiceHost host);

// https://host[:port] with nothing after it, or the same with http for 127.0.0.1 and [::1].
bool isAllowedServiceBaseAddress(const std::string& address);
// The same schemes and hosts, with any path and query after the host.
bool isAllowedServiceUrl(const std::string& url);

class ServiceHostTable {
 public:
  ServiceHostTable() = default;

  // Parses the table; what cannot be taken is logged (tag "LaunchConfig") and left out.
  static ServiceHostTable fromXml(const std::string& xml, quil::AbstractLogger* logger);
  // The table shipped in the running bundle's resources (empty, and logged, when it cannot be read).
  static ServiceHostTable fromBundle(quil::AbstractLogger* logger);

  bool hasEnvironment(const std::string& environment) const;
  // The address, or "" when the table has none.
  std::string address(const std::string& environment, ServiceHost host) const;
  // Sets one address; false (nothing set) when it is not an allowed base address.
  bool setAddress(const std::string& environment, ServiceHost host, const std::string& address);
  // Every address the table holds, over all environments, each once, in table order.
  std::vector<std::string> addresses() const;

 private:
  std::map<std::string, std::array<std::string, kServiceHostCount>> rows_;
};
