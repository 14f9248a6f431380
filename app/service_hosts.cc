/*
 * Builds a table of service addresses per environment from XML and answers lookups in it.
 * fromBundle loads the resource and passes its text to fromXml, which puts each address through
 * the same check that setAddress uses, so a row holds only accepted addresses or empty strings.
 * Rows are indexed by the numeric value of ServiceHost.
 */
#include "app/service_hosts.h"

#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "platform/url_parts.h"

namespace {

constexpr char kLogTag[] = "LaunchConfig";
constexpr char kResourcePath[] = "Contents/Resources/service_hosts.xml";
constexpr char kEnvironmentQuery[] = "/serviceHosts/environment";
constexpr char kNameAttribute[] = "name";

// The order must match the ServiceHost enumerators, because both this array and the table rows are
// indexed by the enumerator's value.
constexpr const char* kHostNames[kServiceHostCount] = {
    "catalogueApi",        "catalogueCdn",           "staticCatalogueCdn",  "webSite",
    "notificationService", "personalizationService", "audienceDataService", "webAnalyticsService",
    "audienceMatch",
};

// https to any host, or http to 127.0.0.1 and [::1]; never with user information. A base address is the scheme
// and the host (with its port) only: the text is exactly what libcurl makes of those parts.
bool isAllowed(const std::string& url, bool baseOnly) {
  const std::optional<platform::UrlParts> parts = platform::ParseUrl(url);
  if (!parts || parts->hasUserInfo) return false;
  if (baseOnly) {
    const std::string base = parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port);
    if (StringUtils::ToLower(url) != base) return false;
  }
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && (parts->host == "127.0.0.1" || parts->host == "[::1]");
}

}  // namespace

const char* serviceHostName(ServiceHost host) { return kHostNames[static_cast<size_t>(host)]; }

bool isAllowedServiceBaseAddress(const std::string& address) { return isAllowed(address, true); }

bool isAllowedServiceUrl(const std::string& url) { return isAllowed(url, false); }

ServiceHostTable ServiceHostTable::fromXml(const std::string& xml, quil::AbstractLogger* logger) {
  const quil::TaggedLog log{kLogTag, logger};
  ServiceHostTable table;
  QUILUtils::XMLParser parser;
  int count = 0;
  // The query runs only if the text parsed; a failed parse and a table without environments both
  // end in the empty table below.
  void* list = parser.initWithXMLString(xml) ? parser.getNodeListForXQuery(kEnvironmentQuery, &count) : nullptr;
  if (list == nullptr || count == 0) {
    log(quil::QUIL_LOG_ERROR, "The service host table could not be read");
    return table;
  }
  for (int i = 0; i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, i);
    const std::map<std::string, std::string> attributes = parser.getAttrsMapOfNode(node);
    const auto name = attributes.find(kNameAttribute);
    if (name == attributes.end() || name->second.empty()) continue;
    const std::map<std::string, std::string> hosts = parser.getMapFromNode(node);
    // Creates the row even if no address in it is accepted, so hasEnvironment is then true while
    // address gives "". A second element with the same name fills the same row, and its accepted
    // addresses replace earlier ones.
    auto& row = table.rows_[name->second];
    for (size_t h = 0; h < kServiceHostCount; ++h) {
      const auto entry = hosts.find(kHostNames[h]);
      if (entry == hosts.end()) continue;
      if (isAllowedServiceBaseAddress(entry->second)) {
        row[h] = entry->second;
      } else {
        log(quil::QUIL_LOG_ERROR, "Service host %s of environment %s is not an allowed address: %s", kHostNames[h],
            name->second.c_str(), entry->second.c_str());
      }
    }
  }
  return table;
}

ServiceHostTable ServiceHostTable::fromBundle(quil::AbstractLogger* logger) {
  const quil::TaggedLog log{kLogTag, logger};
  std::string path;
  std::string xml;
  // The steps run in order and stop at the first failure, since each needs the path the one before
  // it produced.
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATION, path) ||
      !QUILUtils::FileUtils::AppendPath(path, kResourcePath) ||
      !QUILUtils::FileUtils::LoadContentOfFileAtPath(path, xml)) {
    log(quil::QUIL_LOG_ERROR, "The service host table is missing from the bundle");
    return ServiceHostTable();
  }
  return fromXml(xml, logger);
}

bool ServiceHostTable::hasEnvironment(const std::string& environment) const {
  return rows_.find(environment) != rows_.end();
}

std::string ServiceHostTable::address(const std::string& environment, ServiceHost host) const {
  const auto row = rows_.find(environment);
  return row == rows_.end() ? std::string() : row->second[static_cast<size_t>(host)];
}

bool ServiceHostTable::setAddress(const std::string& environment, ServiceHost host, const std::string& address) {
  // Checked before rows_ is indexed, because indexing would create the environment even for a
  // refused address.
  if (!isAllowedServiceBaseAddress(address)) return false;
  rows_[environment][static_cast<size_t>(host)] = address;
  return true;
}

std::vector<std::string> ServiceHostTable::addresses() const {
  std::vector<std::string> out;
  for (const auto& row : rows_) {
    for (const std::string& address : row.second) {
      if (address.empty()) continue;
      bool seen = false;
      // A linear search keeps the first occurrence in place. The order is by environment name, as
      // the map sorts it, then by ServiceHost value.
      for (const std::string& known : out) seen = seen || known == address;
      if (!seen) out.push_back(address);
    }
  }
  return out;
}
