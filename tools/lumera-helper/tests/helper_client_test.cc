// The helper tool's client: the status of each kind of answer, the action XML of each shape, waiting for a process
// without limit, one request at a time, the blessing's tries, the authorisation's answers and the re-bless through
// the installed installer.
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/xml_parser.h"
#include "platform/elevation.h"
#include "platform/fakes/elevation_fake.h"
#include "platform/fakes/uname_fake.h"
#include "tools/lumera-helper/tests/helper_test_support.h"

namespace helper_test {
namespace {

namespace fs = std::filesystem;

class HelperClientTest : public HelperTest {};

// The header carries the length of the text: Frame("<output>") announces 8 bytes and then sends
// them.
std::string Frame(const std::string& text) { return ScriptedHelper::Header(text.size()) + text; }

// Separates failures of the connection from answers that arrive but do not report success. In the
// first group the client makes up a reply with "Fail" itself, so callers can parse a result either
// way.
TEST_F(HelperClientTest, EachKindOfAnswerHasItsStatusAndReply) {
  // Built without waiting for the process, so the reply limit applies. One action serves all rows,
  // since only the answer varies.
  const std::string action = BuildCreateProcessAction("/opt/x", {}, false, {}, {});
  const struct {
    const char* name;
    // False leaves the socket without a listener, and the row's null answer is then never called.
    bool listening;
    ScriptedHelper::Answer answer;
    int status;
    std::string reply;  // "" when the reply is well-formed: the answer (or the client's "Fail") plus usedFallback
    std::string resultInReply;
  } rows[] = {
      {"nothing listens", false, nullptr, kHelperRequestNoConnection, "", "Fail"},
      {"closed before a reply", true, [](int, const auto&) {}, kHelperRequestConnectionError, "", "Fail"},
      {"a reply frame of length 0", true, [](int c, const auto&) { ScriptedHelper::WriteRaw(c, ScriptedHelper::Header(0)); },
       kHelperRequestConnectionError, "", "Fail"},
      {"a reply cut short", true,
       [](int c, const auto&) { ScriptedHelper::WriteRaw(c, ScriptedHelper::Header(50) + "<output>"); },
       kHelperRequestConnectionError, "", "Fail"},
      {"no reply in time", true, [](int, const auto&) { std::this_thread::sleep_for(600ms); },
       kHelperRequestTimedOut, "", "Fail"},
      {"Success", true,
       [](int c, const auto&) {
         // The helper's reply is kept and extended: the checks below expect its own result and an
         // added usedFallback element.
         ScriptedHelper::WriteRaw(c, Frame("<output><result>Success</result><retCode>12</retCode></output>"));
       },
       kHelperRequestSucceeded, "", "Success"},
      {"SUCCESS is not the exact word", true,
       [](int c, const auto&) {
         // The comparison is case-sensitive, so this counts as failed, yet the reply still carries
         // the helper's own word.
         ScriptedHelper::WriteRaw(c, Frame("<output><result>SUCCESS</result><retCode>12</retCode></output>"));
       },
       kHelperRequestFailed, "", "SUCCESS"},
      {"Fail", true,
       [](int c, const auto&) {
         // A well-formed refusal has the same status as an unknown result word; only the reply's
         // content tells them apart.
         ScriptedHelper::WriteRaw(c, Frame("<output><result>Fail</result><errCode>4</errCode></output>"));
       },
       kHelperRequestFailed, "", "Fail"},
      {"not XML is handed back unchanged", true, [](int c, const auto&) { ScriptedHelper::WriteRaw(c, Frame("<output>")); },
       kHelperRequestFailed, "<output>", ""},
  };
  WorkflowTimings timings = ShortTimings();
  // Must stay well under the 600 ms that the silent helper sleeps, or that row would see a closed
  // connection and not a timeout.
  timings.helperToolReplyTimeout = 200ms;
  HelperToolCommunicator client(timings);
  // One client goes through all rows, so a failed exchange must not affect the one that follows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop so that each row's helper is gone before the next one listens.
    std::unique_ptr<ScriptedHelper> helper;
    if (row.listening) {
      helper = std::make_unique<ScriptedHelper>(row.answer);
      ASSERT_TRUE(helper->listening());
    }
    std::string reply;
    EXPECT_EQ(client.sendMessageToHelperTool(action, reply, false), row.status);
    // Text that is not XML has no place for usedFallback, so it must come back byte for byte and
    // the parsing below is skipped.
    if (!row.reply.empty()) {
      EXPECT_EQ(reply, row.reply);
      continue;
    }
    QUILUtils::XMLParser document;
    std::string result, usedFallback;
    ASSERT_TRUE(document.initWithXMLString(reply)) << reply;
    EXPECT_TRUE(document.stringValueForXQuery("/output/result", result));
    EXPECT_EQ(result, row.resultInReply);
    EXPECT_TRUE(document.stringValueForXQuery("/output/usedFallback", usedFallback));
    EXPECT_EQ(usedFallback, "false");
    if (helper) {
      // Exactly one request, identical to the action: the client neither retries after a failure
      // nor rewrites what it sends.
      EXPECT_EQ(helper->requests(), std::vector<std::string>{action});
    }
  }
}

// Fixes the exact text sent to the helper. An empty argument list still gives an empty cmdArgs
// element, whereas dependencies is left out when there are neither files nor folders.
TEST_F(HelperClientTest, TheActionOfEachShape) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool wait;
    // Each pair is a source and a destination. Files become file elements and folders become
    // folder elements, both inside the same dependencies element.
    HelperPathPairs files;
    HelperPathPairs folders;
    std::string xml;
  } rows[] = {
      {"no arguments and no dependencies", {}, false, {}, {},
       "<?xml version=\"1.0\"?>\n"
       "<action>\n"
       "  <actionType>createProcess</actionType>\n"
       "  <actionArgs>\n"
       "    <cmdArgs/>\n"
       "    <processPath>/opt/Install.app/Contents/MacOS/Install</processPath>\n"
       "    <waitForFinish>false</waitForFinish>\n"
       "  </actionArgs>\n"
       "</action>\n"},
      {"arguments and a file", {"--pipename=P", "--locale=en_US"}, true, {{"/m/resources/MorvaHARN.so", "resources"}}, {},
       "<?xml version=\"1.0\"?>\n"
       "<action>\n"
       "  <actionType>createProcess</actionType>\n"
       "  <actionArgs>\n"
       "    <cmdArgs>\n"
       "      <cmdArg>--pipename=P</cmdArg>\n"
       "      <cmdArg>--locale=en_US</cmdArg>\n"
       "    </cmdArgs>\n"
       "    <processPath>/opt/Install.app/Contents/MacOS/Install</processPath>\n"
       "    <waitForFinish>true</waitForFinish>\n"
       "    <dependencies>\n"
       "      <file>\n"
       "        <source>/m/resources/MorvaHARN.so</source>\n"
       "        <destination>resources</destination>\n"
       "      </file>\n"
       "    </dependencies>\n"
       "  </actionArgs>\n"
       "</action>\n"},
      {"folders alone still have dependencies", {}, false, {}, {{"/a", "b"}, {"/c", "d"}},
       "<?xml version=\"1.0\"?>\n"
       "<action>\n"
       "  <actionType>createProcess</actionType>\n"
       "  <actionArgs>\n"
       "    <cmdArgs/>\n"
       "    <processPath>/opt/Install.app/Contents/MacOS/Install</processPath>\n"
       "    <waitForFinish>false</waitForFinish>\n"
       "    <dependencies>\n"
       "      <folder>\n"
       "        <source>/a</source>\n"
       "        <destination>b</destination>\n"
       "      </folder>\n"
       "      <folder>\n"
       "        <source>/c</source>\n"
       "        <destination>d</destination>\n"
       "      </folder>\n"
       "    </dependencies>\n"
       "  </actionArgs>\n"
       "</action>\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares the text as a whole, so indentation, element order and the final newline are all
    // part of the expectation.
    EXPECT_EQ(BuildCreateProcessAction("/opt/Install.app/Contents/MacOS/Install", row.args, row.wait, row.files,
                                       row.folders),
              row.xml);
  }
}

