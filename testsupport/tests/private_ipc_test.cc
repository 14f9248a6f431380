#include "testsupport/private_ipc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

std::string IpcNamespaceOf(const std::string& process) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + process + "/ns/ipc", error).string();
}

// This executable links the object that enters the namespace before main.
TEST(PrivateIpcTest, TheTestProcessHasANamespaceOfItsOwnThatItsChildrenShare) {
  if (geteuid() != 0) GTEST_SKIP() << "making a namespace needs root";
  const std::string own = IpcNamespaceOf("self");
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own, IpcNamespaceOf(std::to_string(getppid())));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(IpcNamespaceOf("self") == own ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// With a second thread running, the calling thread alone would move: the process stays where it is.
TEST(PrivateIpcTest, AProcessWithThreadsStaysInItsNamespace) {
  const std::string before = IpcNamespaceOf("self");
  std::promise<void> release;
  std::thread other([&] { release.get_future().wait(); });
  EXPECT_FALSE(testsupport::EnterPrivateIpcNamespace());
  release.set_value();
  other.join();
  EXPECT_EQ(IpcNamespaceOf("self"), before);
}

}  // namespace
