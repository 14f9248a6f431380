/*
 * Sets up a private root in a sandbox, runs programs inside it and then checks from the test's
 * process what they left on disk. The constructor makes the sandbox first, since the database
 * copies and the user's home are placed through it, and RootOptions later puts those copies in
 * place for a run. Locations are held as the programs meet them and go through Path() before the
 * test touches the disk. Logs that a run's user could alter are read through ReadAsOwner. The
 * checks are non-fatal expectations, so one bad row does not hide the next.
 */
#include "e2e/e2e_harness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "platform/atomic_file_writer.h"
#include "platform/descriptor_walk.h"
#include "platform/file_bytes.h"
#include "platform/user_handover.h"
#include "platform/user_identity.h"
#include "testsupport/log_checks.h"
#include "testsupport/test_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kUserDatabase[] = "/etc/passwd";
constexpr char kGroupDatabase[] = "/etc/group";
constexpr char kLumeraFolder[] = "/opt/Utilities/Morva Lumera";
constexpr char kDesktopApplication[] = "/opt/Utilities/Morva Lumera/MLM/Lumera.app";
constexpr char kProduct[] = "/opt/Morva/Lumera Demo/LMDEMO.app";
constexpr char kDesktopCommon[] = "/var/lib/Morva/Morva Desktop Common";
constexpr char kCapsMarker[] = "/var/lib/Morva/caps/caps.db";
constexpr char kAutostart[] = "/etc/xdg/autostart";
constexpr char kPrivilegedHelper[] = "/usr/local/libexec/com.morva.mlm.installer.v2";
constexpr char kPrivilegedHelperAction[] = "/usr/share/polkit-1/actions/com.morva.mlm.installer.v2.policy";
constexpr char kInstalledRecord[] = "harn-installed-packages.xml";
constexpr char kPreferences[] = "/.local/share/Morva/QUIL";
constexpr char kLogFolder[] = "/.local/state/Lumera/MLM";
// Relative to kDesktopCommon. ExpectInstalled wants a .p7s beside each of them too, so an entry
// added here needs its signature installed as well.
constexpr const char* kDesktopCommonFiles[] = {"Core/MorvaHARN.so", "ElevationManager/Morva Installer", "ZARev/Setup"};

// The machine's database without the lines `drop` matches, plus `entry`.
std::string DatabaseCopy(const std::string& path, const std::string& entry, uid_t id, const std::string& name) {
  std::istringstream lines(testsupport::ReadFile(path));
  std::string copy;
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, ':')) fields.push_back(field);
    // A line goes when either its name or its id collides, so a lookup by name or by id can meet
    // only the entry appended at the end.
    if (!fields.empty() && fields[0] == name) continue;
    // The third field is the uid in passwd and the gid in group, so one test serves both files.
    // With id 65534 a line such as "nobody:x:65534:65534:..." is dropped. Lines with fewer than
    // three fields have no id to compare and stay.
    if (fields.size() > 2 && fields[2] == std::to_string(id)) continue;
    copy += line + "\n";
  }
  return copy + entry + "\n";
}

// The name a test's artifacts are kept under: "<suite>.<test>", parameters' slashes made dashes.
std::string TestName() {
  // Null when no test is running, hence the fallback name. A parameterised test such as
  // "Modes/Install" with "Runs/0" becomes "Modes-Install.Runs-0", which keeps its artifacts in one
  // folder instead of nested ones.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info == nullptr ? "unnamed" : std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  return name;
}

// The whole name must match: 8 hex digits, three groups of 4, then 12, split by dashes. A name
// with braces or a suffix is no match. The pattern is compiled once, on the first call.
bool IsGuid(const std::string& name) {
  static const std::regex kGuid("[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}");
  return std::regex_match(name, kGuid);
}

// Uses lstat, so a link is reported as a link and not as its target. On failure the mode is 0,
// which fails each S_IS... test. The zeroed st_uid would look like root's then, so callers that
// expect root as owner must check the file type too.
struct stat Status(const fs::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) status.st_mode = 0;
  return status;
}

}  // namespace

bool LogHas(const std::string& log, const std::string& component, const std::string& text) {
  return testing_log::InstallerLogHas(log, component, text);
}

std::string FirstLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  // The deadline is fixed once and each poll gets only what is left of it, so a program that
  // writes in small pieces cannot stretch the wait beyond the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return "";
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // End of file or a read error before a newline discards the partial line: only a finished line
    // counts.
    if (n <= 0) return "";
    line.append(buffer, static_cast<size_t>(n));
  }
  // Bytes read after the newline are dropped and are gone from the descriptor: "ready\nmore" in
  // one read returns "ready", and a later reader does not see "more".
  return line.substr(0, line.find('\n'));
}

