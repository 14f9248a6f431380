// Opening the web sign-on URL in the configured browser: a script in the relocated /usr/bin records the argument
// vector it is started with; the fallbacks go to the default handler; both event senders hear of each outcome.
#include "app/system_browser_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "analytics/fakes/recording_analytics.h"
#include "app/fakes/application_context_fake.h"
#include "app/tests/app_test_support.h"
#include "platform/fakes/machine_name_fake.h"
#include "platform/fakes/process_launcher_fake.h"

namespace {

namespace fs = std::filesystem;

using Params = std::map<std::string, std::string>;

// The event's properties of these names (absent ones left out).
Params Only(const analytics_fakes::RecordedAnalyticsEvent& event, const std::vector<std::string>& names) {
  Params out;
  for (const std::string& name : names) {
    // A name the event lacks gets no key here, so comparing the whole map reports a property that
    // was not sent instead of matching it with an empty string.
    if (event.Has(name)) out[name] = event.Property(name);
  }
  return out;
}

// The fixture ties the fakes together: the context logs into the test's logger, and both the
// planted browser script and its record lie under the relocated root. GoogleTest builds a new
// fixture for each test, but the passes of a loop inside one test share it, which is why the loops
// clear the analytics, the log or the record themselves.
class SystemBrowserInfoTest : public ::testing::Test {
 protected:
  SystemBrowserInfoTest() : context(true) {
    context.logger = &logger;
    record = root.Path("/tmp/argv.txt");
  }

