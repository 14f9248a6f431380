// The elevated copy's start: the authorisation (a fake elevation tool), the helper's server in this process starting
// a copy of the installer's own bundle as root, the fallback through the elevation tool when the helper cannot do
// it, and the administrator's answer to the elevation tool (a stand-in of pkexec) as the message gateway reports it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "foundation/comm_bridge_impl.h"
#include "foundation/command_line_parser.h"
#include "platform/elevation.h"
#include "platform/fakes/elevation_fake.h"
#include "platform/running_executable.h"
#include "testsupport/recording_logger.h"
#include "tools/lumera-helper/tests/helper_test_support.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/message_gateway.h"
#include "workflow/message_gateway_mac.h"

namespace helper_test {
namespace {

namespace fs = std::filesystem;

std::string Frame(const std::string& text) { return ScriptedHelper::Header(text.size()) + text; }

class ElevatedChildLaunchTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    if (IsSkipped()) return;
    context_.application.logger = &logger_;
    client_.helperProgram().setFileForTesting(sandbox_.Join("bundle/Contents/Resources/com.morva.mlm.installer.v2"));
  }
  void TearDown() override { platform::SetRunningExecutablePathForTesting(""); }

  // The installer's own bundle, in a folder of its own in the sandbox, signed or not; its executable is what runs.
  InstallerBundle PlaceOwnBundle(bool signedByMaker) {
    const InstallerBundle bundle =
        MakeInstallerBundle(sandbox_.Join("installer-" + std::to_string(++placed_)), HELPER_TEST_COPY_PATH);
    if (signedByMaker) { EXPECT_TRUE(SignInstallerBundle(bundle)); }
    platform::SetRunningExecutablePathForTesting(bundle.executable);
    return bundle;
  }

  bool Logged(quil::Log_Level level, const std::string& text) const { return logger_.Has(level, text); }