// A file that cannot be read counts as empty, so the wait goes on until it appears. The condition
// is asked before the clock, so text already there is found even with a zero limit.
bool WaitForFileText(const std::string& file, const std::string& text, std::chrono::milliseconds limit) {
  // Asked again every few milliseconds: the folder may not exist yet, and only its user may make it.
  return WaitUntil([&] { return Harness::ReadAsOwner(file).value_or("").find(text) != std::string::npos; }, limit);
}

const E2EUser& TheE2EUser() {
  static const E2EUser user{"lumera-e2e", 65534, 65534, "/home/lumera-e2e"};
  return user;
}

std::string SkipReason() { return testsupport::PrivateRootSkipReason({E2E_ESD_DIR, E2E_ARTIFACTS_DIR}); }

// Sets the version alone; the other rows keep the defaults of Expected, with asE2EUser false so
// that the user folders checked are root's.
Expected Expected::SilentEsd() {
  Expected expected;
  expected.mlmcVersion = "9.1.0";
  return expected;
}

Harness::Harness() {
  // The programs run as root meet root's own home below the root, as the E2E user's.
  std::string home = testsupport::PrivateRootHome();
  while (!home.empty() && home.front() == '/') home.erase(0, 1);
  // The leading slashes are stripped above, so a home of /root is passed on as "root", relative to
  // the sandbox. Path() and Join() both go through this object, so it must exist before the steps
  // below.
  sandbox_ = std::make_unique<testsupport::Sandbox>(
      testsupport::Sandbox::Options().User("root").Ids(geteuid(), getegid()).HomeFolder(home));
  artifacts_ = std::string(E2E_ARTIFACTS_DIR) + "/" + TestName();
  std::error_code ignored;
  // Emptied once per test: a test that makes several harnesses keeps what each of them kept.
  static std::string emptied;
  // The static holds the last folder emptied. A second harness in the same test computes the same
  // path and skips the removal, while the next test has another path and starts with an empty
  // folder.
  if (emptied != artifacts_) platform::RemoveTree(artifacts_);
  emptied = artifacts_;
  fs::create_directories(artifacts_, ignored);

  const E2EUser& user = TheE2EUser();
  passwd_ = sandbox_->Join("passwd");
  group_ = sandbox_->Join("group");
  // The entry reads "lumera-e2e:x:65534:65534:Lumera E2E:/home/lumera-e2e:/bin/sh". The machine's
  // own passwd is only read; the result goes to the sandbox's copy.
  testsupport::WriteFile(passwd_, DatabaseCopy(kUserDatabase,
                                               user.name + ":x:" + std::to_string(user.uid) + ":" +
                                                   std::to_string(user.gid) + ":Lumera E2E:" + user.home + ":/bin/sh",
                                               user.uid, user.name));
  testsupport::WriteFile(group_, DatabaseCopy(kGroupDatabase, user.name + ":x:" + std::to_string(user.gid) + ":",
                                              user.gid, user.name));
  // Readable for everyone, because programs run as the E2E user look up names in these copies too.
  fs::permissions(passwd_, fs::perms(0644), ignored);
  fs::permissions(group_, fs::perms(0644), ignored);
  // A constructor cannot use gtest's fatal assertions, so the failure is recorded and the test
  // goes on.
  if (!MakeUserFolder(user.home)) ADD_FAILURE() << "cannot give " << user.home << " to the E2E user";
}

// The steps are joined by && and their order matters: parents first, then the folder with 0700,
// and the change of owner last, so a failed step means nothing is handed over.
bool Harness::MakeUserFolder(const std::string& at) const {
  // Made by root and checked to be root's own before it is handed over: a user's link at the name is refused.
  // The folders on the way stay root's and open to all (0755), as on a system.
  return platform::MakeFolders(fs::path(Path(at)).parent_path().string(), 0755).valid() &&
         platform::MakeFolders(Path(at), 0700).valid() &&
         platform::HandOverToUser(Path(at), platform::HandOverKind::kFolder, 0700, TheE2EUser());
}

