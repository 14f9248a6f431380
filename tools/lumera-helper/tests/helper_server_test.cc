// The helper tool's server as its peers meet it: what createProcess starts and how, the programs and the peers it
// refuses, request frames out of bounds, the end of its client, and its own installation.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/xml_parser.h"
#include "platform/code_signature.h"
#include "platform/elevation.h"
#include "platform/exclusive_create.h"
#include "platform/file_bytes.h"
#include "testsupport/forked_child.h"
#include "testsupport/hostile_user.h"
#include "testsupport/test_signing_authority.h"
#include "tools/lumera-helper/helper_actions.h"
#include "tools/lumera-helper/helper_blessing.h"
#include "tools/lumera-helper/tests/helper_test_support.h"

namespace helper_test {
namespace {

namespace fs = std::filesystem;

class HelperServerTest : public HelperTest {
 protected:
  // Runs `program` with `arguments`, as the hostile user when asked; its exit status (98 when it died).
  static int Run(const std::string& program, const std::vector<std::string>& arguments, bool asHostileUser) {
    std::vector<std::string> strings = {program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      if (asHostileUser) testsupport::BecomeHostileUser();
      execv(argv[0], argv.data());
      _exit(97);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 98;
    return WEXITSTATUS(status);
  }

  // Lets the hostile user reach programs and sockets in the sandbox.
  void OpenSandboxToOthers() {
    for (fs::path level = sandbox_.root(); level.string().size() >= sandbox_.folder().size();
         level = level.parent_path()) {
      chmod(level.c_str(), 0755);
    }
  }

  static bool Sign(const std::string& path, const platform::SigningIdentity& identity) {
    std::string error;
    return platform::SignFile(path, identity, error);
  }

  std::string CreateProcessOf(const std::string& program) {
    return BuildCreateProcessAction(program, {"--exit=0"}, true, {}, {});
  }
};

TEST_F(HelperServerTest, StartsASignedProgramAsRootFromItsDescriptorWithAPlainEnvironment) {
  InProcessHelper helper(/*clientUid=*/4321);
  ASSERT_TRUE(helper.listening());
  const std::string program = PlaceRecorder();
  HelperToolCommunicator client(ShortTimings());

  std::string reply;
  ASSERT_EQ(client.launchProcessViaHelperTool(program, {"--pipename=ABC", "two words", "--exit=7"}, true, reply, {},
                                              {}),
            kHelperRequestSucceeded)
      << reply;
  EXPECT_NE(reply.find("<retCode>7</retCode>"), std::string::npos) << "waited: the exit status\n" << reply;
  EXPECT_NE(reply.find("<usedFallback>false</usedFallback>"), std::string::npos) << reply;
  EXPECT_EQ(Records(program),
            "run\nuid=0 euid=0\ncaller=4321\nstdin=null\narg=--pipename=ABC\narg=two words\narg=--exit=7\nend\n");

  // Not waited for: the process id, and the program runs on by itself.
  fs::remove(program + ".record");
  ASSERT_EQ(client.launchProcessViaHelperTool(program, {}, false, reply, {}, {}), kHelperRequestSucceeded) << reply;
  QUILUtils::XMLParser document;
  std::string pid;
  ASSERT_TRUE(document.initWithXMLString(reply) && document.stringValueForXQuery("/output/retCode", pid)) << reply;
  EXPECT_GT(std::stol(pid), 0);
  for (int i = 0; i < 2000 && Records(program).find("end\n") == std::string::npos; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Records(program), "run\nuid=0 euid=0\ncaller=4321\nstdin=null\nend\n");
}

TEST_F(HelperServerTest, ARootClientNamesNoCallerToTheProgram) {
  InProcessHelper helper(/*clientUid=*/0);
  ASSERT_TRUE(helper.listening());
  const std::string program = PlaceRecorder();
  HelperToolCommunicator client(ShortTimings());
  std::string reply;
  ASSERT_EQ(client.launchProcessViaHelperTool(program, {}, true, reply, {}, {}), kHelperRequestSucceeded) << reply;
  EXPECT_EQ(Records(program), "run\nuid=0 euid=0\ncaller=-\nstdin=null\nend\n");
}

TEST_F(HelperServerTest, ProgramsThatAreNotTheMakersOrNotPlainFilesAreNotStarted) {
  testsupport::TestSigningAuthority stranger(sandbox_.Join("stranger"), "Stranger Root");
  ASSERT_TRUE(stranger.ok());
  const std::string signedProgram = PlaceRecorder("signed");
  const struct {
    const char* name;
    std::function<std::string()> make;  // the program path to ask for
    int errCode;
  } rows[] = {
      {"unsigned",
       [&] {
         const std::string path = sandbox_.Join("unsigned");
         fs::copy_file(LAUNCH_RECORDER_PATH, path);
         return path;
       },
       lumera_helper::kProgramNotSigned},
      {"signed under a root nobody trusts",
       [&] {
         const std::string path = sandbox_.Join("untrusted");
         fs::copy_file(LAUNCH_RECORDER_PATH, path);
         EXPECT_TRUE(Sign(path, stranger.Issue("Morva Systems Incorporated")));
         return path;
       },
       lumera_helper::kProgramNotSigned},
      {"signed by someone else under a trusted root",
       [&] {
         platform::SetCodeSigningTrustAnchorsForTesting(testsupport::ReadFile(testsupport::BuildSigningRootPath()) +
                                                        stranger.rootPem());
         const std::string path = sandbox_.Join("other-signer");
         fs::copy_file(LAUNCH_RECORDER_PATH, path);
         EXPECT_TRUE(Sign(path, stranger.Issue("Other Software Ltd")));
         return path;
       },
       lumera_helper::kProgramNotSigned},
      {"a link to the maker's program",
       [&] {
         const std::string path = sandbox_.Join("link");
         fs::create_symlink(signedProgram, path);
         return path;
       },
       lumera_helper::kProgramUnusable},
      {"a FIFO",
       [&] {
         const std::string path = sandbox_.Join("fifo");
         EXPECT_EQ(mkfifo(path.c_str(), 0755), 0);
         return path;
       },
       lumera_helper::kProgramUnusable},
      {"missing", [&] { return sandbox_.Join("missing"); }, lumera_helper::kProgramUnusable},
      {"not executable",
       [&] {
         const std::string path = PlaceRecorder("not-executable");
         chmod(path.c_str(), 0644);
         return path;
       },
       lumera_helper::kProgramUnusable},
  };
  InProcessHelper helper;
  ASSERT_TRUE(helper.listening());
  HelperToolCommunicator client(ShortTimings());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = row.make();
    std::string reply;
    EXPECT_EQ(client.launchProcessViaHelperTool(path, {}, true, reply, {}, {}), kHelperRequestFailed);
    EXPECT_NE(reply.find("<result>Fail</result>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<errCode>" + std::to_string(row.errCode) + "</errCode>"), std::string::npos) << reply;
    EXPECT_FALSE(fs::exists(path + ".record"));
    EXPECT_FALSE(fs::exists(signedProgram + ".record"));
  }
}

TEST_F(HelperServerTest, PeersThatAreNeitherTheSignedClientNorSignedRootAreDisconnectedUnserved) {
  OpenSandboxToOthers();
  testsupport::TestSigningAuthority stranger(sandbox_.Join("stranger"), "Stranger Root");
  ASSERT_TRUE(stranger.ok());
  platform::SetCodeSigningTrustAnchorsForTesting(testsupport::ReadFile(testsupport::BuildSigningRootPath()) +
                                                 stranger.rootPem());
  const std::string program = PlaceRecorder();
  auto peerCopy = [&](const std::string& name, const platform::SigningIdentity* identity) {
    const std::string path = sandbox_.Join(name);
    fs::copy_file(HELPER_TEST_PEER_PATH, path);
    chmod(path.c_str(), 0755);
    if (identity != nullptr) {
      EXPECT_TRUE(Sign(path, *identity));
    }
    return path;
  };
  const platform::SigningIdentity maker = testsupport::BuildSigningIdentity();
  const platform::SigningIdentity other = stranger.Issue("Other Software Ltd");
  const struct {
    const char* name;
    std::string peer;
    bool asHostileUser;
    bool served;
  } rows[] = {
      {"another user running the maker's program", peerCopy("peer-of-another-user", &maker), true, false},
      {"root running an unsigned program", peerCopy("unsigned-peer", nullptr), false, false},
      {"root running a program signed by someone else", peerCopy("other-peer", &other), false, false},
      {"root running the maker's program", peerCopy("maker-peer", &maker), false, true},
  };
  // The client is some other process of a user: only root and that process may be served.
  testsupport::ForkedChild client([](int) { pause(); });
  InProcessHelper helper(/*clientUid=*/testsupport::kHostileUid, client.pid);
  ASSERT_TRUE(helper.listening());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sandbox_.log().Clear();
    fs::remove(program + ".record");
    const int status = Run(row.peer,
                           {platform::HelperSocketFolder(), kHelperToolServiceName,
                            BuildCreateProcessAction(program, {}, true, {}, {})},
                           row.asHostileUser);
    EXPECT_EQ(status, row.served ? 0 : 1);
    EXPECT_EQ(fs::exists(program + ".record"), row.served);
    const std::vector<std::string> warnings = HelperWarnings();
    if (row.served) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind("Refused a connection from process ", 0), 0u) << warnings[0];
    }
  }
}

