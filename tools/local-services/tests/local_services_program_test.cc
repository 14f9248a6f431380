// The local-services program as a real process: it prints its base URL once it listens, answers from its fixtures,
// ends with 0 on SIGTERM or SIGINT, can take its port again at once, and refuses bad arguments, a missing fixtures
// or payload folder, a taken port, unusable TLS files, faults or log with a reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/http_connector.h"
#include "platform/http_transport.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/services/identity_stand_in.h"
#include "testsupport/services/local_services.h"
#include "testsupport/test_files.h"
#include "tools/local-services/tests/program.h"

namespace {

using namespace localservicestest;

// Starts the program with different arguments, waits for the base URL on its first line of output,
// fetches through the HTTP connector, then signals it and checks the exit code. Each test owns its
// process and its temporary files. The CA file that the transport trusts is state outside the
// process under test, so the HTTPS test sets it and puts it back. Refused starts are told apart by
// exit code, 2 for arguments that are wrong in themselves and 1 for a port, file or folder that
// cannot be used, with the reason in the error output.
TEST(LocalServicesProgramTest, ServesOnItsPortUntilSignalledAndTakesThePortAgainAtOnce) {
  const std::string fixtures = LOCAL_SERVICES_FIXTURES;
  // Both runs must use the same number, so it is picked here; with port 0 each run could get a
  // different one.
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The second run follows the first at once on the same port, whose answered connections still linger.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Program program({"--port", std::to_string(port), "--fixtures", fixtures});
    ASSERT_TRUE(program.started());
    // The line must equal the base exactly, and waiting for it keeps the first fetch from arriving
    // before the program listens.
    ASSERT_EQ(program.FirstLine(kTimings.listening), base) << program.Errors();

    EXPECT_EQ(testsupport::FetchWithConnector(base + "/morva-glim-external/core/v4/products/all?channel=lmm&_type=xml&sapCode=LMBRIX"),
              std::make_pair(200, testsupport::ReadFile(fixtures + "/catalogue/LMBRIX.xml")));
    EXPECT_EQ(testsupport::FetchWithConnector(base + "/morva-glim-external/core/v3/features"),
              std::make_pair(200, testsupport::ReadFile(fixtures + "/features.xml")));
    // This target has no question mark, so its parameters are part of the path; the answer is 200
    // with an empty body.
    EXPECT_EQ(testsupport::FetchWithConnector(base + "/ibs:dpid=813&dpuuid=A1&d_uuid=M2"),
              std::make_pair(200, std::string()));

    program.Signal(signal);
    EXPECT_EQ(program.ExitCode(kTimings.exit), 0);
    // Ending on a signal is a normal end, so nothing may be written as an error.
    EXPECT_EQ(program.Errors(), "");
  }
}

TEST(LocalServicesProgramTest, PortZeroPrintsThePortItTook) {
  Program program({"--port", "0"});
  ASSERT_TRUE(program.started());
  const std::optional<std::string> base = program.FirstLine(kTimings.listening);
  ASSERT_TRUE(base.has_value()) << program.Errors();
  // rfind with position 0 matches at the very start or not at all, which makes it a prefix test.
  ASSERT_EQ(base->rfind("http://127.0.0.1:", 0), 0u) << *base;
  EXPECT_NE(base->substr(base->rfind(':') + 1), "0");
  // The default fixtures are the repository's.
  EXPECT_EQ(testsupport::FetchWithConnector(*base + "/core/v1/applications?name=Lumera&name=LMBRIX"),
            std::make_pair(200, testsupport::ReadFile(std::string(LOCAL_SERVICES_FIXTURES) + "/applications.xml")));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.ExitCode(kTimings.exit), 0);
}

// What the identity service answers a device-token grant: whether it took the client (and so knows the build's
// LOCAL secrets) shows in the error.
std::string TokenGrantError(const std::string& base, const std::string& secret) {
  QUILUtils::HTTPConnector connector;
  QUILUtils::HTTPRequest request;
  request.baseURL = base + testsupport::IdentityStandIn::kTokenPath;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"X-TAVO-ClientId", "FkkurbgsbBpqtNoikzzwab_l7_6"}};
  // The device token is unknown on purpose, so no call is granted a token: a right secret gets as
  // far as invalid_grant, a wrong one stops at invalid_client. The secret goes into the form as it
  // is, so it must hold no character that would need escaping there.
  request.body = "grant_type=device&device_id=D&device_token=unknown&client_id=FkkurbgsbBpqtNoikzzwab_l7_6"
                 "&client_secret=" + secret + "&scope=openid";
  request.timeout = 5;
  std::map<std::string, std::string> headers;
  std::string body;
  connector.sendHTTPRequest(request, &headers, body);
  return body;
}