bool Harness::PlaceUserFile(const std::string& built, const std::string& at, mode_t mode) const {
  std::string name;
  // The parent folder is opened once and `name` receives the last part of the path. Writing and
  // handing over both work on this descriptor, so they act in the same folder even if the path to
  // it is changed in between.
  const platform::UniqueFd folder = platform::OpenParentFolder(Path(at), name);
  return folder.valid() &&
         platform::WriteFileAtomicallyAt(folder.get(), name, testsupport::ReadFile(built), mode) &&
         platform::HandOverToUserAt(folder.get(), name, platform::HandOverKind::kFile, mode, TheE2EUser());
}

Harness::~Harness() {
  // The programs must be ended before the tree is made writable, or they could still be changing
  // it during the walk.
  started_.clear();
  // Attached volumes are unpacked read-only.
  if (sandbox_) testsupport::MakeTreeWritable(sandbox_->folder());
}

const std::string& Harness::root() const { return sandbox_->root(); }

std::string Harness::Path(const std::string& inside) const { return sandbox_->Path(inside); }

std::string Harness::RootHome() const { return testsupport::PrivateRootHome(); }

// Gives a path as the programs meet it, for example /home/lumera-e2e/.local/state/Lumera/MLM; pass
// it through Path() before opening it in the test.
std::string Harness::LogFolder(const std::string& home) { return home + kLogFolder; }

std::string Harness::InstallerLog(const std::string& home) const {
  return ReadAsOwner(Path(LogFolder(home) + "/ZEPH.log")).value_or("");
}

std::optional<std::string> Harness::ReadAsOwner(const std::string& hostPath) {
  // The run's users can change what lies in their folders: the file is read with the rights of whoever can change
  // its path, never through a link at its name, so a test never copies out what that user could not read.
  constexpr size_t kReadCap = size_t{64} << 20;
  std::string bytes;
  // The guard has to stay in scope until the read is done. Its ok() is tested first, so when the
  // switch of identity fails, nothing is read with the test's own rights.
  platform::UserIdentityGuard identity(platform::ActingUserForPath(hostPath));
  if (!identity.ok() || !platform::ReadFileBytesSafely(hostPath, bytes, kReadCap)) return std::nullopt;
  return bytes;
}

