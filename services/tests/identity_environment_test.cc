// The identity client's environments (what reaches the service per environment name), the shipped and built
// identity service tables, the device identity and the authorisation URL.
#include <gtest/gtest.h>

#include <cctype>
#include <latch>
#include <thread>

#include "app/service_hosts.h"
#include "platform/fakes/machine_name_fake.h"
#include "services/identity_services.h"
#include "services/tavo_user_profile.h"
#include "services/tests/identity_test_support.h"

namespace {

using identity_test::IdentityEnvironment;
using identity_test::ServiceRow;

// Written out as a literal, so a client id changed in the client shows up as a failed comparison.
// It is the id expected in every row below that does not end in TEST.
constexpr char kInstallerClientId[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
// Also goes into the TEST row as its fifth value. The other rows leave that value empty, and the
// profile then answers with kInstallerClientId.
constexpr char kTestClientId[] = "WqcymjuuoRujfBbypbgijf_gfpn";

// Accepts 36 characters: 32 digits from 0-9 and a-f, and four hyphens. It checks the form alone,
// so no digit has to have a particular value.
bool IsLowerCaseGuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The groups are 8-4-4-4-12 digits long, so the hyphens fall at 8, 8+5=13, 13+5=18 and
    // 18+5=23, and the last twelve digits fill 24 to 35.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The conditional binds more loosely than ||, so a hyphen position is tested for the hyphen
    // alone and any other position for digit and case. isxdigit also takes A to F, which is why
    // isupper follows. The cast keeps a negative char out of isxdigit; isupper is reached only for
    // characters that passed it.
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(text[i])) {
      return false;
    }
  }
  return true;
}

// Every environment of the table reaches the one stand-in: production as "localhost", the stage rows as
// "127.0.0.1", each row with secrets of its own, so what arrives tells the rows apart.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Start());
    const std::string port = std::to_string(env_.services().port());
    production_ = {"https://localhost:" + port, "https://localhost:" + port, "prod-installer-secret", "prod-web-secret",
                   ""};
    stage_ = {"https://127.0.0.1:" + port, "https://127.0.0.1:" + port, "stage-installer-secret", "stage-web-secret",
              ""};
    // TEST shares both hosts with STAGE, so only its secrets and its client id tell a TEST request
    // from a STAGE one.
    test_ = {stage_.identityHost, stage_.delegatedHost, "test-installer-secret", "test-web-secret", kTestClientId};
    env_.WriteServices({{"PROD", production_}, {"STAGE", stage_}, {"TEST", test_}});
  }
  // Runs after every test of the fixture, so each of them also checks the log for secrets,
  // whatever its own subject is.
  void TearDown() override { env_.ExpectNoSecretLogged(); }

  // The client id and secret the token endpoint received for a device-token exchange and for a code exchange.
  struct Sent {
    std::string installerClientId;
    std::string installerSecret;
    // Comes from the code exchange, which is the second request; the two fields above come from
    // the first.
    std::string webSecret;
  };
  Sent Exchange(TAVOUserProfile& profile) {
    profile.setDeviceToken("dt-not-issued");
    profile.initWithDeviceToken();
    profile.getDeviceTokenFromAuthCode("code-not-issued");
    // The list covers the whole test, so the pair is counted from its end. If two earlier rows
    // left two requests each, the third row reads entries 4 and 5 of six.
    const auto requests = env_.identity().TokenRequests();
    // Keeps size() - 2 from wrapping round below zero. The empty result then fails the caller's
    // comparisons, whose expected values are not empty.
    if (requests.size() < 2) return {};
    const auto& device = requests[requests.size() - 2];
    return {device.Field("client_id"), device.Field("client_secret"), requests.back().Field("client_secret")};
  }

  IdentityEnvironment env_;
  ServiceRow production_;
  ServiceRow stage_;
  ServiceRow test_;
};