  // A browser executable that writes each of its arguments on a line of its own.
  void InstallRecordingBrowser(const std::string& folder, const std::string& name) {
    const std::string path = root.Path(folder + "/" + name);
    // The script writes to a ".part" file and renames it when done, so the record appears only
    // once it is complete and a reader that polls for it cannot see half a vector. "$0" goes
    // first, which makes the started path the first line.
    testsupport::WriteFile(path, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                     record + ".part\"\nmv \"" + record + ".part\" \"" + record + "\"\n");
    // The owner's execute bit is what lets the script be started as a browser.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // The recorded argument vector, once the detached browser has written it (bounded wait).
  std::vector<std::string> RecordedArgv() {
    // At most 500 sleeps of 10 ms, so about five seconds. Existence is enough to wait for, since
    // the rename puts the finished file in place.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> argv;
    std::istringstream lines(testsupport::ReadFile(record));
    // An empty argument comes back as an empty string, but one holding a line break would come
    // back as two entries.
    for (std::string line; std::getline(lines, line);) argv.push_back(line);
    return argv;
  }

  apptest::RelocatedRoot root;
  FakeApplicationContext context;
  apptest::RecordingAppLogger logger;
  analytics_fakes::RecordingAnalytics analytics;
  std::string record;
};

TEST_F(SystemBrowserInfoTest, ANamedBrowserGetsTheUrlAsItsOneArgument) {
  InstallRecordingBrowser("/usr/bin", "google-chrome-stable");
  const std::string planted = root.Path("/tmp/planted");
  // The URL would betray any shell on the way: either substitution would create the planted file,
  // and splitting at the spaces or stripping quotes would change the recorded vector.
  const std::string url = "https://sso.test/a?b=\"c\"&d=$(touch " + planted + ");e=`touch " + planted + "`;f='g' h";
  // All three spellings must find the same executable, while the events carry the name exactly as
  // configured, without normalising its case.
  for (const char* configured : {"Chrome", "CHROME", "chrome"}) {
    SCOPED_TRACE(configured);
    // A record left by the previous spelling would end the wait at once and pass for this one's.
    fs::remove(record);
    analytics.Clear();
    SystemBrowserInfo info(configured, {});
    std::string command;
    ASSERT_TRUE(openUrlInNamedBrowser(&info, url, command));
    // This compares only the text handed back; what was really started is read from the record
    // below.
    EXPECT_EQ(command, "open -a \"Google Chrome\" \"" + url + "\"");
    EXPECT_TRUE(openUrlInExternalBrowser(&info, url));
    EXPECT_EQ(RecordedArgv(), (std::vector<std::string>{root.Path("/usr/bin/google-chrome-stable"), url}));
    const auto qelt = analytics.Events("qelt");
    // ASSERT leaves the test here when the count is wrong, so the index below cannot run past the
    // end.
    ASSERT_EQ(qelt.size(), 1u);
    EXPECT_EQ(qelt[0].code, "MLMC_SERVICE");
    EXPECT_EQ(Only(qelt[0], {"eventType", "webSSOBrowser"}),
              (Params{{"eventType", "brix-webSSO-openBrowser-success"}, {"webSSOBrowser", configured}}));
    const auto ravix = analytics.Events("ravix");
    ASSERT_EQ(ravix.size(), 1u);
    EXPECT_EQ(Only(ravix[0], {"event.context_guid", "event.subcategory", "event.type", "event.subtype", "event.value",
                              "lmi.browser"}),
              (Params{{"event.context_guid", "brix-webSSO-openBrowser-success"},
                      {"event.subcategory", "SSO"},
                      {"event.type", "render"},
                      {"event.subtype", "system-browser"},
                      {"event.value", "browser"},
                      {"lmi.browser", configured}}));
  }
  // Checked once after the loop, which covers all three spellings.
  EXPECT_FALSE(fs::exists(planted));
}

// The two names lie in different folders to show that the name decides before the folder: a search
// that took /usr/local/bin first and accepted either name there would start firefox-esr.
TEST_F(SystemBrowserInfoTest, BrowsersAreLookedForInTheSystemFoldersInOrder) {
  InstallRecordingBrowser("/snap/bin", "firefox");
  InstallRecordingBrowser("/usr/local/bin", "firefox-esr");
  SystemBrowserInfo info("Firefox", {});
  EXPECT_TRUE(openUrlInExternalBrowser(&info, "https://sso.test/"));
  // firefox is preferred over firefox-esr wherever it is.
  EXPECT_EQ(RecordedArgv(), (std::vector<std::string>{root.Path("/snap/bin/firefox"), "https://sso.test/"}));
}

TEST_F(SystemBrowserInfoTest, UnknownMissingOrUnstartableBrowsersFallBackToTheDefaultHandler) {
  // The field identified says whether the browser's name is known, even if it cannot be started;
  // it selects the log expectations below.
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
  // Traced for two rows: "Lynx" is not a known name, so the event is the unidentified one and no
  // error is logged; "Opera" is known but nothing is installed under the root, so the event is the
  // fallback one and an error is logged. Both still end in one launch of the default handler.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A launcher made anew for each row starts with no requests, so the count of one belongs to
    // this row alone.
    platform::FakeProcessLauncher launcher;
    analytics.Clear();
    logger.Clear();
    SystemBrowserInfo info(row.browser, {});
    EXPECT_TRUE(openUrlInExternalBrowser(&info, "https://sso.test/login"));
    ASSERT_EQ(launcher.requests.size(), 1u);
    EXPECT_EQ(launcher.requests[0].arguments, std::vector<std::string>{"https://sso.test/login"});
    EXPECT_EQ(launcher.requests[0].path.find(root.root()), std::string::npos);  // the default handler
    const auto qelt = analytics.Events("qelt");
    ASSERT_EQ(qelt.size(), 1u);
    EXPECT_EQ(qelt[0].Property("eventType"), row.event);
    EXPECT_EQ(qelt[0].Property("webSSOBrowser"), row.browser);
    const auto ravix = analytics.Events("ravix");
    ASSERT_EQ(ravix.size(), 1u);
    EXPECT_EQ(ravix[0].Property("event.value"), row.value);
    // The equality checks both directions: an error line must be there for a known browser that
    // could not be used and must be absent for an unidentified one.
    EXPECT_EQ(logger.HasLevel(quil::QUIL_LOG_ERROR), row.identified);
    // For the empty name the expected text has two spaces in a row, "Browser  unidentified.",
    // because the name is put in as it is.
    if (!row.identified) {
      EXPECT_TRUE(logger.Has(quil::QUIL_LOG_INFO,
                             std::string("Browser ") + row.browser + " unidentified. Opening URL in default browser"));
    }
  }
}

// Opera is installed here, so the fallback can only come from the URL: a text beginning with
// dashes would reach the browser as an option rather than an address.
TEST_F(SystemBrowserInfoTest, AUrlThatIsNoOpenableTargetNeverReachesTheBrowser) {
  InstallRecordingBrowser("/usr/bin", "opera");
  platform::FakeProcessLauncher launcher;
  SystemBrowserInfo info("opera", {});
  EXPECT_TRUE(openUrlInExternalBrowser(&info, "--new-window=evil"));
  // The loop also holds when there are no requests; it only rules out a launch of the planted
  // opera.
  for (const platform::LaunchRequest& request : launcher.requests) EXPECT_NE(request.path, root.Path("/usr/bin/opera"));
  const auto qelt = analytics.Events("qelt");
  ASSERT_EQ(qelt.size(), 1u);
  EXPECT_EQ(qelt[0].Property("eventType"), "brix-webSSO-openBrowser-fallback");
}

TEST_F(SystemBrowserInfoTest, TheElevationExperimentNamesTheEventSubcategory) {
  platform::FakeProcessLauncher launcher;
  // The option stays the same for both passes, so the locale alone makes the difference: en_US
  // gives the elevation subcategory and en_GB plain "SSO".
  context.options["test"] = "nujm1";
  for (const char* locale : {"en_US", "en_GB"}) {
    SCOPED_TRACE(locale);
    context.locale = locale;
    analytics.Clear();
    SystemBrowserInfo info("", {});
    // The result is not read, since only the event's subcategory matters here.
    openUrlInExternalBrowser(&info, "https://sso.test/");
    const auto ravix = analytics.Events("ravix");
    ASSERT_EQ(ravix.size(), 1u);
    EXPECT_EQ(ravix[0].Property("event.subcategory"), std::string(locale) == "en_US" ? "Elevation+SSO+PII" : "SSO");
  }
}

// The limit itself, 10.12.0, is not before 10.12, and 11.0.0 shows that the major number is
// compared first: its minor 0 is below 12, yet the answer is false.
TEST(SystemBrowserInfoOsTest, OsVersionsBefore10_12) {
  EXPECT_TRUE(SystemBrowserInfo("", {10, 11, 6}).isOSBefore10_12());
  EXPECT_FALSE(SystemBrowserInfo("", {10, 12, 0}).isOSBefore10_12());
  EXPECT_FALSE(SystemBrowserInfo("", {11, 0, 0}).isOSBefore10_12());
  EXPECT_TRUE(SystemBrowserInfo("", {}).returnTrue());
  // The instance of a run holds no release, whatever the distribution's version says.
  const QUILUtils::OSUtils::OSVersion none{};
  EXPECT_EQ(SystemBrowserInfo::getInstance()->osVersion.major, none.major);
  // A release that was not filled in must not count as an old one, although its numbers may be
  // low.
  EXPECT_FALSE(SystemBrowserInfo::getInstance()->isOSBefore10_12());
}

TEST(MachineNameTest, PrettyNameThenHostNameThenUnknown) {
  // The first two fields are what the fake answers; the last two are the expected return value and
  // name.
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
    // The stale text proves that the name is overwritten in each case, including the one that
    // returns 255.
    std::string name = "stale";
    EXPECT_EQ(getMachineName(name), row.result);
    EXPECT_EQ(name, row.name);
  }
}

}  // namespace
