/*
 * Checks how an entry of the services settings becomes a base URL, and that the settings are found
 * through the path of the running executable. The first test runs a table over one function
 * without touching shared state. The second builds a bundle in a temporary folder and points two
 * process-wide test settings at it, so the bundle must be complete before the first lookup.
 */
#include "analytics/analytics_services.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/log_checks.h"
#include "platform/running_executable.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"

namespace {

using namespace AnalyticsFramework;
namespace fs = std::filesystem;

// An accepted bare host gets https in front and keeps its port, while a refused entry gives an
// empty string. Port 99999 is refused because a TCP port ends at 65535.
TEST(AnalyticsServicesTest, EntriesAreHostsOverHttpsOrTheLoopbackBase) {
  struct Case {
    const char* entry;
    const char* base;
  } cases[] = {
      {"collect.example.com", "https://collect.example.com"},
      {"collect.example.com:8443", "https://collect.example.com:8443"},
      {"127.0.0.1:4431", "https://127.0.0.1:4431"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"", ""},
      {"http://example.com", ""},
      {"https://example.com", ""},
      {"http://127.0.0.1:", ""},
      {"http://127.0.0.1:99999", ""},
      {"host/path", ""},
      {"host?x=1", ""},
      {"user@host", ""},
      {"host:port", ""},
      {"a..b", ""},
      {" host", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ServiceEntryToBaseURL(c.entry), c.base);
  }
}

TEST(AnalyticsServicesTest, TheShippedSettingsComeFromTheRunningBundle) {
  testsupport::ScopedTempFolder folder;
  const std::string bundle = folder.Join("Install.app");
  testsupport::WriteFile(bundle + "/Contents/MacOS/Install", "");
  fs::create_directories(bundle + "/Contents/Resources");
  fs::copy_file(std::string(INSTALLER_APP_RESOURCES_DIR) + "/analytics_services.xml",
                bundle + "/Contents/Resources/analytics_services.xml");
  platform::SetRunningExecutablePathForTesting(bundle + "/Contents/MacOS/Install");
  SetAnalyticsServicesFileForTesting("");
  EXPECT_EQ(CollectionServiceKey(), "qbdeployer-agentsvc");
  testing_log::RecordingLogger logger;
  // The shipped hosts are left to the deployment: empty, logged, nothing reachable.
  EXPECT_EQ(AnalyticsServiceBaseURL(AnalyticsService::kCollectionProduction, static_cast<quil::AbstractLogger*>(&logger)),
            "");
  EXPECT_TRUE(testing_log::Logged(logger, "No usable analytics service address"));
  // The key was readable a moment ago, so an empty answer now shows that the settings are read
  // again instead of kept from the first call.
  fs::remove(bundle + "/Contents/Resources/analytics_services.xml");
  EXPECT_EQ(CollectionServiceKey(), "");
  platform::SetRunningExecutablePathForTesting("");
}

}  // namespace
