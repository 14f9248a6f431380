// The product catalogue against the loopback server: the request, the version order and availability rules,
// failed fetches that leave the next call to fetch again, and queries from two threads during a slow fetch.
#include "app/products_data.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/fakes/application_context_fake.h"
#include "app/tests/app_test_support.h"
#include "foundation/xml_parser.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "testsupport/http_test_server.h"

namespace {

// Three versions out of text order; 10.1 is disabled when `disableNewest`; only 10.0.2 has a French build.
std::string Catalogue(const std::string& disabledValue = "false") {
  return R"(<?xml version="1.0"?>
<channels><channel><products>
  <product version="9.5">
    <custom-data><custom-entry key="compatibilityCheckScript"><value>script-9.5</value></custom-entry></custom-data>
    <platforms><platform>
      <systemCompatibility><operatingSystem><range>10.12-10.15</range><range>11.0-</range></operatingSystem></systemCompatibility>
      <languageSet bundleId="com.example.nine"><locales><locale name="en_US"/></locales></languageSet>
    </platform></platforms>
  </product>
  <product version="10.1">
    <custom-data>
      <custom-entry key="isVersionDisabled"><value>)" + disabledValue + R"(</value></custom-entry>
      <custom-entry key="systemRequirementURL"><value>https://example.test/req-10.1</value></custom-entry>
    </custom-data>
    <platforms><platform>
      <languageSet bundleId="com.example.ten-one"><locales><locale name="mul"/></locales></languageSet>
    </platform></platforms>
  </product>
  <product version="10.0.2">
    <custom-data><custom-entry key="systemRequirementURL"><value>https://example.test/req-10.0.2</value></custom-entry></custom-data>
    <platforms><platform>
      <custom-data><custom-entry key="isVersionDisabled"><value>no</value></custom-entry></custom-data>
      <languageSet bundleId="com.example.ten"><locales><locale name="fr_FR"/></locales></languageSet>
    </platform></platforms>
  </product>
  <product version="8.0">
    <platforms><platform>
      <custom-data><custom-entry key="isVersionDisabled"><value>tRuE</value></custom-entry></custom-data>
    </platform></platforms>
  </product>
  <product version="it's">
    <custom-data><custom-entry key="compatibilityCheckScript"><value>quoted</value></custom-entry></custom-data>
  </product>
</products></channel></channels>)";
}

class ProductsDataTest : public ::testing::Test {
 protected:
  ProductsDataTest() {
    EXPECT_TRUE(server.Start());
    ServiceHostTable table;
    for (size_t h = 0; h < kServiceHostCount; ++h) {
      table.setAddress("LOCAL", static_cast<ServiceHost>(h), server.BaseUrl());
    }
    context.launchConfig.setServiceHosts(table);
    context.launchConfig.setEnvironment("LOCAL");
    context.logger = &logger;
    limits.requestTimeoutSeconds = 1;
    limits.connector.timeoutUnit = std::chrono::milliseconds(200);
  }

  platform::FakeProxySettings proxies;  // direct
  testsupport::HttpTestServer server;
  apptest::RecordingAppLogger logger;
  FakeApplicationContext context;
  ProductsData::Limits limits;
};

