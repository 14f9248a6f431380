// The helper tool's server as its peers meet it: what createProcess starts and how, the bundles and the peers it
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

// Puts a helper server, run on a thread of the test process, through the socket its clients use,
// and checks replies, warnings, records and leftover copies. Most tests place a signed installer
// bundle, start the server, assert that it listens, then send a request through the client class,
// as raw bytes or from a forked peer program. A started program writes what it saw to a record
// file outside its bundle, which shows whether and how it ran. The log, the record and the signing
// trust anchors are shared state, so loops clear the log or remove the record before a row whose
// outcome is read from them.
class HelperServerTest : public HelperTest {
 protected:
  // Runs `program` with `arguments`, as the hostile user when asked; its exit status (98 when it died).
  static int Run(const std::string& program, const std::vector<std::string>& arguments, bool asHostileUser) {
    // The strings must outlive argv, which holds pointers into them, and may not grow once those
    // are taken. Both are built before the fork because the server's thread may hold the
    // allocator's lock at that moment, which would block an allocation in the child.
    std::vector<std::string> strings = {program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // The peer program prints the reply on standard output; this keeps it out of the test's own
      // output.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      if (asHostileUser) testsupport::BecomeHostileUser();
      execv(argv[0], argv.data());
      // Reached only when execv failed. _exit skips the exit handlers and stream buffers the child
      // inherited from the test process.
      _exit(97);
    }
    int status = 0;
    // The test of pid comes first because waitpid with -1 would wait for any child, such as a
    // test's client process. 97 and 98 lie outside the peer program's own 0 to 3.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 98;
    return WEXITSTATUS(status);
  }

  // Lets the hostile user reach programs and sockets in the sandbox.
  void OpenSandboxToOthers() {
    // Reaching a file needs search permission on the folders above it, so the walk opens the
    // sandbox root and its parents up to the sandbox's folder. The bound is by length: with /tmp/a
    // as folder and /tmp/a/root as root, both are opened, and /tmp, being shorter, ends the loop.
    for (fs::path level = sandbox_.root(); level.string().size() >= sandbox_.folder().size();
         level = level.parent_path()) {
      chmod(level.c_str(), 0755);
    }
  }

  static bool Sign(const std::string& path, const platform::SigningIdentity& identity) {
    std::string error;
    return platform::SignFile(path, identity, error);
  }

};

// The lines of a record of the elevated copy's stand-in, for comparison.
std::string CopyRecord(const std::string& caller, const std::string& console, const std::string& library,
                       const std::vector<std::string>& arguments) {
  std::string record = "uid=0 euid=0\ncaller=" + caller + "\nconsole=" + console + "\nlibrary=" + library + "\n";
  for (const std::string& argument : arguments) record += "arg=" + argument + "\n";
  return record + "end\n";
}