TEST_F(EnvironmentTest, EachNameSendsItsRowsHostsClientAndSecrets) {
  struct Row {
    const char* name;
    // An empty list leaves the profile as it was constructed.
    std::vector<std::string> environments;
    // Points into the fixture, whose rows SetUp has filled by the time the test body builds this
    // table.
    const ServiceRow* hosts;
    const char* installerClientId;
    const ServiceRow* secrets;
  };
  const Row rows[] = {
      {"a new profile is in production", {}, &production_, kInstallerClientId, &production_},
      {"names match exactly: a lower-case name changes nothing",
       {"stage"},
       &production_,
       kInstallerClientId,
       &production_},
      {"a stage name", {"STAGE"}, &stage_, kInstallerClientId, &stage_},
      {"TEST has the stage hosts, its own client and secrets", {"TEST"}, &test_, kTestClientId, &test_},
      {"leaving TEST for production gives the installer id back",
       {"TEST", "PROD"},
       &production_,
       kInstallerClientId,
       &production_},
      {"an unknown name after TEST keeps its hosts and secrets, not its client",
       {"TEST", "FOO"},
       &test_,
       kInstallerClientId,
       &test_},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TAVOUserProfile profile(&env_.context());
    // Read before the first request: the status stays unknown until something has been tried.
    EXPECT_EQ(profile.getNetworkStatus(), TAVOUserProfile::kNetworkUnknown);
    for (const std::string& name : row.environments) profile.setEnvironment(name);
    EXPECT_EQ(profile.getIdentityHost(), row.hosts->identityHost);
    EXPECT_EQ(profile.getDelegatedHost(), row.hosts->delegatedHost);
    EXPECT_EQ(profile.getInstallerClientId(), row.installerClientId);
    // The web client keeps one id in every environment, TEST included; what changes with the row
    // is its secret.
    EXPECT_EQ(profile.getWebClientId(), "ElpfpjxrrJfefAeelnqokmNye_w3_4");
    const Sent sent = Exchange(profile);
    EXPECT_EQ(sent.installerClientId, row.installerClientId);
    EXPECT_EQ(sent.installerSecret, row.secrets->installerClientSecret);
    EXPECT_EQ(sent.webSecret, row.secrets->webClientSecret);
  }
}

// A host that cannot be found must stop a request inside the client. Three different calls are
// made, so the log check at the end shows that the reason is not repeated for each.
TEST_F(EnvironmentTest, WithoutTheTableRequestsFailBeforeSendingAndSayWhyOnce) {
  // Takes the place of the table written in SetUp, and comes before the profile is created so that
  // the profile never sees that table.
  SetIdentityServicesFileForTesting(env_.sandbox().Join("no-such-file.xml"));
  TAVOUserProfile profile(&env_.context());
  profile.setEnvironment("LOCAL");
  EXPECT_EQ(profile.getIdentityHost(), "");
  // Taken after the environment is set, so the comparison below covers just the calls in between.
  const size_t before = env_.services().Requests().size();
  // True although nothing is sent, while the two calls below give false. A caller cannot take this
  // result as proof that the service answered.
  EXPECT_TRUE(profile.getSocialProvidersList(false));
  EXPECT_EQ(profile.getNetworkStatus(), TAVOUserProfile::kNetworkReachable);  // result 4 is no network fault
  // With a token present, the false below cannot come from a missing one.
  profile.setDeviceToken("dt-not-issued");
  EXPECT_FALSE(profile.initWithDeviceToken());
  std::string internalUrl, externalUrl;
  EXPECT_FALSE(profile.getWebSSOUrls(internalUrl, externalUrl));
  EXPECT_EQ(env_.services().Requests().size(), before);
  int said = 0;
  // rfind with position 0 can match only at the start, which makes it a prefix test. The
  // comparison adds 1 for a matching entry and 0 for another.
  for (const auto& entry : env_.logger().entries()) said += entry.text.rfind("No identity service host", 0) == 0;
  EXPECT_EQ(said, 1);
}