  analytics_fakes::RecordingAnalytics analytics_;
  testing_log::RecordingLogger logger_;
  workflow_fakes::FakeWorkflowContext context_;
  HelperToolCommunicator client_{ShortTimings()};
  int placed_ = 0;
};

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
    sandbox_.log().Clear();
    logger_.Clear();
    context_.application.options = row.options;
    context_.application.locale = "fr_FR";
    context_.mode = row.mode;
    const InstallerBundle own = PlaceOwnBundle(true);
    const std::string library = own.folder + "/resources/MorvaHARN.so";
    if (row.passesLibrary) { ASSERT_TRUE(testsupport::PlaceSignedFile(LAUNCH_RECORDER_PATH, library)); }
    MessageGateway gateway(context_, ShortTimings(), &client_);

    const ElevatedChildStart start = MessageGatewayMac::launchElevatedChild(gateway.elevatedChildGateway());
    ASSERT_TRUE(start.started);
    EXPECT_FALSE(start.awaitsAnswer) << "the helper started it: the authorisation was the answer";
    const std::string record = AwaitRecord(own.record);
    std::string arguments = "arg=--pipename=" + gateway.pipeName() + "\n";
    for (const std::string& argument : row.arguments) arguments += "arg=" + argument + "\n";
    arguments += "arg=--sourcePath=" + own.folder + "\nend\n";
    EXPECT_EQ(record.substr(0, 20), "uid=0 euid=0\ncaller=") << record;
    EXPECT_NE(record.find(row.passesLibrary ? "library=present\n" : "library=absent\n"), std::string::npos) << record;
    EXPECT_NE(record.find(arguments), std::string::npos) << record;
    EXPECT_TRUE(elevation.PrivilegedRuns().empty());
    EXPECT_EQ(Logged(quil::QUIL_LOG_INFO, "ESD mode: passing HARN path to copy to resources " + library),
              row.passesLibrary);
  }
}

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
    logger_.Clear();
    platform::FakeElevation elevation;
    elevation.runStatus = row.runStatus;
    context_.mode = InstallMode::kEsd;
    const InstallerBundle own = PlaceOwnBundle(row.ownSigned);
    std::unique_ptr<InProcessHelper> helper;
    std::unique_ptr<ScriptedHelper> scripted;
    if (row.inProcessHelper) helper = std::make_unique<InProcessHelper>();
    if (!row.scriptedReply.empty()) {
      scripted = std::make_unique<ScriptedHelper>([&](int c, const std::optional<std::string>& request) {
        ScriptedHelper::WriteRaw(c, Frame(request.value_or("") == kHelperVersionRequest ? "5.3.0.48" : row.scriptedReply));
      });
    }
    MessageGateway gateway(context_, ShortTimings(), &client_);

    const ElevatedChildStart start = MessageGatewayMac::launchElevatedChild(gateway.elevatedChildGateway());
    EXPECT_EQ(start.started, row.started);
    EXPECT_EQ(start.awaitsAnswer, row.started) << "the elevation tool's start is not its answer";
    EXPECT_TRUE(Logged(quil::QUIL_LOG_ERROR, row.error));
    EXPECT_TRUE(Logged(quil::QUIL_LOG_INFO, "In elevateAndLaunchProcessFallback now"));
    EXPECT_FALSE(Logged(quil::QUIL_LOG_INFO, "AuthorizationExecuteWithPrivileges succeeded."));
    ASSERT_EQ(elevation.PrivilegedRuns().size(), 1u);
    EXPECT_EQ(elevation.PrivilegedRuns()[0].program, own.executable);
    EXPECT_EQ(elevation.PrivilegedRuns()[0].arguments,
              (std::vector<std::string>{"--pipename=" + gateway.pipeName(), "--locale=en_US"}));
    EXPECT_FALSE(fs::exists(own.record)) << "the helper started nothing";
  }
}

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
    logger_.Clear();
    platform::FakeElevation elevation;
    elevation.helperStatus = row.status;
    std::atomic<int> asked{0};
    // Whether a helper already serves is asked first; nothing else may be.
    ScriptedHelper helper([&](int, const std::optional<std::string>& request) {
      if (request.value_or("") != kHelperVersionRequest) ++asked;
    });
    PlaceOwnBundle(true);
    MessageGateway gateway(context_, ShortTimings(), &client_);

    const ElevatedChildStart start = MessageGatewayMac::launchElevatedChild(gateway.elevatedChildGateway());
    EXPECT_FALSE(start.started);
    EXPECT_EQ(start.failure.status, row.status);
    EXPECT_EQ(start.failure.cause, "the fake's answer");
    EXPECT_FALSE(MessageGatewayMac::authorizeAndBless(gateway.elevatedChildGateway()));
    EXPECT_TRUE(Logged(quil::QUIL_LOG_ERROR, row.error));
    EXPECT_EQ(elevation.HelperStarts().size(), 2u);
    EXPECT_TRUE(elevation.PrivilegedRuns().empty());
    EXPECT_EQ(asked.load(), 0);
  }
}

TEST_F(ElevatedChildLaunchTest, AnInstallerStartedAsRootIsAuthorisedAndBlessed) {
  platform::FakeElevation elevation;
  PlaceOwnBundle(true);
  MessageGateway gateway(context_, ShortTimings(), &client_);
  EXPECT_FALSE(MessageGatewayMac::authorizeAndBless(gateway.elevatedChildGateway())) << "no helper answers";
  EXPECT_TRUE(Logged(quil::QUIL_LOG_ERROR, "Failed to bless helper tool."));
  InProcessHelper helper;
  ASSERT_TRUE(helper.listening());
  EXPECT_TRUE(MessageGatewayMac::authorizeAndBless(gateway.elevatedChildGateway()));
}