std::string Harness::PlaceEsd(const std::string& at) {
  std::error_code error;
  // An error here is overwritten by the copy's result below; a parent that could not be made shows
  // up as a failed copy.
  fs::create_directories(fs::path(Path(at)).parent_path(), error);
  // Links in the layout are copied as links. Following them would put the target's content in
  // their place and change the layout under test.
  fs::copy(E2E_ESD_DIR, Path(at), fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  EXPECT_FALSE(error) << "cannot copy the ESD layout: " << error.message();
  return at + "/Install.app/Contents/MacOS/Install";
}

void Harness::PlaceFile(const std::string& built, const std::string& at) {
  std::error_code error;
  fs::create_directories(fs::path(Path(at)).parent_path(), error);
  fs::copy_file(built, Path(at), fs::copy_options::overwrite_existing, error);
  EXPECT_FALSE(error) << "cannot copy " << built << ": " << error.message();
  fs::permissions(Path(at), fs::perms(0755), error);
  // The signature is optional: a built file without a .p7s beside it is copied alone. With one,
  // the pair must stay together under the same name.
  if (fs::exists(built + ".p7s")) {
    fs::copy_file(built + ".p7s", Path(at) + ".p7s", fs::copy_options::overwrite_existing, error);
    fs::permissions(Path(at) + ".p7s", fs::perms(0644), error);
  }
}

testsupport::PrivateRootProgram::Options Harness::RootOptions() const {
  testsupport::PrivateRootProgram::Options options;
  // Each pair names the path the programs open and the sandbox's copy that stands there. The
  // environment below keeps GTK's accessibility bridge off and holds GSettings in memory, so no
  // desktop service is needed and no setting is stored.
  options.files = {{kUserDatabase, passwd_}, {kGroupDatabase, group_}};
  options.folders = {TheE2EUser().home};
  options.environment = {{"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}};
  return options;
}

testsupport::PrivateRootProgram::Options Harness::UserOptions() const {
  testsupport::PrivateRootProgram::Options options = RootOptions();
  const E2EUser& user = TheE2EUser();
  // Changing the uid and gid does not change the environment, so HOME, USER and LOGNAME are set by
  // hand to agree with the user's entry in the passwd copy.
  options.user = std::make_pair(user.uid, user.gid);
  options.environment["HOME"] = user.home;
  options.environment["USER"] = user.name;
  options.environment["LOGNAME"] = user.name;
  return options;
}

testsupport::ProgramResult Harness::Run(const std::vector<std::string>& argv) { return Run(argv, RootOptions()); }

testsupport::ProgramResult Harness::Run(const std::vector<std::string>& argv,
                                        testsupport::PrivateRootProgram::Options options) {
  return testsupport::RunInPrivateRoot(root(), argv, std::move(options));
}

testsupport::PrivateRootProgram& Harness::Start(const std::vector<std::string>& argv,
                                                testsupport::PrivateRootProgram::Options options) {
  // Held by pointer, so the returned reference stays good when later calls grow the vector. It
  // ends with the harness, whose destructor clears the list.
  started_.push_back(std::make_unique<testsupport::PrivateRootProgram>(root(), argv, std::move(options)));
  return *started_.back();
}

void Harness::KeepFile(const std::string& hostPath, const std::string& name) const {
  if (const std::optional<std::string> bytes = ReadAsOwner(hostPath)) KeepText(*bytes, name);
}

void Harness::KeepText(const std::string& text, const std::string& name) const {
  testsupport::WriteFile(artifacts_ + "/" + name, text);
}

// For a run named "silent" with exit code 0 this gives silent.output.txt, which starts with "exit
// 0", and the logs silent.ZEPH.log and silent.DLM.log where they can be read. Use a different name
// for each run of a test, as equal names mean equal files.
void Harness::KeepRun(const testsupport::ProgramResult& result, const std::string& run, const std::string& home) const {
  KeepText("exit " + std::to_string(result.exitCode) + (result.error.empty() ? "" : " (" + result.error + ")") +
               "\n--- stdout\n" + result.out + "--- stderr\n" + result.err,
           run + ".output.txt");
  KeepFile(Path(LogFolder(home) + "/ZEPH.log"), run + ".ZEPH.log");
  KeepFile(Path(LogFolder(home) + "/MorvaDownload/DLM.log"), run + ".DLM.log");
}

void Harness::ExpectInstalled(const Expected& expected) const {
  std::error_code ignored;
  const E2EUser& user = TheE2EUser();
  // Home and owner are chosen by the same flag and must stay in step, since the log check below
  // compares the one's files with the other.
  const std::string home = expected.asE2EUser ? user.home : RootHome();
  const uid_t owner = expected.asE2EUser ? user.uid : 0;

  if (expected.desktopApplication) {
    const std::string executable = Path(std::string(kDesktopApplication) + "/Contents/MacOS/Lumera");
    EXPECT_TRUE(fs::is_regular_file(executable, ignored)) << "desktop application: no " << executable;
    EXPECT_NE(Status(executable).st_mode & S_IXOTH, 0u) << "desktop application: not executable for everyone";
  }
  if (expected.desktopCommon) {
    for (const char* file : kDesktopCommonFiles) {
      const std::string path = Path(std::string(kDesktopCommon) + "/" + file);
      EXPECT_TRUE(fs::is_regular_file(path, ignored)) << "desktop common: no " << path;
      EXPECT_TRUE(fs::is_regular_file(path + ".p7s", ignored)) << "desktop common: no signature beside " << path;
    }
  }
  if (expected.product) {
    const std::string program = Path(std::string(kProduct) + "/Contents/MacOS/LMDEMO");
    const struct stat status = Status(program);
    // The mask 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020
    // and fails. The file type test also turns down a link or a missing file, whose owner could
    // still read as 0.
    EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & 022) == 0)
        << "product: no root-owned " << kProduct << "/Contents/MacOS/LMDEMO";
    const std::string record = Path(std::string(kProduct) + "/Contents/version.xml");
    const std::string text = fs::exists(record, ignored) ? testsupport::ReadFile(record) : "";
    EXPECT_NE(text.find("<name>LMDEMO</name><version>1.0.0</version>"), std::string::npos)
        << "product: the version record holds " << (text.empty() ? "nothing" : text);
  }
  if (expected.launchAgent) {
    bool entry = false;
    // With the error code given, a missing folder yields an empty range instead of an exception,
    // and the check below then reports that no entry was found.
    for (const auto& file : fs::directory_iterator(Path(kAutostart), ignored)) {
      entry = entry || file.path().extension() == ".desktop";
    }
    EXPECT_TRUE(entry) << "launch agent: no entry in " << kAutostart;
  }
  if (expected.capsMarker) {
    EXPECT_TRUE(fs::is_regular_file(Path(kCapsMarker), ignored)) << "caps marker: no " << kCapsMarker;
  }
  if (expected.privilegedHelper) {
    const struct stat status = Status(Path(kPrivilegedHelper));
    EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & 022) == 0)
        << "privileged helper: no root-owned " << kPrivilegedHelper;
    EXPECT_TRUE(fs::is_regular_file(Path(std::string(kPrivilegedHelper) + ".p7s"), ignored))
        << "privileged helper: no signature";
    const struct stat action = Status(Path(kPrivilegedHelperAction));
    EXPECT_TRUE(S_ISREG(action.st_mode) && action.st_uid == 0 && (action.st_mode & 022) == 0)
        << "privileged helper: no root-owned " << kPrivilegedHelperAction;
    // The angle brackets demand that the path is the whole text of an element; a longer path that
    // merely starts with the helper's, such as its .p7s, does not match.
    EXPECT_NE(ReadAsOwner(Path(kPrivilegedHelperAction)).value_or("").find(std::string(">") + kPrivilegedHelper + "<"),
              std::string::npos)
        << "privileged helper: its polkit action does not name it";
  }
  if (expected.userOwnsLogs) {
    const std::string log = Path(LogFolder(home) + "/ZEPH.log");
    const struct stat status = Status(log);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << "logs: no " << LogFolder(home) << "/ZEPH.log";
    if (S_ISREG(status.st_mode)) {
      // The mask 07777 takes in setuid, setgid and sticky, so exactly 0600 passes. The test sits
      // inside the file type check so that a missing log is reported once and not as a wrong mode
      // as well.
      EXPECT_EQ(status.st_mode & 07777, 0600u) << "logs: ZEPH.log is not private";
      EXPECT_EQ(status.st_uid, owner) << "logs: ZEPH.log belongs to another user";
    }
  }
  if (expected.preferences) {
    EXPECT_TRUE(fs::is_directory(Path(home + kPreferences), ignored)) << "preferences: no " << home << kPreferences;
  }
  if (!expected.mlmcVersion.empty()) {
    const std::string record = Path(std::string(kLumeraFolder) + "/" + kInstalledRecord);
    const std::string text = fs::exists(record, ignored) ? testsupport::ReadFile(record) : "";
    // Name and version must be adjacent with no space between the elements, as in
    // "<name>MLMC</name><version>9.1.0</version>".
    EXPECT_NE(text.find("<name>MLMC</name><version>" + expected.mlmcVersion + "</version>"), std::string::npos)
        << "MLMC version: the library recorded " << (text.empty() ? "nothing" : text);
  }
  // Nothing of root's in the user's home.
  if (expected.asE2EUser) {
    // The walk covers what lies below the home, not the home folder itself, and does not descend
    // through links. A link is judged by its own owner, as Status does not follow it.
    for (auto it = fs::recursive_directory_iterator(Path(user.home), ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      EXPECT_EQ(Status(it->path()).st_uid, user.uid) << "root's file in the user's home: " << it->path();
    }
  }
  // No temporary copy and no channel left in /tmp.
  for (auto it = fs::recursive_directory_iterator(Path("/tmp"), ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    const struct stat status = Status(it->path());
    EXPECT_FALSE(S_ISFIFO(status.st_mode)) << "a FIFO is left: " << it->path();
    // FIFOs are looked for at each depth, but GUID names only directly below /tmp (depth 0), so a
    // GUID folder deeper in a placed layout is no failure.
    if (it.depth() == 0) {
      EXPECT_FALSE(IsGuid(it->path().filename().string())) << "a GUID folder is left: " << it->path();
    }
  }
  // No secret in any log.
  for (auto it = fs::recursive_directory_iterator(Path(home + "/.local/state"), ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_regular_file(ignored)) continue;
    const std::string text = ReadAsOwner(it->path().string()).value_or("");
    // Secrets must not be empty strings: an empty one is found at position 0 of each text and
    // would fail on each regular file.
    for (const std::string& secret : expected.secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret is in " << it->path();
    }
  }
}

void Harness::ExpectNothingInstalled() const {
  std::error_code ignored;
  EXPECT_FALSE(fs::exists(Path(kLumeraFolder), ignored)) << "something was installed in " << kLumeraFolder;
  EXPECT_FALSE(fs::exists(Path(kDesktopCommon), ignored)) << "something was installed in " << kDesktopCommon;
  // Here an entry of whatever extension is a failure, while ExpectInstalled looks for .desktop.
  // The folder itself may exist empty or be absent; the two folders above must not exist at all.
  for (const auto& file : fs::directory_iterator(Path(kAutostart), ignored)) {
    ADD_FAILURE() << "a launch agent was installed: " << file.path();
  }
}

}  // namespace e2e