// The authorised uid is 1 while the helper runs as root, so a 1 in the record's caller and console
// lines can come only from the helper passing that user on. This process is the client, by
// InProcessHelper's default pid.
TEST_F(HelperServerTest, StartsTheCopyOfTheInstallerAsRootWithItsOwnArgumentsForTheAuthorisedUser) {
  constexpr uid_t kAuthorised = 1;  // daemon: a user with an entry
  InProcessHelper helper(kAuthorised);
  ASSERT_TRUE(helper.listening());
  const InstallerBundle installer = PlaceInstallerBundle();
  HelperToolCommunicator client(ShortTimings());
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> started;  // after the arguments asked for
  } rows[] = {
      {"the elevated copy, told where its media lie", ElevatedCopyArguments(), {"--sourcePath=" + installer.folder}},
      {"the elevated copy with test flags", ElevatedCopyArguments("--test=ziza2,asv"),
       {"--sourcePath=" + installer.folder}},
      {"the re-bless", {"--mode=blessHelper"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(installer.record);
    std::string reply;
    ASSERT_EQ(client.launchProcessViaHelperTool(installer.executable, row.arguments, true, reply, {}, {}),
              kHelperRequestSucceeded)
        << reply;
    EXPECT_NE(reply.find("<retCode>0</retCode>"), std::string::npos) << "waited: the exit status\n" << reply;
    std::vector<std::string> arguments = row.arguments;
    arguments.insert(arguments.end(), row.started.begin(), row.started.end());
    // The added arguments come last: the first row expects the pipe name, then --locale=en_US,
    // then --sourcePath with the bundle's folder. The re-bless gets nothing added.
    EXPECT_EQ(testsupport::ReadFile(installer.record), CopyRecord("1", "1", "absent", arguments));
    EXPECT_TRUE(Copies().empty()) << "the copy goes with its program";
  }

  // Not waited for: the process id, the program runs on by itself, and its copy goes once it has ended.
  fs::remove(installer.record);
  std::string reply;
  // With false for waiting, retCode carries a process id instead of an exit status, so it is
  // checked for being positive and not for 0.
  ASSERT_EQ(client.launchProcessViaHelperTool(installer.executable, {"--mode=blessHelper"}, false, reply, {}, {}),
            kHelperRequestSucceeded)
      << reply;
  QUILUtils::XMLParser document;
  std::string pid;
  ASSERT_TRUE(document.initWithXMLString(reply) && document.stringValueForXQuery("/output/retCode", pid)) << reply;
  EXPECT_GT(std::stol(pid), 0);
  // The reply may come before the program has written anything, so the record is polled until its
  // closing line is there.
  EXPECT_EQ(AwaitRecord(installer.record), CopyRecord("1", "1", "absent", {"--mode=blessHelper"}));
  // The copy can be removed only after the program has ended, which is later than its record's
  // last line; up to 10000 rounds of 1 ms allow for that.
  for (int i = 0; i < 10000 && !Copies().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(Copies().empty());
}

TEST_F(HelperServerTest, TheElevatedCopyOfAnEsdInstallerGetsItsLibraryBesideItAndARootClientNamesNoCaller) {
  InProcessHelper helper(/*clientUid=*/0);
  ASSERT_TRUE(helper.listening());
  const InstallerBundle installer = PlaceInstallerBundle();
  const std::string library = installer.folder + "/resources/MorvaHARN.so";
  ASSERT_TRUE(testsupport::PlaceSignedFile(LAUNCH_RECORDER_PATH, library));
  HelperToolCommunicator client(ShortTimings());
  std::string reply;
  const std::vector<std::string> arguments = ElevatedCopyArguments();
  ASSERT_EQ(client.launchProcessViaHelperTool(installer.executable, arguments, true, reply,
                                              {{library, "resources"}}, {}),
            kHelperRequestSucceeded)
      << reply;
  const std::string record = testsupport::ReadFile(installer.record);
  EXPECT_NE(record.find("caller=-\n"), std::string::npos) << record;
  EXPECT_NE(record.find("library=present\n"), std::string::npos) << record;
}

TEST_F(HelperServerTest, BundlesThatAreNotTheMakersInstallerOrNotPlainFilesAreNotStarted) {
  testsupport::TestSigningAuthority stranger(sandbox_.Join("stranger"), "Stranger Root");
  ASSERT_TRUE(stranger.ok());
  // The stranger's root is trusted next to the build's, so the two signers it issues pass the
  // chain check and can be refused only for their names.
  platform::SetCodeSigningTrustAnchorsForTesting(testsupport::ReadFile(testsupport::BuildSigningRootPath()) +
                                                 stranger.rootPem());
  int placed = 0;
  // A bundle of its own folder, changed by `change` before it is signed by `signer` (the maker when null).
  auto bundle = [&](const std::function<void(const InstallerBundle&)>& change, const platform::SigningIdentity* signer,
                    bool sign = true) {
    // The counter gives a fresh folder per bundle, media-1, media-2 and so on, so no row meets
    // files of another and the records can be checked by number later.
    InstallerBundle made = MakeInstallerBundle(sandbox_.Join("media-" + std::to_string(++placed)), HELPER_TEST_COPY_PATH);
    // Changing before signing puts the change under the signature. A row that expects
    // kProgramUnusable is then refused for the bundle's shape and not for a broken signature.
    if (change) change(made);
    if (sign) { EXPECT_TRUE(SignInstallerBundle(made, signer ? *signer : testsupport::BuildSigningIdentity())); }
    return made;
  };
  // This root is not among the anchors set above, so its row fails on the chain whatever name the
  // certificate carries.
  const platform::SigningIdentity untrusted =
      testsupport::TestSigningAuthority(sandbox_.Join("untrusted"), "Untrusted Root").Issue("Morva Systems Incorporated");
  const platform::SigningIdentity otherSigner = stranger.Issue("Other Software Ltd");
  const platform::SigningIdentity nearlyTheMaker = stranger.Issue("Morva Systems, Inc.");
  const struct {
    const char* name;
    std::function<std::string()> make;  // the program path to ask for
    int errCode;
  } rows[] = {
      {"unsigned", [&] { return bundle(nullptr, nullptr, false).executable; }, lumera_helper::kProgramNotSigned},
      {"signed under a root nobody trusts", [&] { return bundle(nullptr, &untrusted).executable; },
       lumera_helper::kProgramNotSigned},
      {"signed by someone else under a trusted root", [&] { return bundle(nullptr, &otherSigner).executable; },
       lumera_helper::kProgramNotSigned},
      {"signed by a name that is nearly the maker's", [&] { return bundle(nullptr, &nearlyTheMaker).executable; },
       lumera_helper::kProgramNotSigned},
      {"changed after it was signed",
       [&] {
         const InstallerBundle made = bundle(nullptr, nullptr);
         // The signed files stay as they were and one is added, so the check has to notice a file
         // that the signed manifest does not list.
         testsupport::WriteFile(made.bundle + "/Contents/Resources/added", "x");
         return made.executable;
       },
       lumera_helper::kProgramNotSigned},
      {"the maker's, but not the installer",
       [&] {
         return bundle([](const InstallerBundle& b) {
                  // Only the bundle identifier differs from the installer's; the executable's name
                  // and the maker's signature are in order.
                  testsupport::WriteFile(b.bundle + "/Contents/Info.plist",
                                         "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Install"
                                         "</string><key>CFBundleIdentifier</key><string>com.morva.lumera.other"
                                         "</string></dict></plist>\n");
                }, nullptr).executable;
       },
       lumera_helper::kProgramNotSigned},
      {"another program of the maker's installer",
       [&] {
         const InstallerBundle made = bundle([](const InstallerBundle& b) {
           // The second program is copied in before signing, so the bundle verifies as a whole;
           // the path asked for is what gets it refused.
           fs::copy_file(LAUNCH_RECORDER_PATH, b.bundle + "/Contents/MacOS/diskimage");
         }, nullptr);
         return made.bundle + "/Contents/MacOS/diskimage";
       },
       lumera_helper::kProgramNotSigned},
      {"a program that is not executable",
       [&] { return bundle([](const InstallerBundle& b) { chmod(b.executable.c_str(), 0644); }, nullptr).executable; },
       lumera_helper::kProgramUnusable},
      {"a link in the bundle",
       [&] {
         return bundle([&](const InstallerBundle& b) {
                  fs::remove(b.executable);
                  // The link leads to the very program it replaces, so the refusal is for the link
                  // and not for what would run.
                  fs::create_symlink(HELPER_TEST_COPY_PATH, b.executable);
                }, nullptr).executable;
       },
       lumera_helper::kProgramUnusable},
      {"a link as the bundle",
       [&] {
         const InstallerBundle made = bundle(nullptr, nullptr);
         const std::string linked = sandbox_.Join("linked");
         fs::create_directories(linked);
         // The target is a correctly signed bundle that would be accepted under its own path.
         fs::create_directory_symlink(made.bundle, linked + "/Install.app");
         return linked + "/Install.app/Contents/MacOS/Install";
       },
       lumera_helper::kProgramUnusable},
      {"a FIFO in the bundle",
       [&] {
         // Left unsigned, yet kProgramUnusable is expected: the FIFO has to be reported ahead of
         // the missing signature.
         return bundle([](const InstallerBundle& b) {
                  EXPECT_EQ(mkfifo((b.bundle + "/Contents/Resources/fifo").c_str(), 0644), 0);
                }, nullptr, false).executable;
       },
       lumera_helper::kProgramUnusable},
      {"more bytes than a copy takes",
       [&] {
         return bundle([](const InstallerBundle& b) {
                  // 2u << 20 is 2 MiB. The byte limit below is the program's size plus 1 MiB, so
                  // this file and the program together exceed it by about 1 MiB.
                  testsupport::WriteFile(b.bundle + "/Contents/Resources/big", std::string(2u << 20, 'x'));
                }, nullptr).executable;
       },
       lumera_helper::kProgramUnusable},
      {"more files than a copy takes",
       [&] {
         return bundle([](const InstallerBundle& b) {
                  // 40 files against a limit of 32 entries. They are empty, so the byte limit
                  // plays no part.
                  for (int i = 0; i < 40; ++i) testsupport::WriteFile(b.bundle + "/Contents/Resources/f" + std::to_string(i), "");
                }, nullptr).executable;
       },
       lumera_helper::kProgramUnusable},
      {"missing", [&] { return sandbox_.Join("missing/Install.app/Contents/MacOS/Install"); },
       lumera_helper::kProgramUnusable},
  };
  lumera_helper::CopyLimits limits;
  limits.maxEntries = 32;
  // Leaves room for the program and the small files beside it, so that the other rows do not run
  // into the limit.
  limits.maxBytes = fs::file_size(HELPER_TEST_COPY_PATH) + (1u << 20);
  InProcessHelper helper(0, getpid(), limits);
  ASSERT_TRUE(helper.listening());
  HelperToolCommunicator client(ShortTimings());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sandbox_.log().Clear();
    // The bundle is made here and not while the table is built, so `placed` counts just the
    // bundles made so far.
    const std::string path = row.make();
    std::string reply;
    EXPECT_EQ(client.launchProcessViaHelperTool(path, ElevatedCopyArguments(), true, reply, {}, {}),
              kHelperRequestFailed);
    EXPECT_NE(reply.find("<result>Fail</result>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<errCode>" + std::to_string(row.errCode) + "</errCode>"), std::string::npos) << reply;
    EXPECT_EQ(HelperWarnings().size(), 1u);
    EXPECT_TRUE(Copies().empty()) << "a refused copy is removed";
    // Looks at the bundles of earlier rows as well, which also catches a program that was started
    // late.
    for (int i = 1; i <= placed; ++i) EXPECT_FALSE(fs::exists(sandbox_.Join("media-" + std::to_string(i) + "/Install.app.record")));
  }
}

TEST_F(HelperServerTest, PeersThatAreNeitherTheSignedClientNorSignedRootAreDisconnectedUnserved) {
  OpenSandboxToOthers();
  testsupport::TestSigningAuthority stranger(sandbox_.Join("stranger"), "Stranger Root");
  ASSERT_TRUE(stranger.ok());
  platform::SetCodeSigningTrustAnchorsForTesting(testsupport::ReadFile(testsupport::BuildSigningRootPath()) +
                                                 stranger.rootPem());
  const InstallerBundle installer = PlaceInstallerBundle();
  // Copies the peer program under a name of its own and signs the copy, or leaves it unsigned when
  // `identity` is null. Mode 0755 lets the hostile user execute it.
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
  // The first row differs from the last in the user and the second and third in the signature, so
  // the served row shows that neither condition is enough alone.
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
  // The hostile user's uid is the authorised one, but the pid belongs to the waiting child. The
  // first row thus shows that a matching uid and the maker's signature do not make up for the
  // wrong process.
  InProcessHelper helper(/*clientUid=*/testsupport::kHostileUid, client.pid);
  ASSERT_TRUE(helper.listening());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sandbox_.log().Clear();
    fs::remove(installer.record);
    const int status = Run(row.peer,
                           {platform::HelperSocketFolder(), kHelperToolServiceName,
                            BuildCreateProcessAction(installer.executable, ElevatedCopyArguments(), true, {}, {})},
                           row.asHostileUser);
    // A refused peer has to end with 1, closed without a reply. A 2 would mean that it could not
    // connect, and the refusal would not have been tried.
    EXPECT_EQ(status, row.served ? 0 : 1);
    // The request waits for the program, so by the time a served peer has its reply the record is
    // complete.
    EXPECT_EQ(fs::exists(installer.record), row.served);
    const std::vector<std::string> warnings = HelperWarnings();
    if (row.served) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // rfind from position 0 is a test for the prefix; what follows it varies from run to run.
      EXPECT_EQ(warnings[0].rfind("Refused a connection from process ", 0), 0u) << warnings[0];
    }
  }
}

