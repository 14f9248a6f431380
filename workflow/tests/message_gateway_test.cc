// The message gateway: what each packet does to the receiver, the init packet against its golden file, the packets
// between two real processes (the interactive end as a user, the elevated end as root) and the end of the channel,
// and the roles InitMessageGateway takes with their analytics events.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/qelt_wrapper.h"
#include "app/launch_config.h"
#include "foundation/comm_bridge_impl.h"
#include "foundation/command_line_parser.h"
#include "foundation/string_utils.h"
#include "platform/console_user.h"
#include "platform/elevation.h"
#include "platform/fakes/elevation_fake.h"
#include "testsupport/forked_child.h"
#include "testsupport/test_files.h"
#include "workflow/helper_tool_communicator.h"
#include "workflow/message_gateway.h"
#include "workflow/message_gateway_packets.h"
#include "workflow/proxy_data_packet.h"
#include "workflow/tests/workflow_test_fixture.h"
#include "workflow/workflow_shared_state.h"

namespace workflow_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both constants are GUID text of 36 characters, 32 hex digits and four hyphens, one in upper case
// and one in lower. The length matters below: the row called "37 characters" gets there by adding
// a single "0" to kPipeA.
constexpr char kPipeA[] = "0F8E3C1A-7B2D-4E5F-9A6B-1C2D3E4F5A6B";
constexpr char kPipeB[] = "a1b2c3d4-e5f6-4789-8abc-def012345678";

// Keeps retries and reader passes down to milliseconds so that the tests run fast, while the open
// timeout stays at five seconds. Tests that depend on one particular limit take this set and
// override that field before building their gateway.
WorkflowTimings ShortTimings() {
  WorkflowTimings timings;
  timings.gatewayReaderPass = 5ms;
  timings.gatewayOpenTimeout = 5000ms;
  timings.pipeOpenRetryInterval = 20ms;
  timings.gatewaySendRetryInterval = 10ms;
  timings.helperToolReplyTimeout = 200ms;
  timings.helperToolBlessRetryInterval = 10ms;
  return timings;
}

CommunicationBridge::CBPacket Packet(uint32_t type, const std::string& data) {
  CommunicationBridge::CBPacket packet;
  packet.type = type;
  packet.data = data;
  // The length counts one byte more than the text, room for a terminating NUL: "x" gives 2 and an
  // empty string gives 1, so a packet built here never has length 0.
  packet.length = static_cast<uint32_t>(data.size() + 1);
  return packet;
}

// Waits (bounded) until `done` holds.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit right even if the system time is changed while the test
  // waits.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline in every round, so something that became true
  // during the last sleep still counts as success, and a condition that already holds returns
  // without sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class MessageGatewayTest : public WorkflowTest {
 protected:
  // Returns the recorded calls by value, so each comparison works on its own copy. An entry reads
  // as the method name with its arguments in brackets, separated by "|".
  std::vector<std::string> ViewCalls() const { return context_.view.Calls(); }
  bool Logged(quil::Log_Level level, const std::string& text) const { return logger_.Has(level, text); }
  // Initialises `gateway` as the elevated copy (root, started with --pipename=`pipeName`).
  bool InitAsElevatedCopy(MessageGateway& gateway, const std::string& pipeName) {
    // The role comes from the context, not from the gateway object, so both the child flag and the
    // root flag must be set before InitMessageGateway runs. They stay set afterwards for the rest
    // of the test.
    context_.application.childProcess = true;
    context_.SetFlag(WorkflowContext::Flag::kRoot, true);
    QUILUtils::CommandLineParser parser;
    // The string needs a name of its own because argv keeps only a pointer into it; a temporary
    // would be gone before the parser reads the option.
    const std::string option = "--pipename=" + pipeName;
    const char* argv[] = {"Install", option.c_str()};
    // If parsing fails, the gateway is never initialised and the caller sees the same false as for
    // a failed initialisation.
    return parser.parseCommandLineArguments(2, argv) && gateway.InitMessageGateway(parser);
  }
};

