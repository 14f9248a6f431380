#include "app/service_hosts.h"

#include <cctype>

#include "app/app_log.h"
#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"

namespace {

constexpr char kLogTag[] = "LaunchConfig";
constexpr char kResourcePath[] = "Contents/Resources/service_hosts.xml";
constexpr char kEnvironmentQuery[] = "/serviceHosts/environment";
constexpr char kNameAttribute[] = "name";

constexpr const char* kHostNames[kServiceHostCount] = {
    "catalogueApi",        "catalogueCdn",           "staticCatalogueCdn",  "webSite",
    "notificationService", "personalizationService", "audienceDataService", "webAnalyticsService",
    "audienceMatch",
};

// Splits "scheme://authority<rest>"; false when there is no "://".
bool splitUrl(const std::string& url, std::string& scheme, std::string& authority, std::string& rest) {
  const size_t separator = url.find("://");
  if (separator == std::string::npos || separator == 0) return false;
  scheme = StringUtils::ToLower(url.substr(0, separator));
  const size_t start = separator + 3;
  const size_t end = url.find_first_of("/?#", start);
  authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  rest = end == std::string::npos ? std::string() : url.substr(end);
  return true;
}

bool isPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// host[:port] without user information, blanks or controls.
bool isPlainAuthority(const std::string& authority, std::string& host) {
  if (authority.empty()) return false;
  for (char c : authority) {
    if (c == '@' || c == '\\' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string after = authority.substr(close + 1);
    return after.empty() || (after[0] == ':' && isPort(after.substr(1)));
  }
  const size_t colon = authority.find(':');
  host = authority.substr(0, colon);
  if (host.empty()) return false;
  return colon == std::string::npos || isPort(authority.substr(colon + 1));
}

bool isAllowed(const std::string& url, bool baseOnly) {
  std::string scheme, authority, rest, host;
  if (!splitUrl(url, scheme, authority, rest) || !isPlainAuthority(authority, host)) return false;
  if (baseOnly && !rest.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && (host == "127.0.0.1" || host == "[::1]");
}

}  // namespace

const char* serviceHostName(ServiceHost host) { return kHostNames[static_cast<size_t>(host)]; }

bool isAllowedServiceBaseAddress(const std::string& address) { return isAllowed(address, true); }

bool isAllowedServiceUrl(const std::string& url) { return isAllowed(url, false); }

ServiceHostTable ServiceHostTable::fromXml(const std::string& xml, quil::AbstractLogger* logger) {
  ServiceHostTable table;
  QUILUtils::XMLParser parser;
  int count = 0;
  void* list = parser.initWithXMLString(xml) ? parser.getNodeListForXQuery(kEnvironmentQuery, &count) : nullptr;
  if (list == nullptr || count == 0) {
    appLog(logger, quil::QUIL_LOG_ERROR, kLogTag, "", "The service host table could not be read");
    return table;
  }
  for (int i = 0; i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, i);
    const std::map<std::string, std::string> attributes = parser.getAttrsMapOfNode(node);
    const auto name = attributes.find(kNameAttribute);
    if (name == attributes.end() || name->second.empty()) continue;
    const std::map<std::string, std::string> hosts = parser.getMapFromNode(node);
    auto& row = table.rows_[name->second];
    for (size_t h = 0; h < kServiceHostCount; ++h) {
      const auto entry = hosts.find(kHostNames[h]);
      if (entry == hosts.end()) continue;
      if (isAllowedServiceBaseAddress(entry->second)) {
        row[h] = entry->second;
      } else {
        appLog(logger, quil::QUIL_LOG_ERROR, kLogTag, "",
               "Service host %s of environment %s is not an allowed address: %s", kHostNames[h],
               name->second.c_str(), entry->second.c_str());
      }
    }
  }
  return table;
}

ServiceHostTable ServiceHostTable::fromBundle(quil::AbstractLogger* logger) {
  std::string path;
  std::string xml;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATION, path) ||
      !QUILUtils::FileUtils::AppendPath(path, kResourcePath) ||
      !QUILUtils::FileUtils::LoadContentOfFileAtPath(path, xml)) {
    appLog(logger, quil::QUIL_LOG_ERROR, kLogTag, "", "The service host table is missing from the bundle");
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
      for (const std::string& known : out) seen = seen || known == address;
      if (!seen) out.push_back(address);
    }
  }
  return out;
}