TEST_F(HelperServerTest, RequestFramesOutOfBoundsCloseTheConnectionAndServingGoesOn) {
  InProcessHelper helper;
  ASSERT_TRUE(helper.listening());
  const InstallerBundle installer = PlaceInstallerBundle();
  // Header writes the length as four bytes, highest first: (1u << 20) + 1 is 1048577, sent as 00
  // 10 00 01, one byte over the limit. The last row announces 100 bytes and sends 10.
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
    // Closing only the sending side shows the server the end of the data at once, so the short
    // frame does not have to run into the 2000 ms request timeout. The receiving side stays open
    // for the read below.
    shutdown(connection.get(), SHUT_WR);
    std::string reply;
    EXPECT_EQ(platform::ReadFrame(connection.get(), reply, 5000ms), platform::FrameStatus::kClosed);
    const std::vector<std::string> warnings = HelperWarnings();
    // The log is read as soon as the close is seen, so the helper has to log its warning before it
    // closes the connection.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Closed a connection: ", 0), 0u) << warnings[0];
  }
  // A proper request after the three bad frames shows that the same server still accepts
  // connections.
  HelperToolCommunicator client(ShortTimings());
  std::string reply;
  EXPECT_EQ(client.launchProcessViaHelperTool(installer.executable, ElevatedCopyArguments(), true, reply, {}, {}),
            kHelperRequestSucceeded)
      << reply;
}