TEST_F(HelperServerTest, RequestFramesOutOfBoundsCloseTheConnectionAndServingGoesOn) {
  InProcessHelper helper;
  ASSERT_TRUE(helper.listening());
  const std::string program = PlaceRecorder();
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"length 0", ScriptedHelper::Header(0)},
      {"longer than 1 MiB", ScriptedHelper::Header((1u << 20) + 1) + std::string(64, 'x')},
      {"cut short", ScriptedHelper::Header(100) + std::string(10, 'x')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sandbox_.log().Clear();
    platform::UniqueFd connection = platform::ConnectToRootSocket(platform::HelperSocketFolder(), kHelperToolServiceName);
    ASSERT_TRUE(connection.valid());
    ScriptedHelper::WriteRaw(connection.get(), row.bytes);
    shutdown(connection.get(), SHUT_WR);
    std::string reply;
    EXPECT_EQ(platform::ReadFrame(connection.get(), reply, 5000ms), platform::FrameStatus::kClosed);
    const std::vector<std::string> warnings = HelperWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Closed a connection: ", 0), 0u) << warnings[0];
  }
  HelperToolCommunicator client(ShortTimings());
  std::string reply;
  EXPECT_EQ(client.launchProcessViaHelperTool(program, {}, true, reply, {}, {}), kHelperRequestSucceeded) << reply;
}

