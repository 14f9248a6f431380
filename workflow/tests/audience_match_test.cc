// The audience-matching request against the local services: the exact path, each value percent-encoded into one
// value, and no request without a "mam_uuid", with a value that is not text, or without a host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fakes/proxy_settings_fake.h"
#include "testsupport/services/local_services.h"
#include "workflow/tests/workflow_test_fixture.h"

namespace workflow_test {
namespace {

// Points the services at a local server that records the paths it receives. In the LOCAL
// environment every host has that server's address, while PRODUCTION has one for each host except
// the audience-matching one.
class AudienceMatchTest : public WorkflowTest {
 protected:
  AudienceMatchTest() {
    // The server is started before the table is filled, because the table takes its base URL.
    EXPECT_TRUE(services_.Start());
    ServiceHostTable table;
    for (size_t h = 0; h < kServiceHostCount; ++h) {
      table.setAddress("LOCAL", static_cast<ServiceHost>(h), services_.BaseUrl());
      // Leaves the audience host out of PRODUCTION, which is what the row without a host relies
      // on.
      if (static_cast<ServiceHost>(h) != ServiceHost::kAudienceMatch) {
        table.setAddress("PRODUCTION", static_cast<ServiceHost>(h), "https://elsewhere.test");
      }
    }
    context_.application.launchConfig.setServiceHosts(table);
  }

  platform::FakeProxySettings proxies_;  // direct
  testsupport::LocalServices services_{LOCAL_SERVICES_FIXTURES};
};

// An unencoded '&' would begin another value and a '#' would end the path, so "&x=1#" has to
// arrive as "%26x%3D1%23". Text outside ASCII is encoded byte by byte: the two UTF-8 bytes of the
// accented letter become "%C3%A9".
TEST_F(AudienceMatchTest, EachValueIsEncodedIntoOneValueOfThePath) {
  const struct {
    const char* name;
    std::string environment;
    std::string audienceUserId;
    std::string mamUuid;
    std::vector<std::string> paths;  // what the service receives
    std::string debugLine;           // when no request is sent
  } rows[] = {
      {"plain values", "LOCAL", "A1B2", "m-9_x.y", {"/ibs:dpid=813&dpuuid=A1B2&d_uuid=m-9_x.y"}, ""},
      {"a crafted mam_uuid stays one value", "LOCAL", "A1", "&x=1#", {"/ibs:dpid=813&dpuuid=A1&d_uuid=%26x%3D1%23"},
       ""},
      {"spaces and non-ASCII", "LOCAL", "user id", "caf\xC3\xA9 1",
       {"/ibs:dpid=813&dpuuid=user%20id&d_uuid=caf%C3%A9%201"}, ""},
      {"a crafted audience id", "LOCAL", "a&d_uuid=b", "M", {"/ibs:dpid=813&dpuuid=a%26d_uuid%3Db&d_uuid=M"}, ""},
      {"no mam_uuid", "LOCAL", "A1", "", {}, ""},
      {"a mam_uuid that is not text", "LOCAL", "A1", "\xff\xfe", {},
       "The audience-matching values are not text; the request is not sent."},
      {"no audience host", "PRODUCTION", "A1", "M", {},
       "No audience-matching host in this environment; the request is not sent."},
  };
  // The service keeps the paths of all rows, so this marks how many were already there. Four rows
  // send a request, and the other three leave it unchanged.
  size_t sent = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    context_.application.launchConfig.setEnvironment(row.environment);
    context_.application.launchConfig.setValue("mam_uuid", row.mamUuid);
    context_.setText(WorkflowContext::Text::kAudienceUserId, row.audienceUserId);

    // True also when no request is sent: a missing value or host does not count as a failure.
    EXPECT_TRUE(workflow_->sendAudienceMatch());
    const std::vector<std::string> paths = services_.AudienceMatchPaths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(sent), paths.end()), row.paths);
    sent = paths.size();
    if (!row.debugLine.empty()) {
      EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_DEBUG, row.debugLine));
    }
  }
  // Counts the requests of every kind, so the four matches must be all the server received.
  EXPECT_EQ(services_.Requests().size(), sent);
  // Skipping a request is normal behaviour, so no row may log an error.
  EXPECT_EQ(logger_.CountStartingWith(quil::QUIL_LOG_ERROR, ""), 0);
}

}  // namespace
}  // namespace workflow_test
