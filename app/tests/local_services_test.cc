// The catalogue and the compatibility check against the local stand-in of the maker's services, reached through
// a LOCAL host table aimed at its port; the stand-in's endpoints and fault switches; both analytics back ends
// posting to it.
#include <gtest/gtest.h>

#include <map>

#include "analytics/analytics_services.h"
#include "analytics/qelt_manager.h"
#include "analytics/ravix_manager.h"
#include "app/compatibility_check.h"
#include "app/fakes/application_context_fake.h"
#include "app/mlm_application.h"
#include "app/products_data.h"
#include "app/tests/app_test_support.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "testsupport/recording_logger.h"
#include "testsupport/services/local_services.h"
#include "testsupport/test_files.h"

namespace {

// Starts the local services and then points the LOCAL row of every service at their one base
// address. Product code that builds its addresses through the launch configuration thus reaches
// them unchanged, and the path alone tells the endpoints apart.
class LocalServicesTest : public ::testing::Test {
 protected:
  LocalServicesTest() {
    // The server has to be running before its base address is put into the table. EXPECT is used
    // because ASSERT returns from the function, which a constructor does not allow.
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

  // The relocated root and the proxy fake come first, so they are in place before the services and
  // the context are built and go away after them.
  apptest::RelocatedRoot root;  // Debian 12
  platform::FakeProxySettings proxies;
  testsupport::LocalServices services{LOCAL_SERVICES_FIXTURES};
  FakeApplicationContext context;
};

TEST_F(LocalServicesTest, TheCatalogueAndTheCheckRunAgainstTheStandIn) {
  ProductsData data(context);
  // The product data has to be fetched first, since the check works on the same object and is
  // given no other source.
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

// The sapCode parameter picks the catalogue file, and without it the full list is served. An
// unknown code gives 404, and so does "..%2Fapplications", which decodes to a path leading out of
// the catalogue directory to a fixture that does exist. The context row also sends its application
// id as a header.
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
      {"/core/v4/products/all?channel=lmm&_type=xml&sapCode=LMDEMO", 200,
       testsupport::ReadFile(fixtures + "/catalogue/LMDEMO.xml")},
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
  // One recorded request for each row, so the 404 answers did not cause repeated attempts.
  EXPECT_EQ(services.Requests().size(), std::size(rows));
  // The audience path is recorded as it was sent, with %26 still encoded; decoding it would make
  // the user id look like two parameters.
  EXPECT_EQ(services.AudienceMatchPaths(), std::vector<std::string>{"/ibs:dpid=813&dpuuid=A1&d_uuid=m%26x"});
}

// A development run's events: the local services take what both back ends post, and the posts leave no error.
TEST_F(LocalServicesTest, BothAnalyticsServicesTakeEveryEvent) {
  const std::string entry = "http://127.0.0.1:" + std::to_string(services.port());
  const std::string file = root.Path("/analytics_services.xml");
  // The services file names its addresses separately for collection, by API key, and for event
  // tracking. Both are aimed at the same port, so one server sees the posts of both back ends.
  testsupport::WriteFile(file, "<AnalyticsServices><Collection apiKey=\"qbdeployer-agentsvc\"><Stage>" + entry +
                                   "</Stage><Production>" + entry + "</Production></Collection><EventTracking>"
                                   "<Production>" + entry + "</Production></EventTracking></AnalyticsServices>");
  // Set before either back end is initialised, so that both start with the local addresses. It is
  // put back only after both have shut down.
  AnalyticsFramework::SetAnalyticsServicesFileForTesting(file);
  testing_log::RecordingLogger logger;
  ASSERT_EQ(ravixInit(&logger, AnalyticsFramework::RAVIX_ENV_PRODUCTION, nullptr, nullptr), 0);
  ASSERT_EQ(qeltInit(&logger, AnalyticsFramework::QELT_ENV_PRODUCTION, nullptr, nullptr), 0);
  const char* cad = nullptr;
  // The tracking event cannot be sent alone: the send below takes this CAD together with the
  // event, so both have to be created first.
  ASSERT_EQ(qeltCreateCAD(&cad, "Lumera", "5.3.0.48", "LMI"), 0);
  const char* collection = nullptr;
  ASSERT_EQ(ravixCreateEvent(&collection, "qbdeployer-agentsvc", "dravel"), 0);
  EXPECT_EQ(ravixSendEvent("qbdeployer-agentsvc", collection, AnalyticsFramework::EVENT_SEND_SYNC), 0);
  const char* tracking = nullptr;
  ASSERT_EQ(qeltCreateEvent(&tracking, "CODE", "SUB", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(qeltSendEvent(cad, tracking, AnalyticsFramework::EVENT_SEND_SYNC), 0);
  // Both back ends are shut down before the log and the requests are examined, so nothing they do
  // while closing is missed.
  ravixShutDown();
  qeltShutDown();
  AnalyticsFramework::SetAnalyticsServicesFileForTesting("");
  // Each taken and acknowledged at once: one post each (an event not acknowledged is posted again), no failure.
  for (const auto& line : logger.entries()) EXPECT_LT(line.level, quil::QUIL_LOG_WARN) << line.text;
  std::map<std::string, int> posts;
  // A request can be recorded before its answer is finished, and the status is checked next, so
  // the test waits for all the answers first.
  ASSERT_TRUE(services.WaitForAnswers(services.Requests().size(), std::chrono::seconds(120)));
  for (const testsupport::RecordedRequest& request : services.Requests()) {
    EXPECT_EQ(request.status, 200) << request.target;
    ++posts[request.Path()];
  }
  // Comparing the whole map also rules out posts to any other path, which separate checks of the
  // two counts would let through.
  EXPECT_EQ(posts, (std::map<std::string, int>{{"/ravix/", 1}, {"/hsmessaging/rest", 1}}));
}

// Setting a fault replaces the one before it: first an error status, then an answer that is not
// XML, then an empty fault that restores normal service. The same ProductsData is used throughout,
// so the last part also shows that a failed fetch does not prevent a later one from succeeding.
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