TEST_F(HelperServerTest, EndsOnceItsClientHasEnded) {
  testsupport::ForkedChild client([](int) { pause(); });
  const pid_t clientPid = client.pid;
  InProcessHelper helper(/*clientUid=*/0, clientPid);
  ASSERT_TRUE(helper.listening());
  client.Kill();
  // The wait watches for the socket's name to vanish and then joins the server's thread, so the
  // helper's destructor has nothing left to stop.
  ASSERT_TRUE(helper.WaitUntilEnded(10s));
  EXPECT_TRUE(sandbox_.log().Contains(quil::QUIL_LOG_INFO,
                                      "The client process " + std::to_string(clientPid) + " has ended; the helper ends"));
  // Nobody is served any more: a peer finds no socket.
  errno = 0;
  // errno is cleared beforehand so that ENOENT comes from this call. It shows that the name itself
  // is gone; a name left behind without a listener would give ECONNREFUSED.
  EXPECT_FALSE(platform::ConnectToRootSocket(platform::HelperSocketFolder(), kHelperToolServiceName).valid());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(HelperServerTest, AClientThatIsGoneIsNotServed) {
  testsupport::ForkedChild client([](int) {});
  const pid_t gone = client.pid;
  // Once waited for, the child is not even a zombie, so its pid names no process when the server
  // looks for it.
  client.Wait();
  lumera_helper::HelperOptions options;
  options.clientPid = gone;
  options.socketFolder = platform::HelperSocketFolder();
  lumera_helper::HelperServer server(options);
  // The server is built directly, without InProcessHelper, because Listen has to refuse before
  // there is anything to serve; no socket may be left in the folder.
  EXPECT_FALSE(server.Listen());
  EXPECT_FALSE(fs::exists(platform::HelperSocketFolder() + "/" + kHelperToolServiceName));
}

TEST_F(HelperServerTest, InstallsItsOwnVerifiedBytesOnceAndReplacesADifferentCopy) {
  const std::string folder = platform::HelperInstallFolder();
  const std::string installed = folder + "/" + kHelperToolServiceName;
  std::string self;
  // The helper installs the program it runs in, which is this test's executable, so these bytes
  // and the signature file beside it are what the installed copy must equal.
  ASSERT_TRUE(platform::ReadFileBytes("/proc/self/exe", self));
  char exe[4096] = {};
  // readlink adds no terminating null; the zeroed array and the byte kept free supply it.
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
    // Brings the build's root back as the trusted one, so the same executable that was just
    // refused now verifies.
    testsupport::ScopedBuildSigningTrust again;
    EXPECT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kInstalled) << reason;
    EXPECT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kAlreadyInstalled) << reason;
    // Changes the content under the same name, so telling an installed copy from a different one
    // has to go by more than whether the file exists.
    testsupport::WriteFile(installed, "an older helper");
    EXPECT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kInstalled) << reason;
  }
  EXPECT_EQ(testsupport::ReadFile(installed), self);
  EXPECT_EQ(testsupport::ReadFile(installed + platform::kDetachedSignatureSuffix), signature);
  struct stat status {};
  ASSERT_EQ(stat(installed.c_str(), &status), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so equality with
  // 0755 also shows that none of them is set.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(status.st_uid, 0u);
}