TEST_F(ElevatedChildLaunchTest, AHelperThatAlreadyServesTheInstallerIsTakenWithoutStartingOne) {
  platform::FakeElevation elevation;
  PlaceOwnBundle(true);
  InProcessHelper helper;
  ASSERT_TRUE(helper.listening());
  HelperToolAuthorization authorization;
  EXPECT_EQ(client_.getAuthorizationRef(authorization), platform::kElevationGranted);
  EXPECT_TRUE(authorization.granted);
  EXPECT_TRUE(elevation.HelperStarts().empty());
}

// The elevation tool as the gateway meets it. The helper cannot start the copy (it answers the version request but
// refuses the start, or none serves), so the elevation tool is asked; a stand-in of pkexec answers as the row says.
// Its start is not the administrator's answer: "yes" only once the copy has connected, the refused events when the
// tool ends first.
class ElevationToolAnswerTest : public ElevatedChildLaunchTest {
 protected:
  void TearDown() override {
    platform::SetElevationToolForTesting("");
    ElevatedChildLaunchTest::TearDown();
  }

  // The stand-in of pkexec: it records its command, then does `then`.
  void PlaceTool(const std::string& then) {
    const std::string tool = sandbox_.Join("pkexec");
    testsupport::WriteFile(tool, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + tool + ".command'\n" +
                                     then + "\n");
    chmod(tool.c_str(), 0755);
    platform::SetElevationToolForTesting(tool);
  }
  std::string ToolCommand() const { return testsupport::ReadFile(sandbox_.Join("pkexec.command")); }

  // A helper that serves this process but will not start the copy.
  std::unique_ptr<ScriptedHelper> RefusingHelper() {
    return std::make_unique<ScriptedHelper>([](int c, const std::optional<std::string>& request) {
      ScriptedHelper::WriteRaw(c, Frame(request.value_or("") == kHelperVersionRequest
                                            ? "5.3.0.48"
                                            : "<output><result>Fail</result><errCode>4</errCode></output>"));
    });
  }

  std::vector<std::string> PromptEvents() const {
    std::vector<std::string> names;
    for (const auto& event : analytics_.Events("qelt")) {
      const std::string type = event.Property("eventType");
      if (type.rfind("brix-security-prompt", 0) == 0) names.push_back(type);
    }
    return names;
  }
};

TEST_F(ElevationToolAnswerTest, TheToolsAnswerIsTheCopyConnectingOrTheToolsEnd) {
  // What the gateway says when nobody could be asked, by what could not be reached.
  constexpr char kNoAgent[] = "An administrator's authorisation could not be asked for: no polkit authentication agent";
  constexpr char kNoPolkit[] = "An administrator's authorisation could not be asked for: the polkit service cannot be";
  const struct {
    const char* name;
    bool helperServes;   // a helper answers (and refuses the start), so the elevation tool starts the copy itself
    std::string tool;    // what the stand-in does after it recorded its command
    std::string error;   // logged when refused
    bool denied;         // polkit said no
    const char* told;    // nobody could be asked: what the user is told (nullptr: a prompt was shown, or could be)
  } rows[] = {
      {"the administrator dismissed the prompt", true,
       "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       "AuthorizationExecuteWithPrivileges failed with status: -60006", false, nullptr},
      {"polkit refused the copy's start", true,
       "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
       "AuthorizationExecuteWithPrivileges failed with status: -60005", true, nullptr},
      {"allowed, but the copy ended before it connected", true, "exit 1",
       "AuthorizationExecuteWithPrivileges failed with status: -60008", false, nullptr},
      {"no authentication agent for the copy's start", true,
       "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
       "AuthorizationExecuteWithPrivileges failed with status: -60007", false, kNoAgent},
      {"no authentication agent for the helper's start", false,
       "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
       "Unable to create authorization (-60007)", false, kNoAgent},
      {"polkit refused the helper's start", false,
       "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
       "Unable to create authorization (-60005)", true, nullptr},
      {"no system bus for the helper's start", false,
       "echo 'Error getting authority: Error initializing authority: Could not connect: No such file' >&2; exit 127",
       "Unable to create authorization (-60007)", false, kNoPolkit},
  };
  WorkflowTimings timings = ShortTimings();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logger_.Clear();
    analytics_.Clear();
    PlaceTool(row.tool);
    const InstallerBundle own = PlaceOwnBundle(true);
    std::unique_ptr<ScriptedHelper> helper = row.helperServes ? RefusingHelper() : nullptr;
    MessageGateway gateway(context_, timings, &client_);

    QUILUtils::CommandLineParser parser;
    EXPECT_FALSE(gateway.InitMessageGateway(parser));
    EXPECT_EQ(PromptEvents(), (std::vector<std::string>{"brix-security-prompt", "brix-security-prompt-no"}));
    EXPECT_TRUE(Logged(quil::QUIL_LOG_ERROR, row.error));
    // No prompt was shown when nobody could be asked: no cancel is logged then.
    EXPECT_EQ(Logged(quil::QUIL_LOG_ERROR, "User cancelled on the elevation prompt."), row.told == nullptr);
    EXPECT_FALSE(Logged(quil::QUIL_LOG_INFO, "User provided credentials on the elevation prompt."));
    EXPECT_EQ(gateway.elevationUnavailable(), row.told != nullptr);
    EXPECT_EQ(gateway.elevationDenied(), row.denied);
    bool told = false;
    for (const auto& entry : logger_.entries()) {
      told = told || (row.told != nullptr && entry.text.rfind(row.told, 0) == 0);
    }
    EXPECT_EQ(told, row.told != nullptr);
    const std::string started = row.helperServes ? own.executable : client_.helperProgram().path();
    EXPECT_EQ(ToolCommand().substr(0, started.size() + 1), started + "\n");
    EXPECT_FALSE(gateway.channelUp());
  }
}

