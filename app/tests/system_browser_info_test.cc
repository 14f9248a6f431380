// Opening the web sign-on URL in the configured browser: a script in the relocated /usr/bin records the argument
// vector it is started with; the fallbacks go to the default handler; both event senders hear of each outcome.
#include "app/system_browser_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/fakes/application_context_fake.h"
#include "app/tests/app_test_support.h"
#include "platform/fakes/machine_name_fake.h"
#include "platform/fakes/process_launcher_fake.h"

namespace {

namespace fs = std::filesystem;

struct SentEvents {
  std::vector<std::pair<std::string, QELTWrapper::Params>> qelt;
  std::vector<RavixWrapper::Params> ravix;
};

class SystemBrowserInfoTest : public ::testing::Test {
 protected:
  SystemBrowserInfoTest() : context(true) {
    context.logger = &logger;
    QELTWrapper::setEventSink([this](const std::string& code, const QELTWrapper::Params& params) {
      events.qelt.emplace_back(code, params);
    });
    RavixWrapper::setEventSink([this](const RavixWrapper::Params& params) {
      events.ravix.push_back(params);
      return true;
    });
    record = root.Path("/tmp/argv.txt");
  }
  ~SystemBrowserInfoTest() override {
    QELTWrapper::setEventSink(nullptr);
    RavixWrapper::setEventSink(nullptr);
  }