TEST_F(HelperServerTest, EndsOnceItsClientHasEnded) {
  testsupport::ForkedChild client([](int) { pause(); });
  const pid_t clientPid = client.pid;
  InProcessHelper helper(/*clientUid=*/0, clientPid);
  ASSERT_TRUE(helper.listening());
  client.Kill();
  ASSERT_TRUE(helper.WaitUntilEnded(10s));
  EXPECT_TRUE(sandbox_.log().Contains(quil::QUIL_LOG_INFO,
                                      "The client process " + std::to_string(clientPid) + " has ended; the helper ends"));
  // Nobody is served any more: a peer finds no socket.
  errno = 0;
  EXPECT_FALSE(platform::ConnectToRootSocket(platform::HelperSocketFolder(), kHelperToolServiceName).valid());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(HelperServerTest, AClientThatIsGoneIsNotServed) {
  testsupport::ForkedChild client([](int) {});
  const pid_t gone = client.pid;
  client.Wait();
  lumera_helper::HelperOptions options;
  options.clientPid = gone;
  options.socketFolder = platform::HelperSocketFolder();
  lumera_helper::HelperServer server(options);
  EXPECT_FALSE(server.Listen());
  EXPECT_FALSE(fs::exists(platform::HelperSocketFolder() + "/" + kHelperToolServiceName));
}

TEST_F(HelperServerTest, InstallsItsOwnVerifiedBytesOnceAndReplacesADifferentCopy) {
  const std::string folder = platform::HelperInstallFolder();
  const std::string installed = folder + "/" + kHelperToolServiceName;
  std::string self;
  ASSERT_TRUE(platform::ReadFileBytes("/proc/self/exe", self));
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string signature = testsupport::ReadFile(std::string(exe) + platform::kDetachedSignatureSuffix);

  std::string reason;
  {
    // Trusting another authority only: nothing is written.
    testsupport::TestSigningAuthority stranger(sandbox_.Join("stranger"), "Stranger Root");
    ASSERT_TRUE(stranger.ok());
    platform::SetCodeSigningTrustAnchorsForTesting(stranger.rootPem());
    EXPECT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kNotSigned);
    EXPECT_FALSE(fs::exists(installed));
    testsupport::ScopedBuildSigningTrust again;
    EXPECT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kInstalled) << reason;
    EXPECT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kAlreadyInstalled) << reason;
    testsupport::WriteFile(installed, "an older helper");
    EXPECT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kInstalled) << reason;
  }
  EXPECT_EQ(testsupport::ReadFile(installed), self);
  EXPECT_EQ(testsupport::ReadFile(installed + platform::kDetachedSignatureSuffix), signature);
  struct stat status {};
  ASSERT_EQ(stat(installed.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(status.st_uid, 0u);
}

}  // namespace
}  // namespace helper_test
