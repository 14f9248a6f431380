// The catalogue and the compatibility check against the local stand-in of the maker's services, reached through
// a LOCAL host table aimed at its port; the stand-in's endpoints and fault switches.
#include <gtest/gtest.h>

#include <map>

#include "app/compatibility_check.h"
#include "app/fakes/application_context_fake.h"
#include "app/mlm_application.h"
#include "app/products_data.h"
#include "app/tests/app_test_support.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "testsupport/services/local_services.h"
#include "testsupport/test_files.h"

namespace {

class LocalServicesTest : public ::testing::Test {
 protected:
  LocalServicesTest() {
    EXPECT_TRUE(services.Start());
    ServiceHostTable table;
    for (size_t h = 0; h < kServiceHostCount; ++h) {
      table.setAddress("LOCAL", static_cast<ServiceHost>(h), services.BaseUrl());
    }
    context.launchConfig.setServiceHosts(table);
    context.launchConfig.setEnvironment("LOCAL");
  }

  std::pair<int32_t, std::string> Get(const std::string& path,
                                      const std::map<std::string, std::string>& headers = {}) {
    return testsupport::FetchWithConnector(services.BaseUrl() + path, headers);
  }

  apptest::RelocatedRoot root;  // Debian 12
  platform::FakeProxySettings proxies;
  testsupport::LocalServices services{LOCAL_SERVICES_FIXTURES};
  FakeApplicationContext context;
};

TEST_F(LocalServicesTest, TheCatalogueAndTheCheckRunAgainstTheStandIn) {
  ProductsData data(context);
  ASSERT_TRUE(data.getProductsData("LMBRIX", true));
  CompatibilityCheck check(context, data);
  std::string errorJson, minimumOS;
  std::map<std::string, std::string> service, collection;
  EXPECT_EQ(check.checkCompatibility(errorJson, minimumOS, service, collection),
            CompatibilityCheck::OLDER_VERSION_COMPATIBLE);
  EXPECT_EQ(service["versionsSkippedDueToScript"], "5.4.0,");
  EXPECT_EQ(service["failingParams_5_4_0"], "ram");
  EXPECT_EQ(service["versionGettingInstalled"], "5.3.0.48");
  EXPECT_NE(errorJson.find("\"systemRequirementURL\":\"http://127.0.0.1/system-requirements\""), std::string::npos);
}

TEST_F(LocalServicesTest, EveryEndpointAnswersFromItsFixtures) {
  const std::string fixtures = LOCAL_SERVICES_FIXTURES;
  struct Row {
    const char* path;
    int status;
    std::string body;
    std::map<std::string, std::string> headers = {};
  };
  const Row rows[] = {
      {"/core/v4/products/all?channel=lmm&_type=xml", 200, testsupport::ReadFile(fixtures + "/catalogue/all.xml")},
      {"/morva-glim-external/core/v4/products/all?channel=lmm&sapCode=LMBRIX", 200,
       testsupport::ReadFile(fixtures + "/catalogue/LMBRIX.xml")},
      {"/core/v4/products/all?sapCode=NOPE", 404, "<error>no such product</error>"},
      {"/core/v4/products/all?sapCode=..%2Fapplications", 404, "<error>no such product</error>"},
      {"/products/all/mlmc/osx10-64/response.xml", 200, testsupport::ReadFile(fixtures + "/catalogue/all.xml")},
      {"/core/v1/applications?name=Lumera&name=LMBRIX", 200, testsupport::ReadFile(fixtures + "/applications.xml")},
      {"/morva-glim-external/core/v3/features", 200, testsupport::ReadFile(fixtures + "/features.xml")},
      {"/morva-glim-external/core/v2/context?producerId=zkui_survey", 200,
       testsupport::ReadFile(fixtures + "/context.xml"), {{"x-morva-app-id", "zkui_survey"}}},
      {"/ibs:dpid=813&dpuuid=A1&d_uuid=m%26x", 200, ""},
      {"/elsewhere", 404, "<error>not found</error>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto [status, body] = Get(row.path, row.headers);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(body, row.body);
  }
  EXPECT_EQ(services.Requests().size(), std::size(rows));
  EXPECT_EQ(services.AudienceMatchPaths(), std::vector<std::string>{"/ibs:dpid=813&dpuuid=A1&d_uuid=m%26x"});
}

TEST_F(LocalServicesTest, FaultSwitchesMakeTheCatalogueFetchFail) {
  services.SetFault(testsupport::LocalServices::Endpoint::kCatalogue, {.status = 500});
  ProductsData data(context);
  EXPECT_FALSE(data.getProductsData("LMBRIX", false));
  services.SetFault(testsupport::LocalServices::Endpoint::kCatalogue, {.notXml = true});
  EXPECT_FALSE(data.getProductsData("LMBRIX", false));
  services.SetFault(testsupport::LocalServices::Endpoint::kCatalogue, {});
  EXPECT_TRUE(data.getProductsData("LMBRIX", false));
  EXPECT_EQ(data.getLatestVersion(), "5.4.0");
}

}  // namespace
