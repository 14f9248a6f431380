// The elevated copy's start: the authorisation (a fake elevation tool), the helper's server in this process starting
// the installer's own executable (a recording program) as root, and the fallback through the elevation tool when the
// helper cannot do it.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "platform/elevation.h"
#include "platform/fakes/elevation_fake.h"
#include "platform/running_executable.h"
#include "testsupport/recording_logger.h"
#include "tools/lumera-helper/tests/helper_test_support.h"
#include "workflow/elevated_child_launch.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/message_gateway.h"

namespace helper_test {
namespace {

namespace fs = std::filesystem;

// Builds the length header and the text by hand, because the scripted helper writes raw bytes to
// the connection.
std::string Frame(const std::string& text) { return ScriptedHelper::Header(text.size()) + text; }

// Wires a real client and gateway to fakes. All gateways of a test share one client_, so state it
// kept from an earlier row would show up in a later one.
class ElevatedChildLaunchTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again
    // before the sandbox is used.
    if (IsSkipped()) return;
    context_.application.logger = &logger_;
    client_.helperProgram().setFileForTesting(sandbox_.Join("bundle/Contents/Resources/com.morva.mlm.installer.v2"));
  }
  // The path override is set through a free function and outlives the fixture, so it is reset for
  // whatever test runs next.
  void TearDown() override { platform::SetRunningExecutablePathForTesting(""); }

  // The installer's own executable: a recording program in a folder of its own in the sandbox, signed or not.
  std::string PlaceOwnExecutable(bool signedByMaker) {
    // The counter gives each call its own folder, installer-1, installer-2 and so on, so that no
    // row meets the program, signature or record of another.
    const std::string path = PlaceRecorder("installer-" + std::to_string(++placed_) + "/Install");
    // The signature lies beside the program in a file of its own; removing it leaves the same
    // program unsigned.
    if (!signedByMaker) fs::remove(path + platform::kDetachedSignatureSuffix);
    platform::SetRunningExecutablePathForTesting(path);
    return path;
  }

  bool Logged(quil::Log_Level level, const std::string& text) const { return logger_.Has(level, text); }

  analytics_fakes::RecordingAnalytics analytics_;
  testing_log::RecordingLogger logger_;
  workflow_fakes::FakeWorkflowContext context_;
  HelperToolCommunicator client_{ShortTimings()};
  int placed_ = 0;
};

// Follows the path where the helper does the work, with one in-process helper serving all three
// rows. The program's own record proves which identity and arguments it got.
TEST_F(ElevatedChildLaunchTest, TheHelperStartsTheOwnExecutableAsRootWithTheChildsArguments) {
  const struct {
    const char* name;
    std::map<std::string, std::string> options;
    InstallMode mode;
    std::vector<std::string> arguments;  // after the pipe name
    bool passesLibrary;
  } rows[] = {
      {"two arguments without --test", {}, InstallMode::kNormal, {"--locale=fr_FR"}, false},
      {"--test as the third", {{"test", "ziza2,fast"}}, InstallMode::kNormal, {"--locale=fr_FR", "--test=ziza2,fast"},
       false},
      {"ESD passes the library file", {}, InstallMode::kEsd, {"--locale=fr_FR"}, true},
  };
  platform::FakeElevation elevation;
  InProcessHelper helper(/*clientUid=*/0);
  ASSERT_TRUE(helper.listening());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both logs are emptied for each row, since the checks below also assert that lines are
    // absent.
    sandbox_.log().Clear();
    logger_.entries.clear();
    context_.application.options = row.options;
    context_.application.locale = "fr_FR";
    context_.mode = row.mode;
    const std::string own = PlaceOwnExecutable(true);
    fs::remove(own + ".record");
    MessageGateway gateway(context_, ShortTimings(), &client_);

    ASSERT_TRUE(MessageGatewayMac::launchElevatedChild(gateway.elevatedChildGateway()));
    // The program writes its record in its own time and ends it with "end", so waiting for that
    // word avoids comparing half a record. After 2000 tries of 1 ms the loop gives up and the
    // comparison below fails.
    for (int i = 0; i < 2000 && Records(own).find("end\n") == std::string::npos; ++i) std::this_thread::sleep_for(1ms);
    // The whole record is compared, so an extra, missing or reordered argument fails. The second
    // row expects the pipe name, then --locale=fr_FR, then --test=ziza2,fast.
    std::string expected = "run\nuid=0 euid=0\ncaller=-\nstdin=null\narg=--pipename=" + gateway.pipeName() + "\n";
    for (const std::string& argument : row.arguments) expected += "arg=" + argument + "\n";
    EXPECT_EQ(Records(own), expected + "end\n");
    // An empty list shows that the helper started the program and the fallback was not used.
    EXPECT_TRUE(elevation.PrivilegedRuns().empty());
    // The library is looked for beside the executable: in the third row, installer-3/Install leads
    // to installer-3/resources/MorvaHARN.so.
    const std::string library = fs::path(own).parent_path().string() + "/resources/MorvaHARN.so";
    // Comparing with the flag checks both directions: the ESD row must log the line and the other
    // two must not.
    EXPECT_EQ(Logged(quil::QUIL_LOG_INFO, "ESD mode: passing HARN path to copy to resources " + library),
              row.passesLibrary);
    EXPECT_EQ(sandbox_.log().Contains(quil::QUIL_LOG_INFO, "Dependency file '" + library +
                                                               "' -> 'resources' is not copied: the program reads it "
                                                               "where it lies"),
              row.passesLibrary);
  }
}

