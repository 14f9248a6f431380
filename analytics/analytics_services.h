// Where the two analytics services live and the collection service's API key: the bundle resource
// Contents/Resources/analytics_services.xml of the running installer.
//
//   <AnalyticsServices>
//     <Collection apiKey="..."><Stage>host[:port]</Stage><Production>...</Production></Collection>
//     <EventTracking><Development/><QA/><Stage/><Production/></EventTracking>
//   </AnalyticsServices>
//
// An entry is host[:port], reached over https, or the loopback base "http://127.0.0.1:<port>" (local services and
// tests). Anything else, or no file, gives an empty base URL (logged), so posts to that service fail unsent.
//
// Thread rules: the file is read at each call; the test file is set before other threads read. Ownership: values.
#pragma once

#include <string>

namespace AnalyticsFramework {

enum class AnalyticsService {
  kCollectionStage,
  kCollectionProduction,
  kEventTrackingDevelopment,
  kEventTrackingQA,
  kEventTrackingStage,
  kEventTrackingProduction,
};

// The service's base URL ("https://host[:port]" or the loopback base), or "" (logged to `logger`).
std::string AnalyticsServiceBaseURL(AnalyticsService service, void* logger);
// The collection service's API key; "" when the settings have none.
std::string CollectionServiceKey();
// The base URL an entry stands for, or "".
std::string ServiceEntryToBaseURL(const std::string& entry);

// Tests: read this file instead of the bundle's ("" restores the bundle's).
void SetAnalyticsServicesFileForTesting(const std::string& path);

}  // namespace AnalyticsFramework