// The table shipped in the bundle's resources holds a row for each environment name, https hosts and secrets in
// the GUID form; the build's copy adds LOCAL on the loopback services only in development builds.
TEST(IdentityServiceTableTest, ShippedTableHasEveryEnvironmentAndTheBuildAddsLocal) {
  // Reads the table from the resources folder, not the build's copy, so this part gives the same
  // result in every kind of build.
  const std::string shipped =
      testsupport::ReadFile(std::string(INSTALLER_APP_RESOURCES_DIR) + "/identity_services.xml");
  testing_log::RecordingLogger logger;
  const IdentityServiceTable table = IdentityServiceTable::fromXml(shipped, &logger);
  // A refused address is logged as an error and left empty, so no error means that the parser took
  // the entries as they stand.
  EXPECT_FALSE(logger.HasLevel(quil::QUIL_LOG_ERROR));
  EXPECT_EQ(table.redirectBase().rfind("https://", 0), 0u);
  for (const char* name : {"PROD", "PRODUCTION", "STG", "STAGE", "TEST", "DEV1", "DEV2", "QA1", "QA2"}) {
    SCOPED_TRACE(name);
    const auto row = table.row(name);
    // Fatal, because the lines below dereference the row; the comparisons after the loop rely on
    // it too.
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->identityHost.rfind("https://", 0), 0u);
    EXPECT_EQ(row->delegatedHost.rfind("https://", 0), 0u);
    EXPECT_TRUE(IsLowerCaseGuid(row->installerClientSecret)) << row->installerClientSecret;
    EXPECT_TRUE(IsLowerCaseGuid(row->webClientSecret)) << row->webClientSecret;
    // name is a char pointer, so it is made a string first; comparing it directly with the literal
    // would compare addresses.
    EXPECT_EQ(row->installerClientId, std::string(name) == "TEST" ? kTestClientId : "");
  }
  EXPECT_EQ(table.row("PROD")->installerClientSecret, table.row("PRODUCTION")->installerClientSecret);
  // The short and the long names are separate rows that have to be kept in step by hand; these
  // comparisons catch one being changed without the other.
  EXPECT_EQ(table.row("STG")->identityHost, table.row("STAGE")->identityHost);
  EXPECT_EQ(table.row("TEST")->identityHost, table.row("STAGE")->identityHost);
  EXPECT_NE(table.row("TEST")->installerClientSecret, table.row("STAGE")->installerClientSecret);
  EXPECT_FALSE(table.row("LOCAL").has_value());
  // The lookup takes the name exactly as written, so "prod" does not find PROD.
  EXPECT_FALSE(table.row("prod").has_value());

  const IdentityServiceTable built =
      IdentityServiceTable::fromXml(testsupport::ReadFile(INSTALLER_BUILT_IDENTITY_SERVICES), &logger);
  const auto local = built.row("LOCAL");
  // Checks both directions: a development build must have the row, and any other build must not.
  ASSERT_EQ(local.has_value(), INSTALLER_LOCAL_SERVICES_ENABLED != 0);
  if (local) {
    // The prefix ends in the colon, so a port has to be given, but its number is left open.
    EXPECT_EQ(local->identityHost.rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_EQ(local->delegatedHost, local->identityHost);
    EXPECT_TRUE(IsLowerCaseGuid(local->installerClientSecret));
    EXPECT_NE(local->installerClientSecret, table.row("PROD")->installerClientSecret);
    // A sign-in in the LOCAL environment ends on a page of the loopback services, which the view can load.
    EXPECT_EQ(local->redirectBase, local->identityHost + "/welcome/");
  }
  // An empty value means that the row names no redirect address of its own, unlike LOCAL above.
  for (const char* name : {"PROD", "STAGE", "TEST"}) EXPECT_EQ(built.row(name)->redirectBase, "") << name;
}