// Hands packets straight to processPacket on a gateway that was never initialised, so no pipe or
// second process is involved. Each row states the role, the packet, whether reading should go on,
// and a check of what changed. Only ids 4 and 5 make processPacket return false.
TEST_F(MessageGatewayTest, APacketOfEachIdHasItsAction) {
  WorkflowSharedState peerRecord;
  peerRecord.state = WorkflowState::INSTALL_MLM;
  peerRecord.confirmQuit = 1;
  // The third value is the progress, which is how the row for id 8 finds 42 in the snapshot.
  WorkflowWindowState peerWindow{3, 7, 42};
  // The same payload serves ids 2 and 3, so the two rows differ only in the packet id and show
  // that the id alone picks the direction: onMessageFromView for 2, sendMessageToView for 3.
  const std::string view = BuildViewMessagePayload("installLocation", "{\"path\":\"/opt\"}");
  const struct {
    const char* name;
    bool elevatedCopy;
    CommunicationBridge::CBPacket packet;
    bool keepsReading;
    std::function<void()> check;
  } rows[] = {
      {"1 in the elevated copy stores the pipe names", true,
       Packet(CB_PktID_Init, "<init><installHelperPipeName>" + std::string(kPipeA) +
                                 "</installHelperPipeName><installHelper2PipeName>" + kPipeB +
                                 "</installHelper2PipeName><sessionId>S1</sessionId><isEDTWorkflow>true</isEDTWorkflow>"
                                 "<userGuid>U1</userGuid><countryCode>FR</countryCode><contextGUID>C1</contextGUID>"
                                 "<contextInit>false</contextInit></init>"),
       true,
       [this] {
         // The init values end up in three places: pipe names, session id and the EDT flag in the
         // context's texts, the user guid and country code in the QELTWrapper singleton, and the
         // context GUID in the launch configuration.
         EXPECT_EQ(context_.text(WorkflowContext::Text::kInstallHelperPipeName), kPipeA);
         EXPECT_EQ(context_.text(WorkflowContext::Text::kInstallHelper2PipeName), kPipeB);
         EXPECT_EQ(context_.text(WorkflowContext::Text::kSessionId), "S1");
         EXPECT_EQ(context_.text(WorkflowContext::Text::kEdtWorkflow), "true");
         EXPECT_EQ(QELTWrapper::getInstance()->userGuid.get(), "U1");
         EXPECT_EQ(QELTWrapper::getInstance()->countryCode.get(), "FR");
         std::string generated;
         // This call makes a GUID when none is stored, so getting "C1" back proves that the
         // packet's value was kept.
         EXPECT_EQ(context_.application.launchConfig.getOrCreateContextGuid(generated), "C1");
         EXPECT_TRUE(context_.text(WorkflowContext::Text::kUserGuid).empty()) << "the context's own is not set";
       }},
      {"1 in the interactive process changes nothing", false,
       Packet(CB_PktID_Init, "<init><sessionId>S1</sessionId></init>"), true,
       [this] { EXPECT_EQ(context_.text(WorkflowContext::Text::kSessionId), "S0"); }},
      {"2 is dispatched as this process's own page message", true, Packet(CB_PktID_MessageFromView, view), true,
       [this] {
         EXPECT_EQ(ViewCalls(), (std::vector<std::string>{"onMessageFromView(installLocation|{\"path\":\"/opt\"})"}));
       }},
      {"3 with the same XML goes to the page", true, Packet(CB_PktID_MessageToView, view), true,
       [this] {
         EXPECT_EQ(ViewCalls(), (std::vector<std::string>{"sendMessageToView(installLocation|{\"path\":\"/opt\"})"}));
       }},
      {"3 that is not XML gives an empty message", true, Packet(CB_PktID_MessageToView, "<msg>"), true,
       [this] { EXPECT_EQ(ViewCalls(), (std::vector<std::string>{"sendMessageToView(|)"})); }},
      {"4 ends the channel", true, Packet(CB_PktID_Error, "Pipe is closed on other end or is invalid"), false,
       [this] { EXPECT_TRUE(Logged(quil::QUIL_LOG_INFO, "Error CB_PktID_Terminate")); }},
      {"5 ends the channel", true, Packet(CB_PktID_Terminate, "InvalidParent"), false, [] {}},
      {"6 becomes the record", true, Packet(CB_PktID_WorkflowState, SharedStatePayload(peerRecord)), true,
       [this] { EXPECT_EQ(record().state.load(), WorkflowState::INSTALL_MLM); }},
      {"8 becomes the window record", true, Packet(CB_PktID_WindowState, WindowStatePayload(peerWindow)), true,
       [this] { EXPECT_EQ(workflow_->windowState().snapshot().progress, 42); }},
      {"9 replaces the version", true, Packet(CB_PktID_AppVersion, "6.1.0.12"), true,
       [this] { EXPECT_EQ(context_.text(WorkflowContext::Text::kDesktopAppVersion), "6.1.0.12"); }},
      {"9 empty stores an empty version", true, Packet(CB_PktID_AppVersion, ""), true,
       [this] { EXPECT_EQ(context_.text(WorkflowContext::Text::kDesktopAppVersion), ""); }},
      {"0 is unhandled", true, Packet(0, "x"), true,
       [this] { EXPECT_TRUE(Logged(quil::QUIL_LOG_INFO, "Unhandled IPC message: 0")); }},
      {"12 is unhandled", true, Packet(12, "x"), true,
       [this] { EXPECT_TRUE(Logged(quil::QUIL_LOG_INFO, "Unhandled IPC message: 12")); }},
  };
  // All rows share one fixture, so whatever an earlier row could have left behind and a later one
  // looks at is set again here.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    context_.view.Clear();
    context_.application.childProcess = row.elevatedCopy;
    // The first row stores "S1" as the session id. Without this reset the second row, which
    // expects an untouched "S0" in the interactive process, would fail for the wrong reason.
    context_.setText(WorkflowContext::Text::kSessionId, "S0");
    // A version that is not empty lets the row with the empty packet show that an empty payload
    // replaces the stored version instead of being skipped.
    context_.setText(WorkflowContext::Text::kDesktopAppVersion, "5.0");
    MessageGateway gateway(context_, ShortTimings());
    EXPECT_EQ(gateway.processPacket(row.packet), row.keepsReading);
    // Handling a packet must not by itself mark the channel as up; this gateway never opened one.
    EXPECT_FALSE(gateway.channelUp());
    row.check();
  }
}