TEST(LocalServicesProgramTest, ServesHttpsWithTheCaItWritesAndTheBuildsIdentityClients) {
  testsupport::ScopedTempFolder folder;
  const std::string ca = folder.Join("ca.pem");
  Program program({"--port", "0", "--tls-ca-out", ca});
  ASSERT_TRUE(program.started());
  const std::optional<std::string> base = program.FirstLine(kTimings.listening);
  ASSERT_TRUE(base.has_value()) << program.Errors();
  ASSERT_EQ(base->rfind("https://127.0.0.1:", 0), 0u) << *base;
  // The file is read as soon as the base URL is out, so the program has to write the CA before it
  // prints that line.
  ASSERT_NE(testsupport::ReadFile(ca).find("BEGIN CERTIFICATE"), std::string::npos);

  // Not trusted without the CA it wrote; trusted with it.
  EXPECT_NE(testsupport::FetchWithConnector(*base + "/morva-glim-external/core/v3/features").first, 200);
  // Must follow the fetch above, which shows that the certificate is refused while the CA is not
  // yet known.
  platform::SetHttpTestCaFileForTesting(ca);
  EXPECT_EQ(testsupport::FetchWithConnector(*base + "/morva-glim-external/core/v3/features"),
            std::make_pair(200, testsupport::ReadFile(std::string(LOCAL_SERVICES_FIXTURES) + "/features.xml")));
  const auto local = testsupport::IdentityStandIn::ClientsFromServicesFile(LOCAL_SERVICES_IDENTITY_SERVICES, "LOCAL");
  // Without LOCAL clients in the services file there is no right secret to send, and just the
  // wrong one is tried.
  if (local) {
    EXPECT_NE(TokenGrantError(*base, local->installerClientSecret).find("invalid_grant"), std::string::npos);
  }
  EXPECT_NE(TokenGrantError(*base, "wrong-secret").find("invalid_client"), std::string::npos);
  // The setting belongs to the test process and not to this test, so it is taken back before later
  // tests make requests.
  platform::SetHttpTestCaFileForTesting("");

  program.Signal(SIGTERM);
  EXPECT_EQ(program.ExitCode(kTimings.exit), 0);
}