// The same slow helper is asked twice: a waiting action outlasts the limit, and one that does not
// wait is given up on.
TEST_F(HelperClientTest, AnActionThatWaitsInAnyLetterCaseWaitsPastTheReplyLimit) {
  // A helper that answers after 400 ms, four times the reply limit: as it would when it waits for the program.
  ScriptedHelper slow([](int c, const auto&) {
    std::this_thread::sleep_for(400ms);
    ScriptedHelper::WriteRaw(c, Frame("<output><result>Success</result><retCode>3</retCode></output>"));
  });
  ASSERT_TRUE(slow.listening());
  WorkflowTimings timings = ShortTimings();
  timings.helperToolReplyTimeout = 100ms;
  HelperToolCommunicator client(timings);

  // The builder writes the flag in lower case, so the upper-case form has to be patched into the
  // finished text.
  std::string action = BuildCreateProcessAction("/opt/Install.app/Contents/MacOS/Install", {}, true, {}, {});
  std::string::size_type at = action.find("<waitForFinish>true");
  ASSERT_NE(at, std::string::npos);
  // 19 is the length of "<waitForFinish>true", 15 for the tag and 4 for the word, so only the word
  // changes and the closing tag stays.
  action.replace(at, 19, "<waitForFinish>TRUE");
  std::string reply;
  EXPECT_EQ(client.sendMessageToHelperTool(action, reply, false), kHelperRequestSucceeded) << reply;
  // The retCode shows that the helper's late answer was really read, and not replaced by a reply
  // of the client's own.
  EXPECT_NE(reply.find("<retCode>3</retCode>"), std::string::npos) << reply;
  EXPECT_TRUE(hook_.Has(30, "sendMessageToHelperToolInternal: waitforfinish is true"));

  // Not waiting for the process: the reply limit holds (a helper that takes longer to answer is given up on).
  EXPECT_EQ(client.launchProcessViaHelperTool("/opt/Install.app/Contents/MacOS/Install", {}, false, reply, {}, {}),
            kHelperRequestTimedOut);
  // With waitForFinish false, the 100 ms limit runs out long before the helper's 400 ms are over.
  EXPECT_TRUE(hook_.Has(50, "sendMessageToHelperToolInternal: Wait Timed Out"));
}