// Covers two kinds of bad input with one set of expectations: readable XML with an unacceptable
// pipe name, and XML cut off before its closing tags. In both cases the stored pipe name, session
// id and context GUID survive, but the analytics user guid does not.
TEST_F(MessageGatewayTest, BadPipeNamesAndUnreadableInitDataKeepTheStoredValues) {
  const struct {
    const char* name;
    std::string xml;
  } rows[] = {
      {"a name that climbs", "<init><installHelperPipeName>../x</installHelperPipeName></init>"},
      {"a name with a folder", "<init><installHelperPipeName>a/b</installHelperPipeName></init>"},
      {"37 characters", "<init><installHelperPipeName>" + std::string(kPipeA) + "0</installHelperPipeName></init>"},
      {"not XML", "<init><installHelperPipeName>" + std::string(kPipeA)},
  };
  context_.application.childProcess = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Stores a valid name that differs from the one in the packets, so that a rejected name can be
    // told from one that was accepted.
    context_.setText(WorkflowContext::Text::kInstallHelperPipeName, kPipeB);
    context_.setText(WorkflowContext::Text::kSessionId, "S0");
    // Starts from a value that is not empty because the expected result is an empty one:
    // parseInitData overwrites the analytics guid even when the packet has none or cannot be read.
    QELTWrapper::getInstance()->userGuid = "U0";
    std::string generated;
    // Asking once before the parse makes sure a context GUID exists; the second call below must
    // then return the same one, neither replaced nor generated anew.
    const std::string contextGuid = context_.application.launchConfig.getOrCreateContextGuid(generated);
    // The log is compared by its growth, so warnings from earlier rows do not disturb the count.
    const int warnings = logger_.CountStartingWith(quil::QUIL_LOG_WARN, "Ignored installHelperPipeName");
    MessageGateway gateway(context_, ShortTimings());
    gateway.parseInitData(row.xml);
    EXPECT_EQ(context_.text(WorkflowContext::Text::kInstallHelperPipeName), kPipeB);
    EXPECT_EQ(context_.text(WorkflowContext::Text::kSessionId), "S0");
    EXPECT_EQ(QELTWrapper::getInstance()->userGuid.get(), "") << "passed on as empty";
    EXPECT_EQ(context_.application.launchConfig.getOrCreateContextGuid(generated), contextGuid);
    // The closing tag separates the readable rows from the truncated one. A readable row must add
    // exactly one warning about the name, while the truncated row adds none because no name was
    // read from it.
    const bool xml = row.xml.find("</init>") != std::string::npos;
    EXPECT_EQ(logger_.CountStartingWith(quil::QUIL_LOG_WARN, "Ignored installHelperPipeName"),
              warnings + (xml ? 1 : 0));
  }
}