TEST_F(ProductsDataTest, SendsTheCatalogueRequestWithItsHeadersAndAnswersFromTheCatalogue) {
  server.Enqueue({.status = 200, .headers = {{"Content-Type", "application/xml"}}, .body = Catalogue()});
  ProductsData data(context, limits);
  ASSERT_TRUE(data.getProductsData("LMBRIX", false));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/core/v4/products/all?channel=lmm&channel=sti&channel=services&channel=mobileApps"
            "&platform=osx10-64,osx10&_type=xml&productType=Desktop&payload=true&sapCode=LMBRIX");
  EXPECT_EQ(requests[0].Header("x-morva-app-id"), "LumeraInstaller");
  EXPECT_EQ(requests[0].Header("Accept"), "application/xml");

  EXPECT_EQ(data.getVersions(), (std::vector<std::string>{"10.1", "10.0.2", "9.5", "8.0", "it's"}));
  EXPECT_EQ(data.getLatestVersion(), "10.1");
  EXPECT_FALSE(data.isVersionDisabled("10.0.2"));
  EXPECT_TRUE(data.isVersionDisabled("8.0"));
  EXPECT_TRUE(logger.Has(quil::QUIL_LOG_DEBUG, "Product Version 8.0 Disabled. So skipping this version."));
  EXPECT_EQ(data.getCompatibilityCheckScript("9.5"), "script-9.5");
  EXPECT_EQ(data.getCompatibilityCheckScript("it's"), "quoted");
  EXPECT_EQ(data.getSystemRequirementURL(), "https://example.test/req-10.1");
  std::vector<std::string> ranges;
  EXPECT_TRUE(data.getOSRanges("9.5", ranges));
  EXPECT_EQ(ranges, (std::vector<std::string>{"10.12-10.15", "11.0-"}));
  EXPECT_FALSE(data.getOSRanges("10.1", ranges));
  std::string bundleId;
  EXPECT_TRUE(data.getBundleId(bundleId));
  EXPECT_EQ(bundleId, "com.example.ten-one");
  std::string version;
  EXPECT_EQ(data.getCustomEntryValue("systemRequirementURL", version, false), "https://example.test/req-10.1");
  EXPECT_EQ(version, "10.1");
  version = "10.0.2";
  EXPECT_EQ(data.getCustomEntryValue("isVersionDisabled", version, true), "no");

  // A held catalogue is never fetched again.
  EXPECT_TRUE(data.getProductsData("LMBRIX", false));
  EXPECT_TRUE(data.getProductsData("", true));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ProductsDataTest, RequestAddressPerProcessorAndProductCode) {
  ProductsData data(context, limits);
  const std::string base = server.BaseUrl() +
                           "/core/v4/products/all?channel=lmm&channel=sti&channel=services&channel=mobileApps";
  EXPECT_EQ(data.buildProductsUrl("", QUILUtils::OSUtils::OS_ARCH_INTEL),
            base + "&platform=osx10-64,osx10&_type=xml&productType=Desktop&payload=true");
  EXPECT_EQ(data.buildProductsUrl("LMBRIX", QUILUtils::OSUtils::OS_ARCH_ARM),
            base + "&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true"
                   "&_type=xml&productType=Desktop&payload=true&sapCode=LMBRIX");
  // A code cannot add parameters of its own.
  EXPECT_EQ(data.buildProductsUrl("A&platform=x", QUILUtils::OSUtils::OS_ARCH_INTEL),
            base + "&platform=osx10-64,osx10&_type=xml&productType=Desktop&payload=true&sapCode=A%26platform=x");
}

