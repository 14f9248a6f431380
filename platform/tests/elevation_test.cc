// Elevation as root, where no prompt is needed: the helper program started directly and awaited until it says it
// serves, programs run with privileges, and the elevation tool's caller.
#include "platform/elevation.h"

#include "platform/console_user.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: as root the helper starts without the elevation tool";
  }
  // A helper program: a shell script that records its arguments and then does `then`.
  std::string Helper(const std::string& then) {
    const std::string path = sandbox_.Join("helper");
    testsupport::WriteFile(path, "#!/bin/sh\necho \"$@\" > '" + path + ".args'\n" + then + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  testsupport::Sandbox sandbox_;
};

TEST_F(ElevationTest, TheHelperStartedForAProcessIsGrantedOnceItSaysItServes) {
  const struct {
    const char* name;
    std::string then;
    int status;
  } rows[] = {
      {"says it serves", "echo ready", platform::kElevationGranted},
      {"ends without a word", "exit 3", platform::kElevationFailed},
      {"says something else", "echo listening", platform::kElevationFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string helper = Helper(row.then);
    EXPECT_EQ(platform::GetElevation().StartPrivilegedHelper(helper, 4242), row.status);
    EXPECT_EQ(testsupport::ReadFile(helper + ".args"), "--serve --client-pid=4242\n");
  }
  EXPECT_EQ(platform::GetElevation().StartPrivilegedHelper(sandbox_.Join("missing"), 4242), platform::kElevationFailed);
}

TEST_F(ElevationTest, AProgramRunWithPrivilegesStartsAtOnceWithItsArguments) {
  const std::string program = Helper("exit 0");
  EXPECT_EQ(platform::GetElevation().RunWithPrivileges(program, {"--pipename=P", "--locale=en_US"}),
            platform::kElevationGranted);
  for (int i = 0; i < 5000 && testsupport::ReadFile(program + ".args").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(testsupport::ReadFile(program + ".args"), "--pipename=P --locale=en_US\n");
}

TEST(ElevationCallerTest, TheCallerIsADecimalUserIdAndItsEntryNamesIt) {
  const char* saved = getenv("PKEXEC_UID");
  const std::string restore = saved ? saved : "";
  const struct {
    const char* value;
    std::optional<uid_t> caller;
  } rows[] = {{"1000", 1000}, {"0", 0}, {"", std::nullopt}, {"10x", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    setenv("PKEXEC_UID", row.value, 1);
    EXPECT_EQ(platform::ElevationToolCaller(), row.caller);
  }
  if (saved) {
    setenv("PKEXEC_UID", restore.c_str(), 1);
  } else {
    unsetenv("PKEXEC_UID");
  }
  const std::vector<std::string> environment = platform::PlainRootEnvironment(1000);
  EXPECT_EQ(std::vector<std::string>(environment.begin(), environment.begin() + 5),
            (std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      "HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/sh"}));
  EXPECT_EQ(environment.back(), "PKEXEC_UID=1000");
  EXPECT_EQ(platform::PlainRootEnvironment(std::nullopt).back().rfind("PKEXEC_UID=", 0), std::string::npos);
}

}  // namespace