  // A browser executable that writes each of its arguments on a line of its own.
  void InstallRecordingBrowser(const std::string& folder, const std::string& name) {
    const std::string path = root.Path(folder + "/" + name);
    testsupport::WriteFile(path, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                     record + ".part\"\nmv \"" + record + ".part\" \"" + record + "\"\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // The recorded argument vector, once the detached browser has written it (bounded wait).
  std::vector<std::string> RecordedArgv() {
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> argv;
    std::istringstream lines(testsupport::ReadFile(record));
    for (std::string line; std::getline(lines, line);) argv.push_back(line);
    return argv;
  }

  apptest::RelocatedRoot root;
  FakeApplicationContext context;
  apptest::RecordingAppLogger logger;
  SentEvents events;
  std::string record;
};

TEST_F(SystemBrowserInfoTest, ANamedBrowserGetsTheUrlAsItsOneArgument) {
  InstallRecordingBrowser("/usr/bin", "google-chrome-stable");
  const std::string planted = root.Path("/tmp/planted");
  const std::string url = "https://sso.test/a?b=\"c\"&d=$(touch " + planted + ");e=`touch " + planted + "`;f='g' h";
  for (const char* configured : {"Chrome", "CHROME", "chrome"}) {
    SCOPED_TRACE(configured);
    fs::remove(record);
    events = SentEvents();
    SystemBrowserInfo info(configured, {});
    std::string command;
    ASSERT_TRUE(openUrlInNamedBrowser(&info, url, command));
    EXPECT_EQ(command, "open -a \"Google Chrome\" \"" + url + "\"");
    EXPECT_TRUE(openUrlInExternalBrowser(&info, url));
    EXPECT_EQ(RecordedArgv(), (std::vector<std::string>{root.Path("/usr/bin/google-chrome-stable"), url}));
    ASSERT_EQ(events.qelt.size(), 1u);
    EXPECT_EQ(events.qelt[0].first, "MLMC_SERVICE");
    EXPECT_EQ(events.qelt[0].second,
              (QELTWrapper::Params{{"eventType", "brix-webSSO-openBrowser-success"}, {"webSSOBrowser", configured}}));
    ASSERT_EQ(events.ravix.size(), 1u);
    EXPECT_EQ(events.ravix[0], (RavixWrapper::Params{{"event.context_guid", "brix-webSSO-openBrowser-success"},
                                                      {"event.subcategory", "SSO"},
                                                      {"event.type", "render"},
                                                      {"event.subtype", "system-browser"},
                                                      {"event.value", "browser"},
                                                      {"lmi.browser", configured}}));
  }
  EXPECT_FALSE(fs::exists(planted));
}

TEST_F(SystemBrowserInfoTest, BrowsersAreLookedForInTheSystemFoldersInOrder) {
  InstallRecordingBrowser("/snap/bin", "firefox");
  InstallRecordingBrowser("/usr/local/bin", "firefox-esr");
  SystemBrowserInfo info("Firefox", {});
  EXPECT_TRUE(openUrlInExternalBrowser(&info, "https://sso.test/"));
  // firefox is preferred over firefox-esr wherever it is.
  EXPECT_EQ(RecordedArgv(), (std::vector<std::string>{root.Path("/snap/bin/firefox"), "https://sso.test/"}));
}

TEST_F(SystemBrowserInfoTest, UnknownMissingOrUnstartableBrowsersFallBackToTheDefaultHandler) {
  struct Row {
    const char* name;
    const char* browser;
    bool identified;
    const char* event;
    const char* value;
  };
  const Row rows[] = {
      {"missing key", "", false, "brix-webSSO-openBrowser-unidentified", "default-system-browser"},
      {"unknown browser", "Lynx", false, "brix-webSSO-openBrowser-unidentified", "default-system-browser"},
      {"not installed", "Opera", true, "brix-webSSO-openBrowser-fallback", "system-browser"},
      {"no Linux build", "Safari", true, "brix-webSSO-openBrowser-fallback", "system-browser"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::FakeProcessLauncher launcher;
    events = SentEvents();
    logger.entries.clear();
    SystemBrowserInfo info(row.browser, {});
    EXPECT_TRUE(openUrlInExternalBrowser(&info, "https://sso.test/login"));
    ASSERT_EQ(launcher.requests.size(), 1u);
    EXPECT_EQ(launcher.requests[0].arguments, std::vector<std::string>{"https://sso.test/login"});
    EXPECT_EQ(launcher.requests[0].path.find(root.root()), std::string::npos);  // the default handler
    ASSERT_EQ(events.qelt.size(), 1u);
    EXPECT_EQ(events.qelt[0].second.at("eventType"), row.event);
    EXPECT_EQ(events.qelt[0].second.at("webSSOBrowser"), row.browser);
    ASSERT_EQ(events.ravix.size(), 1u);
    EXPECT_EQ(events.ravix[0].at("event.value"), row.value);
    EXPECT_EQ(logger.HasLevel(quil::QUIL_LOG_ERROR), row.identified);
    if (!row.identified) {
      EXPECT_TRUE(logger.Has(quil::QUIL_LOG_INFO,
                             std::string("Browser ") + row.browser + " unidentified. Opening URL in default browser"));
    }
  }
}

TEST_F(SystemBrowserInfoTest, AUrlThatIsNoOpenableTargetNeverReachesTheBrowser) {
  InstallRecordingBrowser("/usr/bin", "opera");
  platform::FakeProcessLauncher launcher;
  SystemBrowserInfo info("opera", {});
  EXPECT_TRUE(openUrlInExternalBrowser(&info, "--new-window=evil"));
  for (const platform::LaunchRequest& request : launcher.requests) EXPECT_NE(request.path, root.Path("/usr/bin/opera"));
  ASSERT_EQ(events.qelt.size(), 1u);
  EXPECT_EQ(events.qelt[0].second.at("eventType"), "brix-webSSO-openBrowser-fallback");
}

TEST_F(SystemBrowserInfoTest, TheElevationExperimentNamesTheEventSubcategory) {
  platform::FakeProcessLauncher launcher;
  context.options["test"] = "nujm1";
  for (const char* locale : {"en_US", "en_GB"}) {
    SCOPED_TRACE(locale);
    context.locale = locale;
    events = SentEvents();
    SystemBrowserInfo info("", {});
    openUrlInExternalBrowser(&info, "https://sso.test/");
    ASSERT_EQ(events.ravix.size(), 1u);
    EXPECT_EQ(events.ravix[0].at("event.subcategory"), std::string(locale) == "en_US" ? "Elevation+SSO+PII" : "SSO");
  }
}

TEST(SystemBrowserInfoOsTest, OsVersionsBefore10_12) {
  EXPECT_TRUE(SystemBrowserInfo("", {10, 11, 6}).isOSBefore10_12());
  EXPECT_FALSE(SystemBrowserInfo("", {10, 12, 0}).isOSBefore10_12());
  EXPECT_FALSE(SystemBrowserInfo("", {11, 0, 0}).isOSBefore10_12());
  EXPECT_TRUE(SystemBrowserInfo("", {}).returnTrue());
}

TEST(MachineNameTest, PrettyNameThenHostNameThenUnknown) {
  struct Row {
    const char* pretty;
    const char* host;
    int result;
    const char* name;
  };
  const Row rows[] = {
      {"Anna's Laptop", "anna-lt", 0, "Anna's Laptop"},
      {"", "anna-lt", 0, "anna-lt"},
      {"", "", 255, "unknown-machine"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::FakeMachineName names;
    names.prettyName = row.pretty;
    names.hostName = row.host;
    std::string name = "stale";
    EXPECT_EQ(getMachineName(name), row.result);
    EXPECT_EQ(name, row.name);
  }
}

}  // namespace