// Only the exact text "true" sets the remember flag: "TRUE" and a missing element both give false.
// The user name and password change only if the XML can be read.
TEST_F(MessageGatewayTest, TheProxyPacketStoresTheCredentialsAndTheRememberFlag) {
  const struct {
    const char* name;
    std::string xml;
    std::string user;
    std::string password;
    bool remember;
  } rows[] = {
      {"remember true", BuildProxyDataPayload("ann", "p&ss<w>rd", true), "ann", "p&ss<w>rd", true},
      {"remember false", BuildProxyDataPayload("ann", "pw", false), "ann", "pw", false},
      {"remember TRUE", "<proxydata><username>ann</username><password>pw</password><remember>TRUE</remember></proxydata>",
       "ann", "pw", false},
      {"remember missing", "<proxydata><username>ann</username><password>pw</password></proxydata>", "ann", "pw",
       false},
      {"not XML keeps what is stored", "<proxydata><username>eve", "old user", "old password", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    context_.view.Clear();
    context_.setProxyCredentials("old user", "old password");
    // The flag starts as true so that the rows expecting false show it being cleared. This
    // includes the unreadable packet, which keeps the old credentials but still drops the flag.
    context_.SetFlag(WorkflowContext::Flag::kRememberProxy, true);
    MessageGateway gateway(context_, ShortTimings());
    // Even a proxy packet that cannot be read returns true, so one bad payload does not end the
    // channel.
    EXPECT_TRUE(gateway.processPacket(Packet(CB_PktID_ProxyData, row.xml)));
    EXPECT_EQ(context_.application.proxyUserName, row.user);
    EXPECT_EQ(context_.application.proxyPassword, row.password);
    EXPECT_EQ(context_.flag(WorkflowContext::Flag::kRememberProxy), row.remember);
    // The view and the analytics are told the credentials in every row. After an unreadable packet
    // they receive the old pair again, because the values passed on are the ones then stored.
    EXPECT_EQ(ViewCalls(), (std::vector<std::string>{"setProxyCredentials(" + row.user + "|" + row.password + ")"}));
    ASSERT_FALSE(analytics_.Calls("ravix").proxyCredentials.empty());
    // Calls pile up over the rows, so only the last entry belongs to this one.
    EXPECT_EQ(analytics_.Calls("ravix").proxyCredentials.back(), std::make_pair(row.user, row.password));
  }
}

// Records the packets the gateway sends instead of writing them.
class RecordingGateway : public MessageGateway {
 public:
  using MessageGateway::MessageGateway;
  // The call is virtual, so sendInitData in the base class lands here and needs no open channel.
  // Returning 0 is what a successful send over real pipes returns as well.
  int sendPacket(PeerPacketId id, const std::string& payload) override {
    sent.push_back({id, payload});
    return 0;
  }
  // Kept in sending order, each id with its full payload.
  std::vector<std::pair<PeerPacketId, std::string>> sent;
};

// Fills every source the init packet draws on, then compares the payload with the golden file as
// one string. A changed element order, added whitespace or a new field therefore fails here until
// the golden file is changed along with it.
TEST_F(MessageGatewayTest, TheInitPacketCarriesTheRunsValuesAsInTheGoldenFile) {
  context_.tempExtractionPath = "/tmp/Lumera/extract";
  context_.setText(WorkflowContext::Text::kInstallHelperPipeName, kPipeA);
  context_.setText(WorkflowContext::Text::kInstallHelper2PipeName, kPipeB);
  context_.setText(WorkflowContext::Text::kSessionId, "session-7");
  context_.setText(WorkflowContext::Text::kEdtWorkflow, "false");
  context_.setText(WorkflowContext::Text::kUserGuid, "F00D@Morva.id");
  context_.setText(WorkflowContext::Text::kUserServiceLevel, "free");
  // The ampersand is deliberate: raw it would break the XML, so the payload has to carry it in
  // escaped form.
  context_.setText(WorkflowContext::Text::kUserServiceCode, "code & more");
  context_.setText(WorkflowContext::Text::kCountryCode, "DE");
  context_.application.launchConfig.setContextGuid("7C4A9E2B-1D3F-4A5B-8C6D-9E0F1A2B3C4D", "false");

  RecordingGateway interactive(context_, ShortTimings());
  interactive.sendInitData();
  // Stops the test here if nothing was sent, since the lines below index the first element.
  ASSERT_EQ(interactive.sent.size(), 1u);
  EXPECT_EQ(interactive.sent[0].first, CB_PktID_Init);
  EXPECT_EQ(interactive.sent[0].second, testsupport::ReadFile(WORKFLOW_TEST_DATA_DIR "/gateway_init_packet.xml"));

  // The same context now plays the other role. With childProcess set, sendInitData must return
  // without sending, because init data flows only from the interactive process to the elevated
  // one.
  context_.application.childProcess = true;
  RecordingGateway elevated(context_, ShortTimings());
  elevated.sendInitData();
  EXPECT_TRUE(elevated.sent.empty()) << "the elevated copy sends no init packet";
}

// One value XML cannot carry (a sign-in value from a service, page data) goes empty on its own, logged; the packet
// keeps every other value, and the elevated copy reads them.
TEST_F(MessageGatewayTest, AValueXmlCannotCarryGoesEmptyAndTheRestOfThePacketArrives) {
  // Each row sends a country code from the interactive role and reads the payload back in the
  // elevated role. The second string is what has to arrive: empty when the value was refused,
  // otherwise identical to what was set, with markup characters and line breaks intact.
  const struct {
    const char* name;
    std::string countryCode;
    std::string sentCountryCode;
    bool refused;
  } rows[] = {
      {"a control character", std::string("D\x01E"), "", true},
      {"a NUL inside", std::string("D\0E", 3), "", true},
      {"bytes that are not UTF-8", "D\xE9", "", true},
      {"markup characters are escaped and arrive", "<D&E>\"'", "<D&E>\"'", false},
      {"a line break and a tab arrive", "D\nE\tF", "D\nE\tF", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row ended in the elevated role, in which sendInitData sends nothing, so the
    // interactive role has to be restored first.
    context_.application.childProcess = false;
    context_.setText(WorkflowContext::Text::kInstallHelperPipeName, kPipeA);
    context_.setText(WorkflowContext::Text::kInstallHelper2PipeName, kPipeB);
    context_.setText(WorkflowContext::Text::kSessionId, "session-7");
    context_.setText(WorkflowContext::Text::kCountryCode, row.countryCode);
    const int warnings = logger_.CountStartingWith(quil::QUIL_LOG_WARN, "The value of countryCode ");
    RecordingGateway interactive(context_, ShortTimings());
    interactive.sendInitData();
    ASSERT_EQ(interactive.sent.size(), 1u);
    const std::string payload = interactive.sent[0].second;
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(logger_.CountStartingWith(quil::QUIL_LOG_WARN,
                                        "The value of countryCode holds text XML cannot carry; it is sent empty."),
              warnings + (row.refused ? 1 : 0));

    // From here the context stands for the receiving process. The texts are blanked so that the
    // values found after the parse can only have come from the payload.
    context_.application.childProcess = true;
    context_.setText(WorkflowContext::Text::kInstallHelperPipeName, "");
    context_.setText(WorkflowContext::Text::kInstallHelper2PipeName, "");
    context_.setText(WorkflowContext::Text::kSessionId, "");
    // A marker other than the empty string shows that a refused value is really written as empty
    // on the receiving side, not merely left alone.
    QELTWrapper::getInstance()->countryCode = "unset";
    MessageGateway elevated(context_, ShortTimings());
    elevated.parseInitData(payload);
    EXPECT_EQ(context_.text(WorkflowContext::Text::kInstallHelperPipeName), kPipeA);
    EXPECT_EQ(context_.text(WorkflowContext::Text::kInstallHelper2PipeName), kPipeB);
    EXPECT_EQ(context_.text(WorkflowContext::Text::kSessionId), "session-7");
    EXPECT_EQ(QELTWrapper::getInstance()->countryCode.get(), row.sentCountryCode);
  }
  context_.application.childProcess = false;

  // A page message whose data XML cannot carry still goes, with its name.
  std::vector<std::string> refused;
  // The last argument collects the names of the parts that were emptied. Here the control
  // character inside the phone number empties the whole "data" part, while the message name is
  // kept, so the page gets "sendSMS|" with nothing after the bar.
  const std::string view = BuildViewMessagePayload("sendSMS", std::string("{\"phoneNumber\":\"1\x02\"}"), &refused);
  EXPECT_EQ(refused, std::vector<std::string>{"data"});
  context_.view.Clear();
  MessageGateway receiver(context_, ShortTimings());
  EXPECT_TRUE(receiver.processPacket(Packet(CB_PktID_MessageToView, view)));
  EXPECT_EQ(ViewCalls(), (std::vector<std::string>{"sendMessageToView(sendSMS|)"}));
}

// The elevated end (root) and the interactive end (a forked child under the console user's uid) over real pipes.
TEST_F(MessageGatewayTest, PacketsCrossBetweenTheTwoProcessesInOrderUntilThePeerEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the elevated end makes the console user's pipes";
  // The system calls take plain numbers, so no account with this uid has to exist. The same number
  // serves as the group id.
  constexpr uid_t kUserUid = 4321;
  sandbox_.consoleUser().Set(platform::ConsoleUser{"tester", kUserUid, kUserUid, sandbox_.home()});
  // Opens each directory from the sandbox root up to the sandbox folder, so that the child can
  // still reach the pipes after giving up root. The loop ends once the path is shorter than the
  // folder: with folder /a/b and root /a/b/c it changes /a/b/c and /a/b and stops at /a.
  for (fs::path level = sandbox_.root(); level.string().size() >= sandbox_.folder().size(); level = level.parent_path()) {
    chmod(level.c_str(), 0755);
  }
  fs::create_directories(sandbox_.Path("/tmp"));
  // Same mode as a real /tmp: any user may create entries, and the sticky bit keeps ordinary users
  // from removing each other's.
  fs::permissions(sandbox_.Path("/tmp"), fs::perms::all | fs::perms::sticky_bit);
  std::string pipeName;
  StringUtils::GUIDString(pipeName);

  // The interactive end: its burst, then what it receives, then it ends (its pipes close with it).
  const std::vector<CommunicationBridge::CBPacket> burst = {
      Packet(CB_PktID_MessageFromView, BuildViewMessagePayload("m1", "{}")),
      Packet(CB_PktID_MessageToView, BuildViewMessagePayload("m2", "{}")),
      Packet(0, "zero"),
      Packet(CB_PktID_AppVersion, "6.1.0"),
      Packet(12, "twelve"),
      Packet(CB_PktID_MessageToView, BuildViewMessagePayload("m3", "{}")),
      Packet(CB_PktID_MessageToView, BuildViewMessagePayload("m4", "{}")),
  };
  // The child is forked before the elevated gateway is built, so it does not inherit a half-copied
  // gateway or its reader.
  testsupport::ForkedChild interactive([&](int report) {
    // The order is fixed: supplementary groups first, then the group ids, the user ids last. Once
    // the uid is no longer root, the process may not change its groups any more.
    if (setgroups(0, nullptr) != 0 || setresgid(kUserUid, kUserUid, kUserUid) != 0 ||
        setresuid(kUserUid, kUserUid, kUserUid) != 0) {
      // Uses _exit so that the child does not run the exit handlers and test teardown it inherited
      // from the parent. The codes 90 and 91 tell a failed change of user from a failed bridge,
      // and reach the parent through the wait status.
      _exit(90);
    }
    CommBridgeImpl bridge;
    CommBridgeImpl::Timings timings;
    timings.openRetryInterval = 20ms;
    bridge.setTimings(timings);
    bridge.setFifoOwner(CommBridgeImpl::FifoOwner::kConsoleUser);
    if (bridge.initCommBridge(CommunicationBridge::CB_PipeContext_ReadIn1, pipeName, true, 10000, nullptr, nullptr) !=
        0) {
      _exit(91);
    }
    for (const auto& packet : burst) bridge.CBWritePacket(packet);
    CommunicationBridge::CBPacket received;
    // Polls with a bound: 10000 tries with a 1 ms sleep after each miss is at least ten seconds,
    // after which the child ends without a report instead of hanging.
    for (int i = 0; i < 10000; ++i) {
      if (bridge.CBReadPacket(received) == 0) {
        // Reports 'R' only for the packet type the parent sends, so a stray packet of another type
        // shows up as 'X'.
        testsupport::ForkedChild::Report(report, received.type == CB_PktID_MessageToView ? 'R' : 'X');
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    _exit(0);
  });

  // A long pass: the reader pauses only when it found nothing, so the burst is read on without a pause per packet
  // (seven passes would outlast the wait below).
  WorkflowTimings timings = ShortTimings();
  timings.gatewayReaderPass = 2000ms;
  MessageGateway elevated(context_, timings);
  ASSERT_TRUE(InitAsElevatedCopy(elevated, pipeName));
  EXPECT_TRUE(Logged(quil::QUIL_LOG_TRACE, "Validating parent process"));

  const std::vector<std::string> inOrder = {"onMessageFromView(m1|{})", "sendMessageToView(m2|{})",
                                             "sendMessageToView(m3|{})", "sendMessageToView(m4|{})"};
  // Only four of the seven packets reach the view, and "m4" is the last of the burst. Once its
  // call is visible, the version packet and the two unhandled ids before it have been processed
  // too, so the checks below need no waiting of their own.
  ASSERT_TRUE(Eventually([&] { return ViewCalls().size() >= inOrder.size(); }));
  EXPECT_TRUE(elevated.channelUp());
  EXPECT_EQ(ViewCalls(), inOrder);
  EXPECT_EQ(context_.text(WorkflowContext::Text::kDesktopAppVersion), "6.1.0");
  EXPECT_TRUE(Logged(quil::QUIL_LOG_INFO, "Unhandled IPC message: 0"));
  EXPECT_TRUE(Logged(quil::QUIL_LOG_INFO, "Unhandled IPC message: 12"));

  // Root's answer reaches the user's end; then the user's end goes, and the channel with it.
  EXPECT_EQ(elevated.sendPacket(CB_PktID_MessageToView, BuildViewMessagePayload("fromRoot", "{}")), 0);
  // Waits for the child's report before looking at the channel; the child exits right after it,
  // and that exit closes its pipe ends.
  EXPECT_EQ(interactive.Next(), 'R');
  // The elevated side learns of the child's exit only when its reader next meets the closed pipe,
  // so the state is polled instead of checked once.
  EXPECT_TRUE(Eventually([&] { return !elevated.channelUp(); }));
  EXPECT_TRUE(Logged(quil::QUIL_LOG_INFO, "Error CB_PktID_Terminate"));
  EXPECT_TRUE(elevated.waitForTermination());
  // A send after the channel has ended gives its own error code at once, which callers can tell
  // from the 0 of a delivered packet.
  EXPECT_EQ(elevated.sendPacket(CB_PktID_WorkflowState, "after"), kPeerChannelDown);
  const int status = interactive.Wait();
  // Exit code 0 also confirms that the child got through both the change of user and the opening
  // of the bridge.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The elevated copy serves the user it was started for (the elevation tool's caller, which the helper names): it
// opens that user's FIFOs even while another user's session is active on the seat, and FIFOs that user made (a
// squatter at the channel's names) end its channel before a packet crosses, so its run ends at initialisation.
TEST_F(MessageGatewayTest, TheElevatedCopyOpensOnlyTheFifosOfTheUserItWasStartedFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the elevated end meets FIFOs of two users";
  constexpr uid_t kAuthorised = 1;  // daemon: the user the copy was started for
  constexpr uid_t kSeatUser = 65534;  // nobody: whose session is active on the seat meanwhile
  for (fs::path level = sandbox_.root(); level.string().size() >= sandbox_.folder().size(); level = level.parent_path()) {
    chmod(level.c_str(), 0755);
  }
  fs::create_directories(sandbox_.Path("/tmp"));
  fs::permissions(sandbox_.Path("/tmp"), fs::perms::all | fs::perms::sticky_bit);
  // Replacing the service affects the whole process, as do the seat user and the environment
  // variable below, so all three are put back at the end of the test.
  platform::SetConsoleUserServiceForTesting(nullptr);  // the Linux rule, not the sandbox's user
  platform::SetActiveSeatUserForTesting(kSeatUser);
  // pkexec puts the uid of its caller in this variable, so setting it makes the test look like a
  // copy started by the daemon user while nobody holds the seat.
  setenv("PKEXEC_UID", std::to_string(kAuthorised).c_str(), 1);
  const struct {
    const char* name;
    // The only thing that differs between the two rows is who owns the FIFOs; names, mode and the
    // rest of the setup are the same.
    uid_t owner;  // whose process makes the FIFOs first
    bool opened;
  } rows[] = {
      {"the FIFOs of the user it was started for", kAuthorised, true},
      {"FIFOs the seat's user made at its names", kSeatUser, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string pipeName;
    StringUtils::GUIDString(pipeName);
    const std::string base = sandbox_.Path("/tmp/") + pipeName;
    // The interactive end as `owner`: its FIFOs first, then (the authorised user's) the channel.
    testsupport::ForkedChild interactive([&](int report) {
      // The identity is changed before mkfifo because a new FIFO belongs to the uid that creates
      // it. The names are the pipe name followed by "_IN" and "_OUT".
      if (setgroups(0, nullptr) != 0 || setresgid(row.owner, row.owner, row.owner) != 0 ||
          setresuid(row.owner, row.owner, row.owner) != 0 || mkfifo((base + "_IN").c_str(), 0600) != 0 ||
          mkfifo((base + "_OUT").c_str(), 0600) != 0) {
        _exit(90);
      }
      // Sent only once both FIFOs exist. The parent waits for this letter before it starts the
      // elevated gateway, which therefore always meets FIFOs made by this owner.
      testsupport::ForkedChild::Report(report, 'F');
      CommBridgeImpl bridge;
      CommBridgeImpl::Timings timings;
      timings.openRetryInterval = 20ms;
      bridge.setTimings(timings);
      bridge.setFifoOwner(CommBridgeImpl::FifoOwner::kConsoleUser);
      const bool opened =
          bridge.initCommBridge(CommunicationBridge::CB_PipeContext_ReadIn1, pipeName, true, 60000, nullptr, nullptr) == 0;
      testsupport::ForkedChild::Report(report, opened ? 'U' : 'X');
      // Stays alive with its pipe ends open; if the child returned here, the channel would end and
      // the parent could miss the moment at which it was up.
      pause();
    });
    ASSERT_EQ(interactive.Next(), 'F');

    // Both ends wait for their peer with a bound no loaded machine reaches (the waits end once the peer is there).
    WorkflowTimings timings = ShortTimings();
    timings.gatewayOpenTimeout = 60000ms;
    MessageGateway elevated(context_, timings);
    // Initialisation succeeds in both rows, because the FIFOs are judged later by the reader. A
    // refused owner shows up only through the ended reader, the channel that never came up and the
    // logged error.
    ASSERT_TRUE(InitAsElevatedCopy(elevated, pipeName));
    if (row.opened) {
      EXPECT_TRUE(Eventually([&] { return elevated.channelUp(); }));
      EXPECT_EQ(interactive.Next(), 'U');
    } else {
      EXPECT_TRUE(elevated.waitForTermination()) << "the reader ends: nothing keeps the run";
      EXPECT_FALSE(elevated.channelUp());
      EXPECT_TRUE(Logged(quil::QUIL_LOG_ERROR, "Error initializing IPC"));
    }
    // The child is waiting in pause and would not end by itself, so it is killed before the next
    // row forks another.
    interactive.Kill();
  }
  unsetenv("PKEXEC_UID");
  platform::ResetActiveSeatUserForTesting();
  platform::SetConsoleUserServiceForTesting(&sandbox_.consoleUser());
}

// Runs InitMessageGateway once for each combination of root, child and updater, with a fake in
// place of the elevation prompt. Every row checks the result, the log line, both kinds of
// analytics events, and how often the helper was started and a privileged run requested.
TEST_F(MessageGatewayTest, EachRoleStartsWhatItNeedsAndReportsItsEvents) {
  using Events = std::vector<std::string>;
  const struct {
    const char* name;
    bool root;
    bool child;
    bool updater;
    // What the fake prompt answers. A cancelled prompt leaves the privileged runs at 0. A granted
    // one gives 1, but as no copy ever connects, initialisation still fails and reports the same
    // "no" events.
    int helperStatus;
    bool initialized;
    Events serviceEvents;
    Params collection;  // the last collection event's type, subtype and value
    size_t helperStarts;
    size_t privilegedRuns;
    std::string logged;
    // This field and the next have defaults, so only the row for the combined welcome spells them
    // out; there "nujm1" changes the reported workflow from "Boot Strap" to "Elevation+SSO+PII".
    const char* testOption = "";              // the --test option's value
    const char* workflowName = "Boot Strap";  // the collection events' workflow
  } rows[] = {
      {"not root and a child is refused", false, true, false, platform::kElevationGranted, false,
       {"brix-init-failure"},
       {{"event.type", "error"}, {"event.subtype", "binary"}, {"event.error_desc", "not-admin-and-child"}},
       0, 0, "Not admin and child process. Error case."},
      {"root and not a child needs no channel", true, false, false, platform::kElevationGranted, true,
       {"brix-security-prompt-skipped"},
       {{"event.type", "check"}, {"event.subtype", "elevated-security"}, {"event.value", "skipped"}}, 1, 0,
       "Admin and not child process. No need for IPC"},
      {"the updater as root asks for nothing", true, false, true, platform::kElevationGranted, true,
       {"brix-security-prompt-skipped"},
       {{"event.type", "check"}, {"event.subtype", "elevated-security"}, {"event.value", "skipped"}}, 0, 0,
       "Admin and not child process. No need for IPC"},
      {"the interactive process whose prompt is dismissed", false, false, false, platform::kElevationCancelled, false,
       {"brix-security-prompt", "brix-security-prompt-no"},
       {{"event.type", "input"}, {"event.subtype", "credentials"}, {"event.value", "no"}}, 1, 0,
       "User cancelled on the elevation prompt."},
      {"the interactive process whose copy the elevation tool started never connects", false, false, false,
       platform::kElevationGranted, false, {"brix-security-prompt", "brix-security-prompt-no"},
       {{"event.type", "input"}, {"event.subtype", "credentials"}, {"event.value", "no"}}, 1, 1,
       "User cancelled on the elevation prompt."},
      {"the interactive process under the combined welcome names its workflow", false, false, false,
       platform::kElevationGranted, false, {"brix-security-prompt", "brix-security-prompt-no"},
       {{"event.type", "input"}, {"event.subtype", "credentials"}, {"event.value", "no"}}, 1, 1,
       "User cancelled on the elevation prompt.", "nujm1", "Elevation+SSO+PII"},
  };
  WorkflowTimings timings = ShortTimings();
  // The rows with a granted prompt wait for a copy that never comes, so this timeout is what they
  // cost; 100 ms keeps that short.
  timings.gatewayOpenTimeout = 100ms;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    analytics_.Clear();
    // A new fake for each row starts its counts of helper starts and privileged runs from zero.
    platform::FakeElevation elevation;
    elevation.helperStatus = row.helperStatus;
    context_.application.childProcess = row.child;
    context_.SetFlag(WorkflowContext::Flag::kRoot, row.root);
    context_.SetFlag(WorkflowContext::Flag::kUpdater, row.updater);
    context_.application.options["test"] = row.testOption;
    // Declared before the gateway, which holds a pointer to it. Locals are destroyed in reverse
    // order, so the gateway goes first and the pointer stays valid for its whole life.
    HelperToolCommunicator helperTool(timings);
    helperTool.helperProgram().setFileForTesting("/bundle/Contents/Resources/com.morva.mlm.installer.v2");
    QUILUtils::CommandLineParser parser;
    MessageGateway gateway(context_, timings, &helperTool);
    // A send before initialisation must return the error code instead of blocking or touching a
    // pipe that does not exist yet.
    EXPECT_EQ(gateway.sendPacket(CB_PktID_WorkflowState, "before"), kPeerChannelDown);

    EXPECT_EQ(gateway.InitMessageGateway(parser), row.initialized);
    // The level follows the outcome: a role that needs no channel is logged as information, a
    // refusal or a dismissed prompt as an error.
    EXPECT_TRUE(Logged(row.initialized ? quil::QUIL_LOG_INFO : quil::QUIL_LOG_ERROR, row.logged));
    EXPECT_EQ(ServiceEvents(), row.serviceEvents);
    const auto collection = analytics_.Events("ravix");
    ASSERT_FALSE(collection.empty());
    // Reduces the last event to these four properties, so that other properties it carries do not
    // have to be listed in each row.
    EXPECT_EQ(Only(collection.back(), {"event.type", "event.subtype", "event.value", "event.error_desc"}),
              row.collection);
    EXPECT_EQ(collection.back().Property("event.subcategory"), row.workflowName);
    EXPECT_EQ(elevation.HelperStarts().size(), row.helperStarts);
    EXPECT_EQ(elevation.PrivilegedRuns().size(), row.privilegedRuns);
    // Root without a parent process counts as initialised although it has no channel. Sends are
    // still refused, and no file under the sandbox may carry the pipe name. An empty pipe name
    // would fail here as well, since find gives 0 for an empty string.
    if (row.root && !row.child) {
      EXPECT_EQ(gateway.sendPacket(CB_PktID_WorkflowState, "dropped"), kPeerChannelDown);
      for (const auto& entry : fs::recursive_directory_iterator(sandbox_.root())) {
        EXPECT_EQ(entry.path().filename().string().find(gateway.pipeName()), std::string::npos)
            << "no pipe is made: " << entry.path();
      }
    }
    // With no reader running, waitForTermination has to return true straight away; a caller that
    // waits on it after a refused or channel-less start would otherwise hang.
    if (!row.initialized || (row.root && !row.child)) {
      EXPECT_TRUE(gateway.waitForTermination()) << "no reader";
    }
  }
}

}  // namespace
}  // namespace workflow_test
