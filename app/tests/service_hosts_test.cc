// The service host table: the shipped rows, the LOCAL row of development builds (and their analytics addresses),
// and refused entries.
#include "app/service_hosts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "analytics/analytics_services.h"
#include "app/tests/app_test_support.h"

namespace {

std::string Table(const std::string& rows) { return "<serviceHosts>" + rows + "</serviceHosts>"; }

TEST(ServiceHostsTest, ShippedTableHasHttpsHostsForEveryEnvironmentRow) {
  apptest::RecordingAppLogger logger;
  const ServiceHostTable table = ServiceHostTable::fromXml(
      testsupport::ReadFile(std::string(INSTALLER_APP_RESOURCES_DIR) + "/service_hosts.xml"), &logger);
  EXPECT_TRUE(logger.entries().empty());
  for (const char* row : {"PRODUCTION", "STAGE"}) {
    for (size_t h = 0; h < kServiceHostCount; ++h) {
      const auto host = static_cast<ServiceHost>(h);
      SCOPED_TRACE(std::string(row) + " " + serviceHostName(host));
      const std::string address = table.address(row, host);
      // The survey's report hosts and the audience-matching host are not shipped.
      if (host == ServiceHost::kAudienceDataService || host == ServiceHost::kWebAnalyticsService ||
          host == ServiceHost::kAudienceMatch) {
        EXPECT_EQ(address, "");
        continue;
      }
      EXPECT_EQ(address.rfind("https://", 0), 0u);
    }
  }
  for (ServiceHost host : {ServiceHost::kCatalogueApi, ServiceHost::kCatalogueCdn, ServiceHost::kStaticCatalogueCdn}) {
    EXPECT_EQ(table.address("QE", host).rfind("https://", 0), 0u);
  }
  EXPECT_FALSE(table.hasEnvironment("LOCAL"));
}

TEST(ServiceHostsTest, BuiltTableHasTheLocalRowExactlyWhenEnabled) {
  const ServiceHostTable table =
      ServiceHostTable::fromXml(testsupport::ReadFile(INSTALLER_BUILT_SERVICE_HOSTS), nullptr);
  EXPECT_EQ(table.hasEnvironment("LOCAL"), static_cast<bool>(INSTALLER_LOCAL_SERVICES_ENABLED));
  if (INSTALLER_LOCAL_SERVICES_ENABLED) {
    for (size_t h = 0; h < kServiceHostCount; ++h) {
      EXPECT_EQ(table.address("LOCAL", static_cast<ServiceHost>(h)),
                std::string("https://127.0.0.1:") + INSTALLER_LOCAL_SERVICES_PORT);
    }
  }
  EXPECT_EQ(table.address("PRODUCTION", ServiceHost::kWebSite), "https://www.morva.com");
}

TEST(ServiceHostsTest, BuiltAnalyticsAddressesAreTheLocalServicesExactlyWhenEnabled) {
  AnalyticsFramework::SetAnalyticsServicesFileForTesting(INSTALLER_BUILT_ANALYTICS_SERVICES);
  const std::string local = std::string("https://127.0.0.1:") + INSTALLER_LOCAL_SERVICES_PORT;
  for (const auto service : {AnalyticsFramework::AnalyticsService::kCollectionStage,
                             AnalyticsFramework::AnalyticsService::kCollectionProduction,
                             AnalyticsFramework::AnalyticsService::kEventTrackingDevelopment,
                             AnalyticsFramework::AnalyticsService::kEventTrackingQA,
                             AnalyticsFramework::AnalyticsService::kEventTrackingStage,
                             AnalyticsFramework::AnalyticsService::kEventTrackingProduction}) {
    SCOPED_TRACE(static_cast<int>(service));
    EXPECT_EQ(AnalyticsFramework::AnalyticsServiceBaseURL(service, nullptr),
              INSTALLER_LOCAL_SERVICES_ENABLED ? local : std::string());
  }
  AnalyticsFramework::SetAnalyticsServicesFileForTesting("");
}

TEST(ServiceHostsTest, EntriesThatAreNotPlainHttpsOrLoopbackHttpAreLeftEmpty) {
  struct Row {
    const char* address;
    bool taken;
  };
  const Row rows[] = {
      {"https://hosts.test", true},       {"https://hosts.test:8443", true},
      {"http://127.0.0.1:8480", true},    {"http://[::1]:8480", true},
      {"http://127.0.0.1", true},         {"http://hosts.test", false},
      {"https://hosts.test/", false},     {"https://hosts.test/path", false},
      {"https://user@hosts.test", false}, {"hosts.test", false},
      {"https://", false},                {"https://hosts.test:port", false},
      {"http://[::2]:80", false},         {"https://hosts .test", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    apptest::RecordingAppLogger logger;
    const ServiceHostTable table = ServiceHostTable::fromXml(
        Table(std::string("<environment name=\"PRODUCTION\"><webSite>") + row.address + "</webSite></environment>"),
        &logger);
    EXPECT_EQ(table.address("PRODUCTION", ServiceHost::kWebSite), row.taken ? row.address : "");
    EXPECT_EQ(logger.HasLevel(quil::QUIL_LOG_ERROR), !row.taken);
  }
}

TEST(ServiceHostsTest, AddressesListsEachHostOnceOverAllRows) {
  const ServiceHostTable table = ServiceHostTable::fromXml(
      Table("<environment name=\"PRODUCTION\"><webSite>https://a.test</webSite>"
            "<catalogueApi>https://b.test</catalogueApi><catalogueCdn>http://a.test</catalogueCdn></environment>"
            "<environment name=\"QE\"><webSite>https://a.test</webSite><catalogueApi>https://c.test:8443</catalogueApi>"
            "</environment>"),
      nullptr);
  std::vector<std::string> addresses = table.addresses();
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"https://a.test", "https://b.test", "https://c.test:8443"}));
  EXPECT_TRUE(ServiceHostTable().addresses().empty());
}

TEST(ServiceHostsTest, UnreadableTablesAreEmptyAndLogged) {
  for (const char* text : {"", "<serviceHosts>", "<other/>", "<serviceHosts/>"}) {
    SCOPED_TRACE(text);
    apptest::RecordingAppLogger logger;
    const ServiceHostTable table = ServiceHostTable::fromXml(text, &logger);
    EXPECT_FALSE(table.hasEnvironment("PRODUCTION"));
    EXPECT_TRUE(logger.HasLevel(quil::QUIL_LOG_ERROR));
  }
}

}  // namespace