TEST_F(HelperClientTest, RequestsFromTwoThreadsNeverOverlap) {
  // A request counts as in flight from its arrival until just before its reply goes out: a client that waits for
  // the reply before it sends the next request can never make two in flight at once. (The server's own count of
  // open connections lags behind the client, which may already have its reply.)
  std::atomic<int> inFlight{0};
  // Keeps the highest number of requests seen at once, because the current count is back at zero
  // by the time the threads are joined.
  std::atomic<int> mostInFlight{0};
  ScriptedHelper helper([&](int c, const auto&) {
    const int now = ++inFlight;
    int most = mostInFlight.load();
    // Raises the maximum without a lock. A failed exchange reloads most, so the loop ends once now
    // is stored or another thread has stored a value at least as high.
    while (now > most && !mostInFlight.compare_exchange_weak(most, now)) {
    }
    // Holds each request open long enough for a second one to overlap it, if the client allowed
    // that.
    std::this_thread::sleep_for(20ms);
    --inFlight;
    ScriptedHelper::WriteRaw(c, Frame("<output><result>Success</result><retCode>1</retCode></output>"));
  });
  ASSERT_TRUE(helper.listening());
  HelperToolCommunicator client(ShortTimings());
  // Both threads share one client, because the rule tested is that a single client sends its
  // requests one after another.
  auto requests = [&] {
    for (int i = 0; i < 5; ++i) {
      std::string reply;
      EXPECT_EQ(client.launchProcessViaHelperTool("/opt/x", {}, false, reply, {}, {}), kHelperRequestSucceeded);
    }
  };
  std::thread first(requests);
  std::thread second(requests);
  first.join();
  second.join();
  // Two threads with five requests each make ten connections: every request opens its own, and
  // none is dropped or repeated.
  EXPECT_EQ(helper.connections(), 10);
  EXPECT_EQ(mostInFlight.load(), 1);
}

