/*
 * Looks up a service's entry in the settings file and turns it into a base URL.
 * AnalyticsServiceBaseURL picks the XML query, ReadEntry fetches the text and
 * ServiceEntryToBaseURL checks it strictly before adding the scheme. A missing file, a missing
 * entry and a malformed one all end as an empty URL and one logged error. The API key takes the
 * same reading path but logs nothing here.
 */
#include "analytics/analytics_services.h"

#include <cctype>

#include "foundation/bundle_resource.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"

namespace AnalyticsFramework {
namespace {

constexpr char kHttpsScheme[] = "https://";
constexpr char kLoopbackBase[] = "http://127.0.0.1:";
constexpr char kApiKeyQuery[] = "/AnalyticsServices/Collection/@apiKey";
constexpr size_t kMaxHostLength = 253;

// One shared instance, so a file set for testing applies to all later reads.
QUILUtils::BundleResource& SettingsResource() {
  static QUILUtils::BundleResource resource("analytics_services.xml");
  return resource;
}

std::string SettingsPath() { return SettingsResource().path(); }

const char* Query(AnalyticsService service) {
  switch (service) {
    case AnalyticsService::kCollectionStage:
      return "/AnalyticsServices/Collection/Stage";
    case AnalyticsService::kCollectionProduction:
      return "/AnalyticsServices/Collection/Production";
    case AnalyticsService::kEventTrackingDevelopment:
      return "/AnalyticsServices/EventTracking/Development";
    case AnalyticsService::kEventTrackingQA:
      return "/AnalyticsServices/EventTracking/QA";
    case AnalyticsService::kEventTrackingStage:
      return "/AnalyticsServices/EventTracking/Stage";
    case AnalyticsService::kEventTrackingProduction:
      // Leaves the switch for the return below it, which also gives values outside the enum a
      // query.
      break;
  }
  return "/AnalyticsServices/EventTracking/Production";
}

bool AllDigits(const std::string& text) {
  // At most five digits, which also keeps stol from overflowing; the range check then refuses 0
  // and 65536.
  if (text.empty() || text.size() > 5) return false;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return false;
  }
  const long port = std::stol(text);
  return port > 0 && port <= 65535;
}

// A DNS name or IPv4 text: letters, digits, "-" and "." only, no empty label.
bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength || host.front() == '.' || host.back() == '.') return false;
  char previous = '\0';
  for (unsigned char c : host) {
    // Refusing other characters keeps paths, queries and user names out of the URL: "host/x" and
    // "user@host" both fail.
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
    if (c == '.' && previous == '.') return false;
    previous = static_cast<char>(c);
  }
  return true;
}

std::string ReadEntry(const char* query, std::string& valueOut) {
  QUILUtils::XMLParser xml;
  const std::string path = SettingsPath();
  if (path.empty() || !xml.initWithXMLPath(path)) return "no analytics service settings";
  // A missing entry is not reported as a problem; it gives an empty value, which IsHostName later
  // refuses.
  if (!xml.stringValueForXQuery(query, valueOut)) valueOut.clear();
  return "";
}

}  // namespace

std::string ServiceEntryToBaseURL(const std::string& entry) {
  if (entry.rfind(kLoopbackBase, 0) == 0) {
    return AllDigits(entry.substr(sizeof kLoopbackBase - 1)) ? entry : "";
  }
  const size_t colon = entry.find(':');
  const std::string host = entry.substr(0, colon);
  if (!IsHostName(host)) return "";
  if (colon != std::string::npos && !AllDigits(entry.substr(colon + 1))) return "";
  return kHttpsScheme + entry;
}

std::string AnalyticsServiceBaseURL(AnalyticsService service, void* logger) {
  std::string entry;
  const std::string problem = ReadEntry(Query(service), entry);
  std::string base = problem.empty() ? ServiceEntryToBaseURL(entry) : "";
  if (base.empty()) {
    const auto log =
        quil::TaggedLog::UnderLoggerComponent("", [logger] { return static_cast<quil::AbstractLogger*>(logger); });
    log(quil::QUIL_LOG_ERROR, "No usable analytics service address for %s: '%s'%s%s", Query(service), entry.c_str(),
        problem.empty() ? "" : ", ", problem.c_str());
  }
  return base;
}

std::string CollectionServiceKey() {
  std::string key;
  // The problem text is ignored, since an unreadable file leaves key empty anyway.
  ReadEntry(kApiKeyQuery, key);
  return key;
}

void SetAnalyticsServicesFileForTesting(const std::string& path) {
  SettingsResource().setFileForTesting(path);
}

}  // namespace AnalyticsFramework