// The helper's polkit action goes beside the helper's copy, for that copy's path, and only from a helper that
// verifies: pkexec picks it when it runs the installed helper, and its prompt says what the installer will do in
// each language of the installer's pages.
TEST_F(HelperServerTest, InstallsItsPolkitActionForItsInstalledCopyAndRenewsAChangedOne) {
  const std::string policyFile = platform::PolkitActionsFolder() + "/com.morva.mlm.installer.v2.policy";
  std::string reason;
  {
    testsupport::TestSigningAuthority stranger(sandbox_.Join("stranger"), "Stranger Root");
    ASSERT_TRUE(stranger.ok());
    platform::SetCodeSigningTrustAnchorsForTesting(stranger.rootPem());
    EXPECT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kNotSigned);
    EXPECT_FALSE(fs::exists(policyFile)) << "a helper that does not verify installed its action";
  }
  testsupport::ScopedBuildSigningTrust trust;
  ASSERT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kInstalled) << reason;
  const std::string policy = testsupport::ReadFile(policyFile);
  struct stat status {};
  ASSERT_EQ(stat(policyFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, 0u);

  QUILUtils::XMLParser document;
  ASSERT_TRUE(document.initWithXMLString(policy)) << policy;
  const std::string action = "/policyconfig/action[@id='com.morva.mlm.installer.v2']";
  std::string value;
  EXPECT_TRUE(document.stringValueForXQuery(
      action + "/annotate[@key='org.freedesktop.policykit.exec.path']", value));
  EXPECT_EQ(value, platform::HelperInstallFolder() + "/" + kHelperToolServiceName);
  for (const char* who : {"allow_any", "allow_inactive", "allow_active"}) {
    EXPECT_TRUE(document.stringValueForXQuery(action + "/defaults/" + who, value)) << who;
    // auth_admin asks for an administrator's authentication for remote, inactive and active
    // sessions alike, and does not keep the authorisation for later calls.
    EXPECT_EQ(value, "auth_admin") << who;
  }
  // The message without a language is the fallback that polkit shows when no translation fits the
  // user's locale.
  EXPECT_TRUE(document.stringValueForXQuery(action + "/message[not(@xml:lang)]", value));
  EXPECT_NE(value.find("Lumera Installer"), std::string::npos) << value;
  // Every dictionary of the pages but the English one has its language's message.
  for (const auto& entry : fs::directory_iterator(PAGE_DICTIONARIES_DIR)) {
    const std::string locale = entry.path().stem().string();
    // de_DE gives de. Without an underscore find returns npos, and substr then keeps the whole
    // name.
    const std::string language = locale.substr(0, locale.find('_'));
    if (language == "en") continue;
    SCOPED_TRACE(locale);
    for (const char* element : {"message", "description"}) {
      // Without this the text of the query before could pass for a translation that is missing.
      value.clear();
      EXPECT_TRUE(document.stringValueForXQuery(action + "/" + element + "[@xml:lang='" + language + "']", value));
      EXPECT_FALSE(value.empty()) << element;
    }
  }

  EXPECT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kAlreadyInstalled) << reason;
  testsupport::WriteFile(policyFile, "<policyconfig/>");
  // Only the policy file was changed and the helper's copy is still current, so the outcome has to
  // cover both: a stale policy alone counts as an installation.
  EXPECT_EQ(lumera_helper::InstallOwnCopy(reason), lumera_helper::BlessOutcome::kInstalled) << reason;
  EXPECT_EQ(testsupport::ReadFile(policyFile), policy);
}

}  // namespace
}  // namespace helper_test