// Covers both ends of the retry loop: it gives up after six requests, and it stops as soon as one
// is answered.
TEST_F(HelperClientTest, BlessingAsksForTheVersionUpToSixTimesApart) {
  const struct {
    const char* name;
    // Compared with a counter that is incremented first, so it starts at 1 and a value of 0 can
    // never match.
    int answerOnConnection;  // 0: never
    bool blessed;
    int connections;
  } rows[] = {
      {"the helper never answers", 0, false, 6},
      {"the helper answers the third request", 3, true, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> seen{0};
    ScriptedHelper helper([&](int c, const std::optional<std::string>& request) {
      EXPECT_EQ(request.value_or(""), kHelperVersionRequest);
      // In the second row the first two requests end without a reply and the third gets the
      // version, so no fourth connection may follow.
      if (++seen == row.answerOnConnection) ScriptedHelper::WriteRaw(c, Frame("5.3.0.48"));
    });
    ASSERT_TRUE(helper.listening());
    HelperToolCommunicator client(ShortTimings());
    EXPECT_EQ(client.blessHelper(HelperToolAuthorization{true, -60008, ""}), row.blessed);
    EXPECT_EQ(helper.connections(), row.connections);
    const auto times = helper.times();
    // Six connections give five gaps to check and three give two. Only a lower bound is tested,
    // since a busy machine can stretch the gaps.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], ShortTimings().helperToolBlessRetryInterval);
  }
  // The captured log spans both rows: the giving-up row accounts for the error line and the
  // answered one for the success line, so both are checked after the loop.
  EXPECT_TRUE(hook_.Has(50, "Inside blessHelper | Error in blessing SMJobBlessHelper"));
  EXPECT_TRUE(hook_.Has(30, "Inside blessHelper | SMJobBlessHelper blessed successfully"));
}

// No helper listens in this test, so every row has to go through the elevation tool, and its
// status must come back unchanged.
TEST_F(HelperClientTest, TheAuthorisationStartsTheBundlesHelperForThisProcess) {
  const struct {
    const char* name;
    int status;
    bool granted;
  } rows[] = {
      {"granted", platform::kElevationGranted, true},
      {"dismissed", platform::kElevationCancelled, false},
      {"refused", platform::kElevationDenied, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::FakeElevation elevation;
    elevation.helperStatus = row.status;
    HelperToolCommunicator client(ShortTimings());
    client.helperProgram().setFileForTesting("/bundle/Contents/Resources/com.morva.mlm.installer.v2");
    HelperToolAuthorization authorization;
    EXPECT_EQ(client.getAuthorizationRef(authorization), row.status);
    EXPECT_EQ(authorization.granted, row.granted);
    // The cause is filled only on failure, with the text that the elevation tool gave.
    EXPECT_EQ(authorization.cause, row.granted ? "" : "the fake's answer");
    // Stops the test on a wrong count, because the next lines read the first element.
    ASSERT_EQ(elevation.HelperStarts().size(), 1u);
    EXPECT_EQ(elevation.HelperStarts()[0].program, "/bundle/Contents/Resources/com.morva.mlm.installer.v2");
    // The helper serves a single process, so it has to be told the pid of the one that asks, here
    // the test itself.
    EXPECT_EQ(elevation.HelperStarts()[0].clientPid, getpid());
  }
}

// Goes through the stages in order: no installed installer, one without a helper, one with a
// helper, and an unsupported kernel. Each step adds to the state left by the one before, so the
// order matters.
TEST_F(HelperClientTest, ReBlessReportsTheStatusOfItsLaunch) {
  const std::string utils = sandbox_.Path("/opt/Utilities/Morva Lumera/Utils");
  HelperToolCommunicator client(ShortTimings());
  // A first install has no installed installer yet: nothing to re-bless with, and no request is made.
  EXPECT_EQ(client.reBlessHelperToolUsingBRIX(), kHelperRequestSucceeded) << "no installed installer";
  EXPECT_TRUE(hook_.Has(30, "Inside reBlessHelperToolUsingBRIX. No installed installer at " + utils +
                                "/Lumera Installer.app/Contents/MacOS/Install: nothing to do"));
  const InstallerBundle installer = MakeInstallerBundle(utils, LAUNCH_RECORDER_PATH, "Lumera Installer.app");
  // The signature is needed for the later step, where the in-process helper is to start this
  // installer.
  ASSERT_TRUE(SignInstallerBundle(installer));
  // The status changes from succeeded to no connection only because the installer now exists,
  // which shows that a request is really attempted.
  EXPECT_EQ(client.reBlessHelperToolUsingBRIX(), kHelperRequestNoConnection) << "no helper serves";

  InProcessHelper helper;
  ASSERT_TRUE(helper.listening());
  EXPECT_EQ(client.reBlessHelperToolUsingBRIX(), kHelperRequestSucceeded);
  // The record is awaited because the program runs apart from the request. It must show a start as
  // root with --mode=blessHelper as the only argument.
  EXPECT_EQ(AwaitRecord(installer.record), "run\nuid=0 euid=0\ncaller=-\nstdin=null\narg=--mode=blessHelper\nend\n");

  // A kernel older than the one the installer needs has no helper to talk to.
  platform::FakeUname oldKernel(platform::UnameInfo{"x86_64", "5.2.21"});
  // The helper from the step before still listens, so this failure comes from the kernel check and
  // not from the connection.
  EXPECT_EQ(client.reBlessHelperToolUsingBRIX(), kHelperRequestFailed);
  EXPECT_TRUE(hook_.Has(30, "Inside isXPCSupported. XPC is not supported on current OS."));
}

}  // namespace
}  // namespace helper_test