// The request log is its owner's alone, also one an earlier run left open, and names no secret of a request's
// query: the organisations request carries the user's bearer token there.
TEST(LocalServicesProgramTest, TheRequestLogIsPrivateAndMasksTheSecretsOfAQuery) {
  testsupport::ScopedTempFolder folder;
  const std::string logFile = folder.Join("requests.log");
  testsupport::WriteFile(logFile, "");
  // Set explicitly because the umask decides the mode of a newly written file, and the test needs
  // one that others can read.
  ASSERT_EQ(chmod(logFile.c_str(), 0644), 0);
  Program program({"--port", "0", "--log", logFile});
  ASSERT_TRUE(program.started());
  const std::optional<std::string> base = program.FirstLine(kTimings.listening);
  ASSERT_TRUE(base.has_value()) << program.Errors();
  const std::string path = "/tavo/organizations/v1?bearer_token=user-bearer-1&device_token=device-2&code=code-3"
                           "&client_secret=secret-4&client_id=FkkurbgsbBpqtNoikzzwab_l7_6&locale=en_US";
  // The answer does not matter here, as the request is sent for the line it leaves in the log.
  testsupport::FetchWithConnector(*base + path);
  program.Signal(SIGTERM);
  // Waiting for the exit before reading the log means that no line is still to be written.
  EXPECT_EQ(program.ExitCode(kTimings.exit), 0);

  struct stat status {};
  ASSERT_EQ(stat(logFile.c_str(), &status), 0);
  // The mask keeps the set-user, set-group and sticky bits along with the permissions, so none of
  // those may be set either.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::string log = testsupport::ReadFile(logFile);
  // The tabs on both sides show that this is the whole target field. The client id and the locale
  // stay readable, so masking goes by parameter name and does not blank the whole query.
  EXPECT_NE(log.find("\t/tavo/organizations/v1?bearer_token=****&device_token=****&code=****&client_secret=****"
                     "&client_id=FkkurbgsbBpqtNoikzzwab_l7_6&locale=en_US\t"),
            std::string::npos)
      << log;
  // Looks through the whole log, as a secret could also turn up outside the masked field.
  for (const char* secret : {"user-bearer-1", "device-2", "code-3", "secret-4"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(LocalServicesProgramTest, RefusesWhatItCannotServe) {
  // Holds its port until the test ends, so the row that asks for the same port finds it in use.
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  const std::string takenPort = std::to_string(taken.port());
  testsupport::ScopedTempFolder folder;
  const std::string notFaults = folder.Join("not-faults.json");
  // This is valid JSON of the right shape, so the refusal is about the endpoint's name and not
  // about parsing.
  testsupport::WriteFile(notFaults, R"({"faults":[{"endpoint":"mail","status":500}]})");
  // An existing, readable file that is neither a certificate nor a key. It gets those rows past
  // the reading of the file and on to the check they are meant for, and as a CA target it shows
  // that an existing file is not overwritten.
  const std::string features = std::string(LOCAL_SERVICES_FIXTURES) + "/features.xml";
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string reason;
  };
  // "84a0" begins with digits, so the whole text has to be a number and not just its start; 65536
  // is one past the largest port. Rows that would otherwise reach listening mostly pass port 0, so
  // that a port in use cannot be the reason they fail.
  const Row rows[] = {
      {"taken port", {"--port", takenPort}, 1,
       "cannot listen on 127.0.0.1:" + takenPort + ": Address already in use"},
      {"missing fixtures folder", {"--port", "0", "--fixtures", "no/such/folder"}, 1,
       "no fixtures folder at no/such/folder"},
      {"port not a number", {"--port", "84a0"}, 2, "--port takes a number from 0 to 65535, not \"84a0\""},
      {"port out of range", {"--port", "65536"}, 2, "--port takes a number from 0 to 65535"},
      {"negative port", {"--port", "-1"}, 2, "--port takes a number from 0 to 65535"},
      {"option without its value", {"--fixtures"}, 2, "--fixtures needs a value"},
      {"unknown argument", {"--verbose"}, 2, "unknown argument \"--verbose\""},
      {"a CA file that exists already",
       {"--port", "0", "--tls-ca-out", std::string(LOCAL_SERVICES_FIXTURES) + "/features.xml"}, 1,
       "cannot write the CA certificate to " + std::string(LOCAL_SERVICES_FIXTURES) + "/features.xml: File exists"},
      {"a CA file option without its file", {"--tls-ca-out"}, 2, "--tls-ca-out needs a value"},
      {"a certificate without its key", {"--port", "0", "--tls-cert", features}, 2,
       "--tls-cert and --tls-key go together"},
      {"a certificate and a CA made for the run", {"--tls-cert", features, "--tls-key", features, "--tls-ca-out", "x"},
       2, "--tls-cert and --tls-ca-out exclude each other"},
      {"a certificate that cannot be read", {"--port", "0", "--tls-cert", "no/cert.pem", "--tls-key", features}, 1,
       "cannot read no/cert.pem: No such file or directory"},
      {"a certificate and key that are none", {"--port", "0", "--tls-cert", features, "--tls-key", features}, 1,
       "the TLS certificate and key do not make a server"},
      {"a missing payload folder", {"--port", "0", "--payload", "no/such/payload"}, 1,
       "no payload folder at no/such/payload"},
      {"faults that cannot be read", {"--port", "0", "--faults", "no/faults.json"}, 1, "cannot read no/faults.json"},
      {"faults that are none", {"--port", "0", "--faults", notFaults}, 1,
       "no faults in " + notFaults + ": fault 1: no such endpoint \"mail\""},
      {"a log that cannot be made", {"--port", "0", "--log", "no/such/folder/requests.log"}, 1,
       "cannot open the log no/such/folder/requests.log"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Program program(row.arguments);
    // A refused start is still a started process; the refusal shows in the exit code.
    ASSERT_TRUE(program.started());
    // Waiting for the exit first means the error text is complete when it is searched.
    EXPECT_EQ(program.ExitCode(kTimings.exit), row.exitCode);
    EXPECT_NE(program.Errors().find("local-services: " + row.reason), std::string::npos);
    // A caller takes the first line of output as the base URL, so a refused start must print
    // nothing there.
    EXPECT_EQ(program.Output(), "");
  }
}

}  // namespace