TEST(IdentityServiceTableTest, LocalIsProductionWhereTheTableHasNoLocalRow) {
  testsupport::Sandbox sandbox;
  struct Row {
    const char* name;
    std::string file;
    bool localRow;
  };
  // The first row uses the shipped table in every build, so a development build checks the release
  // behaviour as well.
  const Row rows[] = {
      {"release build (the shipped table)", std::string(INSTALLER_APP_RESOURCES_DIR) + "/identity_services.xml", false},
      {"this build's table", INSTALLER_BUILT_IDENTITY_SERVICES, INSTALLER_LOCAL_SERVICES_ENABLED != 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The file changes between two rows of one process, so a table read for the first row must not
    // be used again for the second.
    SetIdentityServicesFileForTesting(row.file);
    TAVOUserProfile profile;
    profile.setEnvironment("LOCAL");
    if (row.localRow) {
      EXPECT_EQ(profile.getIdentityHost().rfind("https://127.0.0.1:", 0), 0u) << profile.getIdentityHost();
      EXPECT_EQ(profile.getRedirectBase(), profile.getIdentityHost() + "/welcome/");
    } else {
      // LOCAL without a row gives the production addresses, not an empty host as it does when the
      // whole table is missing.
      EXPECT_EQ(profile.getIdentityHost(), "https://identity.morva.com");
      EXPECT_EQ(profile.getRedirectBase(), "https://welcome.morva.com/");
    }
  }
  // The choice of file is not tied to a profile and would last into the tests that follow, so it
  // is put back here.
  SetIdentityServicesFileForTesting("");
}

TEST(IdentityServiceTableTest, EntriesThatAreNotAllowedAddressesAreLeftEmptyAndLogged) {
  testing_log::RecordingLogger logger;
  const IdentityServiceTable table = IdentityServiceTable::fromXml(
      identity_test::ServicesXml(
          "http://welcome.example/",
          {{"PROD", {"http://identity.example", "https://d.example/path", "secret-one", "secret-two", ""}},
           {"LOCAL", {"http://127.0.0.1:8480", "https://[::1]:99", "secret-three", "secret-four", ""}}}),
      &logger);
  EXPECT_EQ(table.redirectBase(), "");
  // A refused address does not remove its row: the lookup still finds PROD, with an empty host in
  // it.
  EXPECT_EQ(table.row("PROD")->identityHost, "");
  EXPECT_EQ(table.row("PROD")->delegatedHost, "");
  EXPECT_EQ(table.row("LOCAL")->identityHost, "http://127.0.0.1:8480");
  EXPECT_EQ(table.row("LOCAL")->delegatedHost, "https://[::1]:99");
  EXPECT_TRUE(logger.HasStart(quil::QUIL_LOG_ERROR, "Identity service entry identityHost of PROD"));
  // The secrets stay out of the log even when the row is refused.
  for (const auto& entry : logger.entries()) EXPECT_EQ(entry.text.find("secret-one"), std::string::npos) << entry.text;
}

TEST(DeviceIdentityTest, TwoThreadsAskingFirstGetOneDeviceIdAndOneWarning) {
  testing_log::RecordingLogger logger;
  FakeApplicationContext context;
  context.logger = &logger;
  TAVOUserProfile profile(&context);
  // Counts two arrivals. Each thread waits for the other before it asks, so both calls are likely
  // to meet a profile that has no id yet.
  std::latch start(2);
  std::string first, second;
  std::thread a([&] {
    start.arrive_and_wait();
    first = profile.getDeviceId();
  });
  std::thread b([&] {
    start.arrive_and_wait();
    second = profile.getDeviceId();
  });
  // Each thread writes its own string, and the strings are read only after both joins, so they
  // need no lock.
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  // The length must be checked as well: an empty id would pass the search for foreign characters
  // below.
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;
  EXPECT_EQ(logger.Count(quil::QUIL_LOG_WARN, "KOLP failed to generate Device Id"), 1);
  // Another run of the installer is another device.
  EXPECT_NE(TAVOUserProfile(&context).getDeviceId(), first);
}

TEST(DeviceIdentityTest, TheMachineNameComesBackPercentEncoded) {
  struct Row {
    const char* name;
    const char* prettyName;
    const char* hostName;
    const char* deviceName;  // null: a generated id
  };
  // "ë" is the bytes C3 AB in UTF-8, so it becomes %C3%AB, while the apostrophe stays as it is. In
  // the fourth row E9 is not followed by a continuation byte, so it is replaced by U+FFFD, sent as
  // %EF%BF%BD; "&" and "=" become %26 and %3D.
  const Row rows[] = {
      {"blanks and an apostrophe", "Anna's Laptop", "anna-lt", "Anna's%20Laptop"},
      {"non-ASCII letters", "Zoë's Mac & Co", "", "Zo%C3%AB's%20Mac%20%26%20Co"},
      {"the host name when there is no pretty name", "", "build-07.local", "build-07.local"},
      {"bytes that are not UTF-8 are replaced, never sent raw", "caf\xe9&x=1", "", "caf%EF%BF%BD%26x%3D1"},
      {"no name at all", "", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_log::RecordingLogger logger;
    FakeApplicationContext context;
    context.logger = &logger;
    // The profile is not handed this object, so it has to exist and hold its names before
    // getDeviceName is called.
    platform::FakeMachineName names;
    names.prettyName = row.prettyName;
    names.hostName = row.hostName;
    TAVOUserProfile profile(&context);
    const std::string name = profile.getDeviceName();
    // The second call must give the same name. With the count of one at the end of the loop, this
    // shows that the machine is asked once and the answer kept, a generated id included.
    EXPECT_EQ(profile.getDeviceName(), name);
    if (row.deviceName != nullptr) {
      EXPECT_EQ(name, row.deviceName);
      EXPECT_TRUE(logger.Has(quil::QUIL_LOG_INFO, "Successfully got device name from KOLP"));
    } else {
      EXPECT_EQ(name.size(), 32u);
      EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
      EXPECT_TRUE(logger.Has(quil::QUIL_LOG_WARN, "Some error occured in getting device name from KOLP: 255"));
    }
    EXPECT_EQ(logger.Count(quil::QUIL_LOG_INFO, "Getting device name from KOLP"), 1);
  }
}

TEST(AuthorizeUrlTest, IsTheExactTextWithStateLocaleAndContextEncoded) {
  testsupport::Sandbox sandbox;
  // The file has to be written before it is chosen and before a profile is created. Its addresses
  // are used nowhere else, so they can only come from this table.
  testsupport::WriteFile(
      sandbox.Join("identity_services.xml"),
      identity_test::ServicesXml(
          "https://welcome.test.example/",
          {{"PROD", {"https://id.test.example", "https://d.test.example", "secret-one", "secret-two", ""}}}));
  SetIdentityServicesFileForTesting(sandbox.Join("identity_services.xml"));
  platform::FakeMachineName names;
  names.prettyName = "Anna's Laptop";
  struct Row {
    const char* name;
    const char* locale;
    const char* contextId;
    const char* tail;  // what follows "&locale="
  };
  // The last two rows hold "&" and "=" inside a value. Unencoded, "a&redirect_uri=x" would add a
  // second redirect_uri; as a%26redirect_uri%3Dx it stays the value of ctx_id.
  const Row rows[] = {
      {"no context id", "en_US", "", "en_US"},
      {"a context id is the last parameter", "fr_FR", "ctx-42", "fr_FR&ctx_id=ctx-42"},
      {"a context id stays one parameter", "de_DE", "a&redirect_uri=x", "de_DE&ctx_id=a%26redirect_uri%3Dx"},
      {"a locale stays one parameter", "en_US&scope=all", "", "en_US%26scope%3Dall"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TAVOUserProfile profile;
    // The id is generated per profile, so it has to come from the same profile that builds the
    // address.
    const std::string deviceId = profile.getDeviceId();
    // The comparison covers the order of the parameters and which of them are encoded: the state's
    // JSON is, while the commas of the scope and the "://" of redirect_uri stay plain.
    EXPECT_EQ(
        profile.getAuthorizeURL(row.locale, row.contextId),
        "https://id.test.example/tavo/authorize/v1/?client_id=FkkurbgsbBpqtNoikzzwab_l7_6"
        "&state=%7B%22ac%22%3A%22LMInstaller%22%2C%22av%22%3A%225.3.0.48%22%7D&response_type=device"
        "&device_id=" +
            deviceId +
            "&device_name=Anna's%20Laptop"
            "&scope=openid,MorvaID,lumera,lumera_sdk,read_organizations,sao.lme_private,additional_info.account_type"
            "&redirect_uri=https://welcome.test.example/&force_marketing_permission=true&locale=" +
            std::string(row.tail));
  }
  SetIdentityServicesFileForTesting("");
}

}  // namespace
