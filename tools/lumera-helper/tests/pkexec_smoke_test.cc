// One real elevation through the elevation tool, where a person can answer its prompt: pkexec starts the built
// helper program for this process and the helper serves (a test program is not the maker's, so it is refused).
// Skipped as root (no prompt is needed there), without pkexec, and without a polkit authentication agent in a
// graphical session.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/elevation.h"
#include "testsupport/test_files.h"
#include "workflow/helper_tool_communicator.h"

namespace {

// A polkit authentication agent among the running processes.
bool AuthenticationAgentRuns() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string command = testsupport::ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
    for (char& c : command) c = c == '\0' ? ' ' : c;
    if (command.find("polkit") != std::string::npos &&
        (command.find("agent") != std::string::npos || command.find("authentication") != std::string::npos)) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

TEST(PkexecSmokeTest, TheElevationToolStartsTheHelperForThisProcess) {
  if (geteuid() == 0) GTEST_SKIP() << "runs as root: the helper starts without a prompt";
  if (access("/usr/bin/pkexec", X_OK) != 0) GTEST_SKIP() << "no pkexec";
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    GTEST_SKIP() << "not a graphical session";
  }
  if (!AuthenticationAgentRuns()) GTEST_SKIP() << "no polkit authentication agent to show the prompt";

  ASSERT_EQ(platform::GetElevation().StartPrivilegedHelper(HELPER_PROGRAM_PATH, getpid()).status, platform::kElevationGranted)
      << "answer the prompt with an administrator's password";
  HelperToolCommunicator client;
  std::string reply;
  EXPECT_EQ(client.sendMessageToHelperToolInternal(kHelperToolServiceName, kHelperVersionRequest, reply),
            kHelperRequestConnectionError)
      << "the helper serves, and refuses a program that is not the maker's";
}

}  // namespace
