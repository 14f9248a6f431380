// Which program a process runs and which program a path names: process handles that outlive their number, the
// executable of a running process, program files opened for running, the root-only rule for programs root starts
// by path, and a program run from its descriptor whatever its path names by then.
#include "platform/program_identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/process_launcher.h"
#include "testsupport/forked_child.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;

constexpr char kShell[] = "/bin/sh";

class ProgramIdentityTest : public ::testing::Test {
 protected:
  // A copy of the shell, `mode`.
  std::string Program(const std::string& name, mode_t mode = 0755) {
    const std::string path = sandbox_.Join(name);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(kShell, path, fs::copy_options::overwrite_existing);
    chmod(path.c_str(), mode);
    return path;
  }
  testsupport::Sandbox sandbox_;
};

TEST_F(ProgramIdentityTest, AHandleTellsWhenItsProcessHasEndedAndOnlyThen) {
  testsupport::ForkedChild child([](int) { pause(); });
  platform::UniqueFd handle = platform::OpenProcessHandle(child.pid);
  ASSERT_TRUE(handle.valid());
  EXPECT_FALSE(platform::ProcessEnded(handle.get()));
  const pid_t pid = child.pid;
  child.Kill();
  EXPECT_TRUE(platform::ProcessEnded(handle.get()));
  EXPECT_FALSE(platform::OpenProcessHandle(pid).valid()) << "a process that is gone has no handle";
  EXPECT_FALSE(platform::OpenProcessHandle(-5).valid());
  EXPECT_TRUE(platform::ProcessEnded(-1));
}

TEST_F(ProgramIdentityTest, AProcesssExecutableIsTheFileAtThePathItNames) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> afterStart;
    bool accepted;
  } rows[] = {
      {"as it was started", [](const std::string&) {}, true},
      {"replaced at its path", [this](const std::string& path) {
         const std::string other = Program("other");
         fs::rename(other, path);
       }, false},
      {"removed", [](const std::string& path) { fs::remove(path); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = Program("running");
    const std::string fifo = sandbox_.Join("never-written");
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string command = "read x < '" + fifo + "'";
    // The shell copy waits in the open of a FIFO nobody writes.
    testsupport::ForkedChild child([&](int) {
      execl(path.c_str(), path.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(97);
    });
    // The child runs the copy once /proc says so.
    for (int i = 0; i < 5000; ++i) {
      char target[4096] = {};
      if (readlink(("/proc/" + std::to_string(child.pid) + "/exe").c_str(), target, sizeof target - 1) > 0 &&
          path == target) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    row.afterStart(path);
    const platform::ProgramFile executable = platform::OpenProcessExecutable(child.pid);
    EXPECT_EQ(executable.ok(), row.accepted) << executable.reason;
    if (row.accepted) {
      EXPECT_EQ(executable.path, path);
    }
  }
}

TEST_F(ProgramIdentityTest, OnlyARegularExecutableFileOpensForRunning) {
  const std::string program = Program("program");
  fs::create_symlink(program, sandbox_.Join("link"));
  ASSERT_EQ(mkfifo(sandbox_.Join("fifo").c_str(), 0755), 0);
  Program("plain", 0644);
  fs::create_directories(sandbox_.Join("folder"));
  const struct {
    const char* name;
    bool opens;
  } rows[] = {
      {"program", true}, {"link", false}, {"fifo", false}, {"plain", false}, {"folder", false}, {"missing", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::ProgramFile file = platform::OpenProgramFile(sandbox_.Join(row.name));
    EXPECT_EQ(file.ok(), row.opens) << file.reason;
    if (file.ok()) {
      EXPECT_TRUE(platform::StillNamedBy(file.fd.get(), sandbox_.Join(row.name)));
    }
  }
}

TEST_F(ProgramIdentityTest, RootMayStartByPathOnlyWhatNobodyElseCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the rule is about root's files";
  const struct {
    const char* name;
    std::function<std::string()> make;
    bool rootOwned;
  } rows[] = {
      {"root's program in root's folders", [this] { return Program("a/b/program"); }, true},
      {"in a sticky folder all may write", [this] {
         const std::string path = Program("sticky/program");
         chmod(sandbox_.Join("sticky").c_str(), 01777);
         return path;
       }, true},
      {"in a folder all may write", [this] {
         const std::string path = Program("open/program");
         chmod(sandbox_.Join("open").c_str(), 0777);
         return path;
       }, false},
      {"a program its group may write", [this] { return Program("group/program", 0775); }, false},
      {"another user's program", [this] {
         const std::string path = Program("theirs/program");
         EXPECT_EQ(chown(path.c_str(), 4321, 4321), 0);
         return path;
       }, false},
      {"another user's folder", [this] {
         const std::string path = Program("their-folder/program");
         EXPECT_EQ(chown(sandbox_.Join("their-folder").c_str(), 4321, 4321), 0);
         return path;
       }, false},
      {"a link to root's program", [this] {
         fs::create_symlink(Program("target/program"), sandbox_.Join("program-link"));
         return sandbox_.Join("program-link");
       }, false},
      {"a linked folder", [this] {
         Program("real/program");
         fs::create_symlink(sandbox_.Join("real"), sandbox_.Join("linked"));
         return sandbox_.Join("linked/program");
       }, false},
      {"a folder as the program", [this] {
         fs::create_directories(sandbox_.Join("a-folder"));
         return sandbox_.Join("a-folder");
       }, false},
      {"\"..\" in the path", [this] {
         Program("up/program");
         return sandbox_.Join("up/../up/program");
       }, false},
      {"a relative path", [] { return std::string("relative/program"); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = row.make();
    std::string reason;
    EXPECT_EQ(platform::IsRootOwnedAllTheWay(path, &reason), row.rootOwned) << reason;
    EXPECT_EQ(reason.empty(), row.rootOwned);
  }
}

TEST_F(ProgramIdentityTest, AProgramRunFromItsDescriptorIsTheOneOpenedWithTheEnvironmentAndInputGiven) {
  const std::string path = Program("program");
  platform::ProgramFile opened = platform::OpenProgramFile(path);
  ASSERT_TRUE(opened.ok()) << opened.reason;
  // What the path names changes before the start: the file opened is what runs.
  testsupport::WriteFile(sandbox_.Join("impostor"), "#!/bin/sh\nexit 1\n");
  chmod(sandbox_.Join("impostor").c_str(), 0755);
  fs::rename(sandbox_.Join("impostor"), path);

  platform::LaunchRequest request;
  request.path = path;
  request.arguments = {"-c", "[ \"$PKEXEC_UID\" = 42 ] && [ -z \"$HOME\" ] && "
                             "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] && exit 7; exit 3"};
  request.executableFd = opened.fd.get();
  request.environment = std::vector<std::string>{"PKEXEC_UID=42", "PATH=/usr/bin:/bin"};
  request.inputFromNull = true;
  platform::ProcessLauncher& launcher = platform::GetProcessLauncher();
  const platform::LaunchOutcome outcome = launcher.Launch(request);
  ASSERT_TRUE(outcome.started) << outcome.error;
  int status = -1;
  ASSERT_TRUE(launcher.WaitForExit(outcome.pid, &status));
  EXPECT_EQ(status, 7);
}

}  // namespace
