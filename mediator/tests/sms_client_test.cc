// The SMS request of the main page through the mediator, against the notification service of the local services:
// the request as the service received it, the page's answer for each outcome, one request at a time, and a
// request in flight cancelled when the mediator goes.
#include "mediator/sms_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "mediator/tests/view_mediator_test_support.h"

namespace mediator_test {
namespace {

using Endpoint = testsupport::LocalServices::Endpoint;
using Fault = testsupport::LocalServices::Fault;

constexpr char kSmsData[] = "{\"phoneNumber\":\"+49 170 <1> & 2\",\"mobileApp\":\"x\"}";

std::string Answer(const std::string& code, bool success) {
  return "{\"responseCode\":\"" + code + "\",\"status\":\"" + (success ? "success" : "error") + "\"}\n";
}

// A loopback port nobody listens on.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

SMSTimings ShortTimings() {
  SMSTimings timings;
  timings.requestTimeout = std::chrono::milliseconds(300);
  return timings;
}

class SmsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_->StartServices()); }

  std::vector<testsupport::RecordedRequest> SmsRequests() {
    return env_->RequestsTo(testsupport::LocalServices::kSmsPath);
  }

  std::unique_ptr<MediatorEnvironment> env_ = std::make_unique<MediatorEnvironment>(ShortTimings());
};

TEST_F(SmsTest, TheServiceGetsTheRequestAndThePageItsOutcome) {
  struct Row {
    const char* name;
    bool signedIn;
    std::optional<Fault> fault;
    bool portClosed;
    // What follows.
    bool reachesService;
    std::string answer;
  };
  Fault ok200;
  ok200.status = 200;
  Fault failed;
  failed.status = 500;
  Fault stall;
  stall.delay = std::chrono::seconds(30);  // past the 300 ms of the test; the server's stop cuts it short
  const Row rows[] = {
      {"created", true, std::nullopt, false, true, Answer("201", true)},
      {"created without a sign-in", false, std::nullopt, false, true, Answer("201", true)},
      {"200 is no success", true, ok200, false, true, Answer("200", false)},
      {"a server failure", true, failed, false, true, Answer("500", false)},
      {"no answer in time", true, stall, false, true, Answer("0", false)},
      {"nobody listening", true, std::nullopt, true, false, Answer("0", false)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_ = nullptr;  // one environment per row: the sign-in and the connection differ
    env_ = std::make_unique<MediatorEnvironment>(ShortTimings());
    ASSERT_TRUE(env_->StartServices());
    if (row.signedIn) {
      ASSERT_TRUE(env_->SignIn());
    }
    if (row.fault) env_->services().SetFault(Endpoint::kSms, *row.fault);
    if (row.portClosed) env_->AimServicesAt("http://127.0.0.1:" + std::to_string(ClosedPort()));
    env_->context().proxyCredentials.set("", "");
    env_->ClearRecords();

    env_->mediator().onMessageFromView("sendSMS", kSmsData);
    ASSERT_TRUE(env_->mediator().WaitForMessages(1));

    EXPECT_EQ(env_->mediator().Sent(), (std::vector<Message>{{"sendSMSResponse", row.answer}}));
    const auto requests = SmsRequests();
    ASSERT_EQ(requests.size(), row.reachesService ? 1u : 0u);
    if (!row.reachesService) continue;
    const testsupport::RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("Authorization").value_or(""),
              row.signedIn ? "Bearer " + env_->profile().getAccessToken() : "");
    EXPECT_EQ(request.Header("x-morva-app-id").value_or(""), kInstallerClientId);
    EXPECT_EQ(request.Header("x-api-key").value_or(""), kInstallerClientId);
    EXPECT_EQ(request.Header("Accept").value_or(""), "application/json");
    EXPECT_EQ(request.Header("Content-Type").value_or(""), "application/xml");
    EXPECT_EQ(request.body,
              "<?xml version=\"1.0\"?>\n<send-sms-request>\n"
              "  <phone-number>+49 170 &lt;1&gt; &amp; 2</phone-number>\n  <locale>en_US</locale>\n"
              "  <template-name>com.morva.zeph.v1:mobile.application.x</template-name>\n</send-sms-request>\n");
    if (row.answer == Answer("201", true)) {
      EXPECT_TRUE(env_->logger().Has(quil::QUIL_LOG_INFO, "ctx response {\"status\":\"accepted\"}"));
    }
  }
}

TEST_F(SmsTest, DataThatIsNotAJsonObjectOfReadableMembersSendsNothing) {
  for (const char* data : {"", "{", "[1]", "{\"phoneNumber\":{}}", "{\"phoneNumber\":[\"5\"]}",
                           "{\"phoneNumber\":\"5\",\"mobileApp\":\"x\"} // more", "{\"phoneNumber\":\"5\xE9\"}"}) {
    SCOPED_TRACE(data);
    env_->mediator().onMessageFromView("sendSMS", data);
  }
  // An answer the page waits for would come from the worker; a request after them shows that none ran.
  env_->mediator().onMessageFromView("sendSMS", kSmsData);
  ASSERT_TRUE(env_->mediator().WaitForMessages(1));
  EXPECT_EQ(env_->mediator().Sent().size(), 1u);
  EXPECT_EQ(SmsRequests().size(), 1u);
}

TEST_F(SmsTest, APhoneNumberXmlCannotCarryIsAnsweredWithoutARequest) {
  env_->mediator().onMessageFromView("sendSMS", "{\"phoneNumber\":\"1\\u0001\",\"mobileApp\":\"x\"}");
  ASSERT_TRUE(env_->mediator().WaitForMessages(1));
  EXPECT_EQ(env_->mediator().Sent(), (std::vector<Message>{{"sendSMSResponse", Answer("0", false)}}));
  EXPECT_TRUE(SmsRequests().empty());
}

TEST_F(SmsTest, OneRequestAtATimeAndTheCallerNeverWaits) {
  Fault stall;
  stall.delay = std::chrono::seconds(30);
  env_ = nullptr;
  SMSTimings patient;  // the system's minute: only the mediator's end stops this request
  env_ = std::make_unique<MediatorEnvironment>(patient);
  ASSERT_TRUE(env_->StartServices());
  env_->services().SetFault(Endpoint::kSms, stall);

  // The first call returns while the service holds its answer back.
  env_->mediator().onMessageFromView("sendSMS", kSmsData);
  EXPECT_TRUE(env_->mediator().Sent().empty());
  // A second one while it runs is refused at once.
  env_->mediator().onMessageFromView("sendSMS", kSmsData);
  EXPECT_EQ(env_->mediator().Sent(), (std::vector<Message>{{"sendSMSResponse", Answer("0", false)}}));

  // The mediator's end cancels the request in flight: the service never answered it, and the page hears nothing.
  ASSERT_TRUE(env_->services().WaitForRequests(1, std::chrono::seconds(20)));
  env_->mediator().Clear();
  env_->DestroyMediator();
  const auto requests = SmsRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].answered);
}

}  // namespace
}  // namespace mediator_test
