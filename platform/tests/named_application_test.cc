/*
 * Checks how an application's name leads to an executable below the sandbox's root, and how a URL
 * is then handed to it. The first test installs small scripts and compares the path found. The
 * second puts a fake launcher in place, so that no program starts and the recorded request can be
 * examined.
 */
#include "platform/named_application.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/fakes/process_launcher_fake.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;

class NamedApplicationTest : public ::testing::Test {
 protected:
  // The user at the console is made known with uid 1000; a launch by root must be carried out as
  // this user.
  NamedApplicationTest() { root.consoleUser().Set(platform::ConsoleUser{"anna", 1000, 1000, "/home/anna"}); }

  std::string RootPath(const std::string& relative) const { return root.Path("/" + relative); }

  // Without executable the file has read permission only. With no execute bit set, even root may
  // not run it, so the row holds for root too.
  void Install(const std::string& relative, bool executable = true) {
    testsupport::WriteFile(RootPath(relative), "#!/bin/sh\n");
    fs::permissions(RootPath(relative), executable ? fs::perms::owner_all : fs::perms::owner_read);
  }

  testsupport::Sandbox root;
};

TEST_F(NamedApplicationTest, ExecutablesAreFoundInTheSystemFoldersOnly) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, bool>> installed;  // path, executable
    const char* application;
    const char* expected;  // relative to the root; "" : none
  };
  const Row rows[] = {
      {"stable build", {{"usr/bin/google-chrome-stable", true}}, "Google Chrome", "usr/bin/google-chrome-stable"},
      {"preferred name first",
       {{"usr/bin/firefox-esr", true}, {"snap/bin/firefox", true}},
       "Firefox",
       "snap/bin/firefox"},
      {"usr/bin before usr/local/bin", {{"usr/local/bin/opera", true}, {"usr/bin/opera", true}}, "Opera",
       "usr/bin/opera"},
      {"not executable", {{"usr/bin/seamonkey", false}}, "Seamonkey", ""},
      {"other folders are not searched", {{"opt/bin/opera", true}}, "Opera", ""},
      {"names are exact", {{"usr/bin/opera", true}}, "opera", ""},
      {"no Linux build", {{"usr/bin/safari", true}}, "Safari", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from empty folders. Otherwise usr/bin/opera from an earlier row would be
    // found in the row that installs only opt/bin/opera.
    fs::remove_all(RootPath("usr"));
    fs::remove_all(RootPath("snap"));
    fs::remove_all(RootPath("opt"));
    for (const auto& [path, executable] : row.installed) Install(path, executable);
    // An empty expectation stays empty instead of becoming the path of the root.
    const std::string expected = *row.expected ? RootPath(row.expected) : "";
    EXPECT_EQ(platform::FindNamedApplicationExecutable(row.application), expected);
  }
}

TEST_F(NamedApplicationTest, TheUrlIsTheOnlyArgumentAndMustBeOpenable) {
  Install("usr/bin/opera");
  platform::FakeProcessLauncher launcher;
  // An argument that starts with a dash could be taken by the browser as an option, so it is
  // refused before anything is started.
  EXPECT_EQ(platform::OpenUrlInNamedApplication("Opera", "-remote evil"), platform::kNamedApplicationNotOpenable);
  EXPECT_EQ(platform::OpenUrlInNamedApplication("Opera", ""), platform::kNamedApplicationNotOpenable);
  // A name that is not known and a known one that is not installed have different results: only
  // opera is installed here.
  EXPECT_EQ(platform::OpenUrlInNamedApplication("Lynx", "https://a.test"), platform::kNamedApplicationUnknown);
  EXPECT_EQ(platform::OpenUrlInNamedApplication("Firefox", "https://a.test"), platform::kNamedApplicationMissing);
  // None of the four refusals may have reached the launcher.
  EXPECT_TRUE(launcher.requests.empty());
  EXPECT_EQ(platform::OpenUrlInNamedApplication("Opera", "https://a.test/x y"), platform::kNamedApplicationStarted);
  ASSERT_EQ(launcher.requests.size(), 1u);
  EXPECT_EQ(launcher.requests[0].path, RootPath("usr/bin/opera"));
  // The URL with its space arrives as one argument, neither split nor escaped.
  EXPECT_EQ(launcher.requests[0].arguments, std::vector<std::string>{"https://a.test/x y"});
  EXPECT_TRUE(launcher.requests[0].detached);
  // Only root can start a program as someone else, so the user in the request is checked only
  // then.
  if (geteuid() == 0) {
    ASSERT_TRUE(launcher.requests[0].asUser.has_value());
    EXPECT_EQ(launcher.requests[0].asUser->uid, 1000u);
  }
  launcher.outcome.started = false;
  EXPECT_EQ(platform::OpenUrlInNamedApplication("Opera", "https://a.test"), platform::kNamedApplicationNotStarted);
}

}  // namespace