TEST_F(ElevationToolAnswerTest, YesOnlyOnceTheCopyTheToolStartedHasConnected) {
  // The stand-in stays, as the allowed tool becomes the copy, until the test lets it go.
  const std::string release = sandbox_.Join("release");
  ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
  PlaceTool("read line < '" + release + "'");
  PlaceOwnBundle(true);
  const std::unique_ptr<ScriptedHelper> helper = RefusingHelper();
  MessageGateway gateway(context_, ShortTimings(), &client_);

  std::future<bool> initialised = std::async(std::launch::async, [&] {
    QUILUtils::CommandLineParser parser;
    return gateway.InitMessageGateway(parser);
  });
  for (int i = 0; i < 10000 && ToolCommand().find("--pipename=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(ToolCommand().find("--pipename=" + gateway.pipeName() + "\n"), std::string::npos) << ToolCommand();
  // The tool runs (the prompt is up), the copy has not connected: no answer yet.
  EXPECT_EQ(initialised.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(PromptEvents(), std::vector<std::string>{"brix-security-prompt"});
  EXPECT_FALSE(Logged(quil::QUIL_LOG_INFO, "User provided credentials on the elevation prompt."));

  // The copy connects: its end of the pipes, the console user's FIFOs.
  CommBridgeImpl copy;
  copy.setFifoOwner(CommBridgeImpl::FifoOwner::kConsoleUser);
  ASSERT_EQ(copy.initCommBridge(CommunicationBridge::CB_PipeContext_ReadOut1, gateway.pipeName(), true, 10000, nullptr,
                                nullptr),
            0);
  EXPECT_TRUE(initialised.get());
  EXPECT_EQ(PromptEvents(), (std::vector<std::string>{"brix-security-prompt", "brix-security-prompt-yes"}));
  EXPECT_TRUE(Logged(quil::QUIL_LOG_INFO, "AuthorizationExecuteWithPrivileges succeeded."));
  EXPECT_TRUE(Logged(quil::QUIL_LOG_INFO, "User provided credentials on the elevation prompt."));
  EXPECT_TRUE(gateway.channelUp());
  EXPECT_FALSE(gateway.elevationUnavailable());
  std::ofstream(release) << "done\n";
  copy.closeBridge();
}

}  // namespace
}  // namespace helper_test