// Each row breaks the helper's path at a different point and expects the error line of that point,
// followed by the same fallback. The result then depends on the elevation tool alone, which is why
// only the last row reports false.
TEST_F(ElevatedChildLaunchTest, WhenTheHelperCannotStartItTheElevationToolStartsItWithTheArgumentsAlone) {
  const std::string success = "<output><result>Success</result><retCode>9</retCode></output>";
  const struct {
    const char* name;
    bool ownSigned;
    bool inProcessHelper;
    std::string scriptedReply;  // "" without a scripted helper
    int runStatus;
    bool started;
    std::string error;
  } rows[] = {
      {"no helper answers", true, false, "", platform::kElevationGranted, true, "Failed to bless helper tool."},
      {"the helper refuses an unsigned executable", false, true, "", platform::kElevationGranted, true,
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
      {"a SUCCESS reply is not the exact word", true, false,
       "<output><result>SUCCESS</result><retCode>9</retCode></output>", platform::kElevationGranted, true,
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
      {"Success without a retCode", true, false, "<output><result>Success</result></output>",
       platform::kElevationGranted, true, "Invalid XML returned from LMHelperTool."},
      {"the elevation tool refuses too", true, false, "", platform::kElevationDenied, false,
       "AuthorizationExecuteWithPrivileges failed with status: -60005"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logger_.entries.clear();
    // A new fake for each row starts with an empty list of runs, so the count of one below belongs
    // to this row.
    platform::FakeElevation elevation;
    elevation.runStatus = row.runStatus;
    // ESD mode is set on purpose: the fallback's argument list below still holds only the pipe
    // name and the locale, with nothing about the library.
    context_.mode = InstallMode::kEsd;
    const std::string own = PlaceOwnExecutable(row.ownSigned);
    fs::remove(own + ".record");
    // At most one of the two is created, and both end with the row, so the next row starts with no
    // helper listening.
    std::unique_ptr<InProcessHelper> helper;
    std::unique_ptr<ScriptedHelper> scripted;
    if (row.inProcessHelper) helper = std::make_unique<InProcessHelper>();
    if (!row.scriptedReply.empty()) {
      // The version request gets a proper answer so that the blessing succeeds; only the launch
      // request after it receives the row's reply. Otherwise the row would fail earlier, with the
      // blessing's error.
      scripted = std::make_unique<ScriptedHelper>([&](int c, const std::optional<std::string>& request) {
        ScriptedHelper::WriteRaw(c, Frame(request.value_or("") == kHelperVersionRequest ? "5.3.0.48" : row.scriptedReply));
      });
    }
    MessageGateway gateway(context_, ShortTimings(), &client_);

    EXPECT_EQ(MessageGatewayMac::launchElevatedChild(gateway.elevatedChildGateway()), row.started);
    EXPECT_TRUE(Logged(quil::QUIL_LOG_ERROR, row.error));
    EXPECT_TRUE(Logged(quil::QUIL_LOG_INFO, "In elevateAndLaunchProcessFallback now"));
    // An assertion that stops the test, because the lines below index the first element.
    ASSERT_EQ(elevation.PrivilegedRuns().size(), 1u);
    EXPECT_EQ(elevation.PrivilegedRuns()[0].program, own);
    EXPECT_EQ(elevation.PrivilegedRuns()[0].arguments,
              (std::vector<std::string>{"--pipename=" + gateway.pipeName(), "--locale=en_US"}));
    EXPECT_FALSE(fs::exists(own + ".record")) << "the helper started nothing";
  }
}

// When the authorisation fails, the launch must stop there: no launch request to a helper and no
// fallback through the elevation tool.
TEST_F(ElevatedChildLaunchTest, WithoutTheAuthorisationNothingIsAskedOrStarted) {
  const struct {
    const char* name;
    int status;
    std::string error;
  } rows[] = {
      {"dismissed", platform::kElevationCancelled, "Authorization cancelled by user"},
      {"refused", platform::kElevationDenied, "Unable to create authorization (-60005)"},
      {"no elevation tool", platform::kElevationUnavailable, "Unable to create authorization (-60007)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logger_.entries.clear();
    platform::FakeElevation elevation;
    elevation.helperStatus = row.status;
    // Counts requests other than the version question. It is atomic because the helper's callback
    // may run on another thread than the checks. The callback sends no reply, so this helper never
    // passes for one that already serves.
    std::atomic<int> asked{0};
    // Whether a helper already serves is asked first; nothing else may be.
    ScriptedHelper helper([&](int, const std::optional<std::string>& request) {
      if (request.value_or("") != kHelperVersionRequest) ++asked;
    });
    PlaceOwnExecutable(true);
    MessageGateway gateway(context_, ShortTimings(), &client_);

    EXPECT_FALSE(MessageGatewayMac::launchElevatedChild(gateway.elevatedChildGateway()));
    EXPECT_FALSE(MessageGatewayMac::authorizeAndBless(gateway.elevatedChildGateway()));
    EXPECT_TRUE(Logged(quil::QUIL_LOG_ERROR, row.error));
    // One attempt comes from launchElevatedChild and one from authorizeAndBless: a refusal is not
    // remembered, and the second call asks again.
    EXPECT_EQ(elevation.HelperStarts().size(), 2u);
    EXPECT_TRUE(elevation.PrivilegedRuns().empty());
    EXPECT_EQ(asked.load(), 0);
  }
}

// The fake elevation grants here, so the first failure comes from the blessing alone. The same
// gateway and client then succeed once a helper listens, which shows that the failure is not kept.
TEST_F(ElevatedChildLaunchTest, AnInstallerStartedAsRootIsAuthorisedAndBlessed) {
  platform::FakeElevation elevation;
  PlaceOwnExecutable(true);
  MessageGateway gateway(context_, ShortTimings(), &client_);
  EXPECT_FALSE(MessageGatewayMac::authorizeAndBless(gateway.elevatedChildGateway())) << "no helper answers";
  EXPECT_TRUE(Logged(quil::QUIL_LOG_ERROR, "Failed to bless helper tool."));
  InProcessHelper helper;
  ASSERT_TRUE(helper.listening());
  EXPECT_TRUE(MessageGatewayMac::authorizeAndBless(gateway.elevatedChildGateway()));
}

// The status is the granted one although the elevation tool was never asked: an answer from a
// serving helper is enough.
TEST_F(ElevatedChildLaunchTest, AHelperThatAlreadyServesTheInstallerIsTakenWithoutStartingOne) {
  platform::FakeElevation elevation;
  PlaceOwnExecutable(true);
  InProcessHelper helper;
  ASSERT_TRUE(helper.listening());
  HelperToolAuthorization authorization;
  EXPECT_EQ(client_.getAuthorizationRef(authorization), platform::kElevationGranted);
  EXPECT_TRUE(authorization.granted);
  EXPECT_TRUE(elevation.HelperStarts().empty());
}

}  // namespace
}  // namespace helper_test