TEST_F(ProductsDataTest, DisabledNewestAndFrenchLocaleChooseTheLatestVersion) {
  struct Row {
    const char* name;
    const char* locale;
    const char* disabled;
    const char* latest;
  };
  const Row rows[] = {
      {"offered", "en_US", "false", "10.1"},
      {"disabled True", "en_US", "True", "10.0.2"},
      {"disabled TRUE", "en_US", "TRUE", "10.0.2"},
      {"French: mul counts", "fr_FR", "false", "10.1"},
      {"French: 9.5 has no French build", "fr_FR", "true", "10.0.2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    context.locale = row.locale;
    server.Enqueue({.status = 200, .body = Catalogue(row.disabled)});
    ProductsData data(context, limits);
    ASSERT_TRUE(data.getProductsData("", false));
    EXPECT_EQ(data.getLatestVersion(), row.latest);
    EXPECT_EQ(data.isVersionAvailable("9.5"), std::string(row.locale) != "fr_FR");
    EXPECT_EQ(data.hasFrenchBuild("9.5"), false);
  }
}

TEST_F(ProductsDataTest, FailedFetchesLeaveNoCatalogueAndTheNextCallFetchesAgain) {
  struct Row {
    const char* name;
    testsupport::HttpReply reply;
    const char* warning;
  };
  const Row rows[] = {
      {"empty body", {.status = 200, .body = ""}, "Could not get ProductSpecific data since it is empty"},
      {"not XML", {.status = 200, .body = "<html"}, "failed in to init products data with XML Parser"},
      {"500 with XML", {.status = 500, .body = "<error>down</error>"},
       "Could not get ProductSpecific data: request result 500, HTTP status 500"},
      {"time-out", {.status = 200, .body = Catalogue(), .delay = std::chrono::milliseconds(1500)},
       "Could not get ProductSpecific data: request result 2, HTTP status 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logger.Clear();
    const size_t before = server.Requests().size();
    server.Enqueue(row.reply);
    ProductsData data(context, limits);
    EXPECT_FALSE(data.getProductsData("", false));
    EXPECT_TRUE(logger.Has(quil::QUIL_LOG_WARN, row.warning));
    EXPECT_TRUE(data.getVersions().empty());
    EXPECT_EQ(data.getLatestVersion(), "0.0");
    EXPECT_EQ(data.getSystemRequirementURL(), "");
    EXPECT_EQ(data.getCompatibilityCheckScript("9.5"), "");
    std::vector<std::string> ranges;
    EXPECT_FALSE(data.getOSRanges("9.5", ranges));
    std::string bundleId;
    EXPECT_FALSE(data.getBundleId(bundleId));
    EXPECT_TRUE(data.hasFrenchBuild("9.5"));
    EXPECT_FALSE(data.isVersionDisabled("8.0"));

    server.Enqueue({.status = 200, .body = Catalogue()});
    EXPECT_TRUE(data.getProductsData("", false));
    EXPECT_EQ(data.getLatestVersion(), "10.1");
    EXPECT_EQ(server.Requests().size(), before + 2);
  }
}

TEST_F(ProductsDataTest, ProxyCredentialsOfTheContextAnswerTheProxy) {
  server.RequireProxyAuth("proxy-user", "proxy-secret");
  server.Enqueue({.status = 200, .body = Catalogue()});
  // Through the proxy: the catalogue host is elsewhere, the server answers as the forward proxy.
  ServiceHostTable table;
  for (size_t h = 0; h < kServiceHostCount; ++h) {
    table.setAddress("LOCAL", static_cast<ServiceHost>(h), "http://127.0.0.1:9");
  }
  context.launchConfig.setServiceHosts(table);
  context.proxyUserName = "proxy-user";
  context.proxyPassword = "proxy-secret";
  ProductsData data(context, limits);
  proxies.Set(platform::ProxyDictionary{{platform::kProxyHTTPEnable, "1"},
                                        {platform::kProxyHTTPProxy, "127.0.0.1"},
                                        {platform::kProxyHTTPPort, std::to_string(server.port())}});
  EXPECT_TRUE(data.getProductsData("", false));
  EXPECT_EQ(data.getLatestVersion(), "10.1");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].Header("Proxy-Authorization").has_value());
  EXPECT_EQ(requests[1].Header("Proxy-Authorization"), "Basic cHJveHktdXNlcjpwcm94eS1zZWNyZXQ=");
}

TEST_F(ProductsDataTest, TwoThreadsQueryingDuringASlowFetchBothGetTheCatalogue) {
  context.logger = nullptr;  // lines from three threads at once
  limits.requestTimeoutSeconds = 10;
  server.Enqueue({.status = 200, .body = Catalogue(), .delay = std::chrono::milliseconds(300)});
  ProductsData data(context, limits);
  ASSERT_TRUE(data.getProductsData("LMBRIX", true));
  std::string workflowScript;
  std::thread workflow([&] { workflowScript = data.getCompatibilityCheckScript("9.5"); });
  const std::string url = data.getSystemRequirementURL();
  workflow.join();
  EXPECT_EQ(url, "https://example.test/req-10.1");
  EXPECT_EQ(workflowScript, "script-9.5");
  EXPECT_EQ(data.getVersions().size(), 5u);
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
