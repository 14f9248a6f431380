// The collection wrapper: global parameters from start-up, session parameters before each event, the event
// builders, the workflow names, the quit event and failures of the back end.
#include "analytics/ravix_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "analytics/tests/wrapper_fixture.h"

namespace analytics_test {
namespace {

class RavixWrapperTest : public WrapperTest {
 protected:
  // Sends one fixed launch event and takes it out of the recorder, so that the next call finds
  // only its own event. The extra pairs are handed over as the caller's own properties, which lets
  // a test see how they fare against the wrapper's parameters.
  RecordedAnalyticsEvent SendOne(RavixWrapper* wrapper, const Params& extra = {}) {
    EXPECT_TRUE(wrapper->sendEvent("brix-launch", "Boot Strap", "click", "binary", "", extra));
    return TakeOne("ravix");
  }
};

TEST_F(RavixWrapperTest, StartUpGathersTheInstallerMachineAndLaunchConfiguration) {
  // The launch values are edited before the instance exists, because init gathers them into the
  // global parameters that go with each later event.
  context_.Edit([](auto& v) {
    v.locale = "de_DE";
    v.sapCode = "";
    v.productName = "";
    v.installerClientId = "installer-client";
    v.contextParams = "{\"a\":\"b\"}";
    v.contextParamsString = "a=b";
  });
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  ASSERT_TRUE(wrapper->init(false));
  EXPECT_EQ(analytics_.Calls("ravix").environment, 2);
  const RecordedAnalyticsEvent event = SendOne(wrapper);

  EXPECT_EQ(event.code, "qbdeployer-agentsvc");
  EXPECT_EQ(event.type, "dravel");
  EXPECT_EQ(event.key, "qbdeployer-agentsvc");
  EXPECT_EQ(event.mode, 2);
  // Only cuts the event down to the listed keys, and a listed key that the event lacks is simply
  // missing from the result. The comparison thus checks values and presence together. Empty
  // sapCode and productName still appear, as content.id and content.name with empty text.
  EXPECT_EQ(Only(event, {"event.workflow", "event.category", "event.offline", "event.language", "event.user_agent",
                         "env.com.name", "env.fw.name", "content.id", "content.name", "consumer.client_id",
                         "consumer.name", "source.name", "source.platform", "source.version", "source.client_id",
                         "source.os_version", "context.guid", "context.init", "context.params", "ui.view_type",
                         "lmi.brix_version", "lmi.webContext"}),
            (Params{{"event.workflow", "Bootstrap"},
                    {"event.category", "DESKTOP"},
                    {"event.offline", "false"},
                    {"event.language", "de_DE"},
                    {"event.user_agent", "Lumera/5.3.0.48/Linux-10.15"},
                    {"env.com.name", "LM Installer"},
                    {"env.fw.name", "fresh"},
                    {"content.id", ""},
                    {"content.name", ""},
                    {"consumer.client_id", "KLMC"},
                    {"consumer.name", "Morva Lumera"},
                    {"source.name", "LM Installer"},
                    {"source.platform", "linux"},
                    {"source.version", "5.3.0.48"},
                    {"source.client_id", "installer-client"},
                    {"source.os_version", "10.15.7:64"},
                    {"context.guid", "{5A1C0E2D-7B34-4F8A-9C61-0D2E3F4A5B6C}"},
                    {"context.init", "true"},
                    {"context.params", "a=b"},
                    {"ui.view_type", "ui"},
                    {"lmi.brix_version", "5.3.0.48"},
                    {"lmi.webContext", "{\"a\":\"b\"}"}}));
  // Unlike content.id, these keys are left out altogether when there is no value for them, so the
  // test looks for absence and not for empty text.
  for (const char* absent : {"event.visitor_guid", "exp.campaign_id", "exp.variation_id", "event.org_guid",
                             "event.session_guid", "event.user_guid", "lmi.current_version"}) {
    EXPECT_FALSE(event.Has(absent)) << absent;
  }
  // The device id is the stored workflow id with its braces.
  const std::string device = event.Property("event.device_guid");
  // 36 characters of id plus the two braces make 38. The manager strips braces only from an id it
  // fills in itself, so one supplied by the wrapper keeps them.
  ASSERT_EQ(device.size(), 38u);
  EXPECT_EQ(device.front(), '{');
  EXPECT_EQ(device.back(), '}');
}

TEST_F(RavixWrapperTest, LaunchConfigurationValuesAndModesShowInTheGlobalParameters) {
  context_.Edit([](auto& v) {
    v.visitorGuid = "visitor";
    v.campaignId = "campaign";
    v.variationId = "variation";
    // A context guid given at launch is passed on unchanged and turns context.init to "false"; in
    // the start-up test, whose edit gives none, it is "true".
    v.contextGuid = "{given}";
    v.silent = true;
    v.stage = true;
  });
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  // Set ahead of init, so that env.fw.name comes out as "update" where the start-up test gets
  // "fresh".
  wrapper->isUpdate = true;
  wrapper->init(false);
  // The stage flag selects environment 1; the start-up test, which leaves it alone, gets 2.
  EXPECT_EQ(analytics_.Calls("ravix").environment, 1);
  // lmi.webContext is listed here but has no expected pair below, which asserts that it is absent
  // when no context parameters were given.
  EXPECT_EQ(Only(SendOne(wrapper), {"event.visitor_guid", "exp.campaign_id", "exp.variation_id", "context.guid",
                                    "context.init", "ui.view_type", "env.fw.name", "lmi.webContext"}),
            (Params{{"event.visitor_guid", "visitor"},
                    {"exp.campaign_id", "campaign"},
                    {"exp.variation_id", "variation"},
                    {"context.guid", "{given}"},
                    {"context.init", "false"},
                    {"ui.view_type", "cli"},
                    {"env.fw.name", "update"}}));
}

// ESD beats everything, EDT beats a component, and "LM Installer" is the fallback. For the
// "component" row the first event says "Illustrator", and once the EDT text turns "true" the same
// instance says "EDT"; in the ESD row both stay "ESD".
TEST_F(RavixWrapperTest, ComponentNameFollowsEsdThenComponentThenEdt) {
  struct Row {
    const char* name;
    bool esd;
    const char* component;
    const char* beforeEdt;  // while the EDT text is not "true"
    const char* withEdt;    // once it is
  };
  const Row rows[] = {
      {"ESD over a component", true, "Illustrator", "ESD", "ESD"},
      {"component", false, "Illustrator", "Illustrator", "EDT"},
      {"no component", false, "", "LM Installer", "EDT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    context_.Edit([&](auto& v) {
      v.component = row.component;
      v.edtWorkflow = "false";
    });
    RavixWrapper* wrapper = RavixWrapper::getInstance();
    wrapper->init(row.esd);
    EXPECT_EQ(SendOne(wrapper).Property("env.com.name"), row.beforeEdt);
    // Changed after init on purpose: the component name has to follow the EDT text for each event
    // and not be frozen at start-up.
    context_.Edit([](auto& v) { v.edtWorkflow = "true"; });
    EXPECT_EQ(SendOne(wrapper).Property("env.com.name"), row.withEdt);
    // A second send under the same setting shows that the name stays put once it has switched.
    EXPECT_EQ(SendOne(wrapper).Property("env.com.name"), row.withEdt);
    // Without the release, the next row would call init on an instance that still carries this
    // row's name.
    RavixWrapper::releaseInstance();
  }
}

TEST_F(RavixWrapperTest, SessionParametersAreRefreshedAndWinOverTheEventsOwn) {
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  wrapper->init(false);
  // These values arrive after init, so they can reach the event only if the wrapper reads the
  // context again before sending.
  context_.Edit([](auto& v) {
    v.userGuid = "user-1";
    v.serviceLevel = "CS_LVL_2";
    v.serviceCode = "code-1";
    v.countryCode = "FR";
    v.orgIdsJoined = "org1,org2";
    v.sessionId = "session";
    v.desktopAppVersion = "6.1.0";
  });
  // The installed version is a field on the wrapper, not a context value, and is the source of
  // lmi.current_version.
  wrapper->installedVersion = "5.9.0";
  // The two extra pairs show both outcomes: event.user_guid collides with a session parameter and
  // loses to "user-1", while caller.key has no rival and passes through.
  RecordedAnalyticsEvent event = SendOne(wrapper, {{"event.user_guid", "caller"}, {"caller.key", "kept"}});
  // One desktop app version, 6.1.0, feeds three keys: env.com.version, consumer.version and
  // content.author.
  EXPECT_EQ(Only(event, {"event.user_guid", "user.service_level", "user.service_code", "lmi.countryCode",
                         "event.org_guid", "event.session_guid", "env.com.version", "consumer.version",
                         "content.author", "lmi.current_version", "caller.key"}),
            (Params{{"event.user_guid", "user-1"},
                    {"user.service_level", "CS_LVL_2"},
                    {"user.service_code", "code-1"},
                    {"lmi.countryCode", "FR"},
                    {"event.org_guid", "org1,org2"},
                    {"event.session_guid", "session"},
                    {"env.com.version", "6.1.0"},
                    {"consumer.version", "6.1.0"},
                    {"content.author", "6.1.0"},
                    {"lmi.current_version", "5.9.0"},
                    {"caller.key", "kept"}}));

  // Emptied values keep what was set before; a setter's new value replaces it.
  context_.Edit([](auto& v) {
    // Assigning a fresh Values would also wipe the logger pointer, so it is saved and put back
    // around the reset.
    void* logger = v.logger;
    v = analytics_fakes::FakeInstallerAnalyticsContext::Values();
    v.logger = logger;
  });
  // An empty string given to a setter counts as "no news", just like an emptied context value, so
  // "FR" from the earlier refresh survives.
  wrapper->setCountryCode("");
  event = SendOne(wrapper);
  EXPECT_EQ(event.Property("lmi.countryCode"), "FR");
  EXPECT_EQ(event.Property("event.user_guid"), "user-1");
  // The context's service code is empty by now, so the refresh before the send does not overwrite
  // "code-2".
  wrapper->setServiceCode("code-2");
  EXPECT_EQ(SendOne(wrapper).Property("user.service_code"), "code-2");

  // Properties go to the back end in ascending key order.
  std::vector<std::string> names;
  for (const auto& property : event.properties) names.push_back(property.first);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(RavixWrapperTest, TheProcessorNameArrivesFromItsThread) {
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  wrapper->init(false);
  RecordedAnalyticsEvent event;
  // The name is looked up on a separate thread, so early events may lack it. Each try sends a new
  // event, because one already recorded cannot gain the property later. 500 tries with 2 ms pauses
  // allow about a second of sleeping before the check below fails.
  for (int i = 0; i < 500; ++i) {
    event = SendOne(wrapper);
    if (event.Has("source.device")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(event.Property("source.device"), "Test CPU @ 2.40GHz");
}

TEST_F(RavixWrapperTest, AFailedBackEndInitIsLoggedAndTheWrapperStillSends) {
  // The failure is armed before init, which is the call that starts the back end. Init still
  // returns true, so a caller cannot tell from the result that the back end refused; only the log
  // shows it.
  analytics_.FailNext(analytics_fakes::RecordingAnalytics::Failure::kInit);
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  EXPECT_TRUE(wrapper->init(false));
  EXPECT_TRUE(testing_log::Logged(logger_, "Failed to initialize Ravix framework"));
  EXPECT_EQ(SendOne(wrapper).Property("event.workflow"), "Bootstrap");
}

TEST_F(RavixWrapperTest, UnknownBitnessLeavesItEmpty) {
  // The value has the form version:bits, "10.15.7:64" in the start-up test. With no uname answer
  // the version and the colon remain and the part after the colon is empty.
  uname_.Set(std::nullopt);
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  wrapper->init(false);
  EXPECT_EQ(SendOne(wrapper).Property("source.os_version"), "10.15.7:");
  EXPECT_TRUE(testing_log::Logged(logger_, "Error getting the OS Bitness"));
}

TEST_F(RavixWrapperTest, EventBuildersFillTheirKeys) {
  struct Row {
    const char* name;
    bool error;
    std::string context, subcategory, type, subtype, value;
    int32_t code, secondCode;
    Params extra;
    Params expected;
    std::vector<std::string> absent;
  };
  // A zero code means "none". 206 and 4 are joined as "206|4", 12 and 0 give "12", and 0 with 4
  // gives no event.error_code at all, as a second code does not count without a first. A builder's
  // own keys win over the caller's, so event.type "caller" becomes "check". An empty subcategory
  // is replaced by the workflow name in a plain event but kept empty in an error event.
  const std::vector<Row> rows = {
      {"event with value", false, "brix-vask-launch", "Boot Strap", "check", "vask-installed", "yes", 0, 0,
       {{"event.type", "caller"}, {"lmi.x", "1"}},
       {{"event.context_guid", "brix-vask-launch"}, {"event.subcategory", "Boot Strap"}, {"event.type", "check"},
        {"event.subtype", "vask-installed"}, {"event.value", "yes"}, {"lmi.x", "1"}},
       {}},
      {"empty context and value", false, "", "Survey", "render", "survey", "", 0, 0, {},
       {{"event.subcategory", "Survey"}, {"event.type", "render"}, {"event.subtype", "survey"}},
       {"event.context_guid", "event.value"}},
      {"empty subcategory takes the workflow name", false, "x", "", "render", "screen", "", 0, 0, {},
       {{"event.subcategory", "Boot Strap"}}, {}},
      {"error with two codes", true, "MLMC_BOOTSTRAP_DL_RETRY", "", "", "retry", "", 206, 4,
       {{"event.value", "35"}},
       {{"event.context_guid", "MLMC_BOOTSTRAP_DL_RETRY"}, {"event.subcategory", ""}, {"event.type", "error"},
        {"event.subtype", "retry"}, {"event.error_code", "206|4"}, {"event.value", "35"}},
       {}},
      {"error with one code", true, "brix-init-failure", "Boot Strap", "", "binary", "", 12, 0, {},
       {{"event.error_code", "12"}}, {}},
      {"second code without a first", true, "brix-init-failure", "Boot Strap", "", "binary", "", 0, 4, {},
       {{"event.error_type", "harn"}, {"event.error_desc", "desc"}}, {"event.error_code"}},
  };
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  wrapper->init(false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.error) {
      // The error builder takes no type or value: the type is "error" by itself, and a value can
      // only come in through the extra pairs, as "35" does in the retry row.
      EXPECT_TRUE(wrapper->sendErrorEvent(row.context, row.subcategory, row.subtype, row.code, "harn", "desc",
                                          row.secondCode, row.extra));
    } else {
      EXPECT_TRUE(wrapper->sendEvent(row.context, row.subcategory, row.type, row.subtype, row.value, row.extra));
    }
    const RecordedAnalyticsEvent event = TakeOne("ravix");
    for (const auto& [key, value] : row.expected) EXPECT_EQ(event.Property(key), value) << key;
    // Presence is checked apart from the value because some expected values are empty, like
    // event.subcategory in the two-code row, and comparing text alone might not tell that from a
    // missing key.
    for (const auto& key : row.expected) EXPECT_TRUE(event.Has(key.first)) << key.first;
    for (const std::string& key : row.absent) EXPECT_FALSE(event.Has(key)) << key;
  }
}

TEST_F(RavixWrapperTest, WorkflowNamesFollowTheScreenTheTestFlagAndSingleSignOn) {
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  // Columns: plain, "nujm1" on en_US, "nujm1" on another locale, single sign-on announced.
  struct Row {
    int screen;
    const char* plain;
    const char* flagged;
    const char* sso;
  };
  // Screen 3 shows the three outcomes: "POMO" normally, "Elevation+SSO+PII" with the test flag on
  // en_US, and "SSO" once single sign-on is announced. Screens 0, 1 and 10 to 14 ignore both
  // switches, and 15 stands for a screen without a name.
  const Row rows[] = {
      {0, "Boot Strap", "Boot Strap", "Boot Strap"},
      {1, "Boot Strap", "Boot Strap", "Boot Strap"},
      {2, "SSO", "Elevation+SSO+PII", "SSO"},
      {3, "POMO", "Elevation+SSO+PII", "SSO"},
      {4, "POMO", "Elevation+SSO+PII", "SSO"},
      {5, "POMO", "Elevation+SSO+PII", "SSO"},
      {6, "POMO", "Elevation+SSO+PII", "SSO"},
      {7, "POMO", "Elevation+SSO+PII", "SSO"},
      {8, "POMO", "Elevation+SSO+PII", "SSO"},
      {9, "POMO", "Elevation+SSO+PII", "SSO"},
      {10, "Survey", "Survey", "Survey"},
      {11, "Survey", "Survey", "Survey"},
      {12, "PII", "PII", "PII"},
      {13, "LMI Install", "LMI Install", "LMI Install"},
      {14, "LMI Install", "LMI Install", "LMI Install"},
      {15, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("screen " + std::to_string(row.screen));
    // Every call rewrites all four inputs, so no combination inherits a setting from the one
    // before. The wrapper is never initialised in this test, which means the name is worked out
    // from the current context on each call.
    auto name = [&](const char* locale, const char* flags, bool sso) {
      context_.Edit([&](auto& v) {
        v.workflow.screen = row.screen;
        v.locale = locale;
        v.testFlags = flags;
        v.showSSOInfo = sso;
      });
      return wrapper->getWorkflowName();
    };
    EXPECT_EQ(name("en_US", "", false), row.plain);
    // The flag is found inside a comma-separated list, not only when it is the whole text.
    EXPECT_EQ(name("en_US", "other,nujm1", false), row.flagged);
    // The flag counts only together with en_US; under fr_FR the plain name comes back.
    EXPECT_EQ(name("fr_FR", "nujm1", false), row.plain);
    EXPECT_EQ(name("en_US", "", true), row.sso);
    // With both switches on, the test flag takes precedence over single sign-on.
    EXPECT_EQ(name("en_US", "nujm1", true), row.flagged);
  }
  // The update flag turns "LMI Install" into "LMI Update". The context still has "nujm1" and
  // single sign-on from the last loop pass, and neither affects an install screen.
  wrapper->isUpdate = true;
  context_.Edit([](auto& v) { v.workflow.screen = 13; });
  EXPECT_EQ(wrapper->getWorkflowName(), "LMI Update");
  EXPECT_EQ(wrapper->getInstallWorkflowName(), "LMI Update");
}

TEST_F(RavixWrapperTest, QuitEventClassifiesTheMessageKey) {
  struct Row {
    const char* key;
    const char* code;
    const char* type;
  };
  // A key is split only if it starts with P or C and a non-zero number follows: "P206" gives code
  // 206 with type harn, "C12" gives 12 with lmim. Everything else keeps the whole key as its code
  // and gets type zeph, including "P0", a letter with no digits after it, and the unknown prefix
  // in "X5".
  const Row rows[] = {
      {"P206", "206", "harn"}, {"C12", "12", "lmim"}, {"P0", "P0", "zeph"},
      {"Pabc", "Pabc", "zeph"}, {"X5", "X5", "zeph"}, {"P", "P", "zeph"},
  };
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    context_.Edit([&](auto& v) { v.workflow.messageKey = row.key; });
    EXPECT_TRUE(wrapper->sendQuitEvent());
    EXPECT_EQ(Only(TakeOne("ravix"), {"event.error_code", "event.error_type"}),
              (Params{{"event.error_code", row.code}, {"event.error_type", row.type}}));
  }
}

TEST_F(RavixWrapperTest, QuitEventCarriesTheScreenProgressAndPanel) {
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  context_.Edit([](auto& v) {
    v.workflow.screen = 4;
    v.workflow.screenName = "POMO_SCREEN";
    v.workflow.stateName = "SHOW_POMO";
    // The screen was entered 1000 seconds ago, so the elapsed time has a known lower bound; the
    // upper bound of 1002 leaves room for the clock to tick during the test.
    v.workflow.screenSetTime = std::time(nullptr) - 1000;
    // Filled in although screen 4 is not an install screen, to show that the remaining minutes are
    // left out there; the second half sees them sent for screen 13.
    v.workflow.minutesLeftMin = 3;
    // Together with the POMO screen this turns the reported panel, event.value, into
    // "social-pomo".
    v.socialSignIn = true;
  });
  EXPECT_TRUE(wrapper->sendQuitEvent());
  RecordedAnalyticsEvent event = TakeOne("ravix");
  EXPECT_EQ(Only(event, {"event.context_guid", "event.subcategory", "event.type", "event.subtype", "event.value",
                         "lmi.screen", "lmi.workflow_state"}),
            (Params{{"event.context_guid", "brix-quit-clicked"},
                    {"event.subcategory", "POMO"},
                    {"event.type", "click"},
                    {"event.subtype", "quit"},
                    {"event.value", "social-pomo"},
                    {"lmi.screen", "POMO_SCREEN"},
                    {"lmi.workflow_state", "SHOW_POMO"}}));
  const int elapsed = std::stoi(event.Property("lmi.screen_time_elapsed"));
  EXPECT_GE(elapsed, 1000);
  EXPECT_LE(elapsed, 1002);
  for (const char* absent : {"lmi.minutes_left_min", "event.error_code", "lmi.sub_error_code"}) {
    EXPECT_FALSE(event.Has(absent)) << absent;
  }

  context_.Edit([](auto& v) {
    // A fresh snapshot drops the earlier screen and state names. Those two keys are still sent,
    // with empty text, while event.value disappears because an install screen has no panel.
    v.workflow = InstallerWorkflowSnapshot{};
    v.workflow.screen = 13;
    v.workflow.minutesLeftMin = 2;
    v.workflow.minutesLeftMax = 5;
    v.workflow.installProgress = 40;
    // The detail text is reported as lmi.sub_error_code even though no message key is set.
    v.workflow.detailText = "HARN_STATUS_DOWNLOAD_ERROR";
  });
  wrapper->sendQuitEvent();
  event = TakeOne("ravix");
  EXPECT_EQ(Only(event, {"lmi.minutes_left_min", "lmi.minutes_left_max", "lmi.progress_while_quit",
                         "lmi.sub_error_code", "lmi.screen", "lmi.workflow_state", "event.subcategory"}),
            (Params{{"lmi.minutes_left_min", "2"},
                    {"lmi.minutes_left_max", "5"},
                    {"lmi.progress_while_quit", "40"},
                    {"lmi.sub_error_code", "HARN_STATUS_DOWNLOAD_ERROR"},
                    {"lmi.screen", ""},
                    {"lmi.workflow_state", ""},
                    {"event.subcategory", "LMI Install"}}));
  EXPECT_FALSE(event.Has("event.value"));
}

TEST_F(RavixWrapperTest, AFailingBackEndCallSendsNothing) {
  using Failure = analytics_fakes::RecordingAnalytics::Failure;
  struct Row {
    const char* name;
    Failure failure;
    const char* logged;
  };
  const Row rows[] = {
      {"create", Failure::kCreate, "Error in creating Ravix event."},
      {"property", Failure::kProperty, "Error in adding parameter to ravix event.Ravix Error code : -1"},
      {"send", Failure::kSend, "Ravix Error code : -1"},
  };
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  wrapper->init(false);
  // Each row breaks a later step of the same path: creating the event, adding a property, then
  // sending. In all three the wrapper returns false, records nothing and logs a line that names
  // the step or the back end's code.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    analytics_.FailNext(row.failure);
    // The value is a marker: the log check below proves that a failure message does not carry the
    // event's contents.
    EXPECT_FALSE(wrapper->sendEvent("brix-launch", "Boot Strap", "click", "binary", "secret-value", {}));
    EXPECT_TRUE(analytics_.Events("ravix").empty());
    EXPECT_TRUE(testing_log::Logged(logger_, row.logged));
    EXPECT_FALSE(testing_log::Logged(logger_, "secret-value"));
    // FailNext affects a single call, so the next send works again. Taking that event out
    // afterwards keeps the recorder empty for the next row's check.
    EXPECT_TRUE(wrapper->sendEvent("brix-launch", "Boot Strap", "click", "binary", "", {}));
    TakeOne("ravix");
  }
}

TEST_F(RavixWrapperTest, ReleaseShutsTheBackEndDownAndALaterInstanceStartsAfresh) {
  RavixWrapper* first = RavixWrapper::getInstance();
  first->init(false);
  // The id is set through the wrapper and not in the context, so it lives only in this instance; a
  // refresh from the context could not bring it back for the second one.
  first->setUserGuid("user-1");
  first->downloadStarted = true;
  EXPECT_TRUE(RavixWrapper::releaseInstance());
  const analytics_fakes::RecordedBackEndCalls calls = analytics_.Calls("ravix");
  // Release asks the back end once to discard, with a wait of 20, and shuts it down once.
  EXPECT_EQ(calls.discardWaits, std::vector<unsigned int>{20});
  EXPECT_EQ(calls.shutDowns, 1);

  RavixWrapper* second = RavixWrapper::getInstance();
  EXPECT_FALSE(second->downloadStarted);
  second->init(false);
  EXPECT_FALSE(SendOne(second).Has("event.user_guid"));
}

// The manager groups queued events by key pointer and not by key text, so a copy of the key per
// event or per instance would split one batch into several. The address therefore has to outlast
// the wrapper, which is why the second event comes from a new instance after a release.
TEST_F(RavixWrapperTest, TheServiceKeyIsOnePointerForEveryEvent) {
  RavixWrapper* wrapper = RavixWrapper::getInstance();
  wrapper->init(false);
  const RecordedAnalyticsEvent first = SendOne(wrapper);
  RavixWrapper::releaseInstance();
  const RecordedAnalyticsEvent second = SendOne(RavixWrapper::getInstance());
  EXPECT_EQ(first.keyPointer, second.keyPointer);
  EXPECT_EQ(first.code, first.key);
}

TEST_F(RavixWrapperTest, ProxyCredentialsReachTheBackEndOnly) {
  // Works without init: the credentials go straight to the back end when the setter is called.
  RavixWrapper::getInstance()->setProxyAuthentication("proxy-user", "proxy-secret");
  EXPECT_EQ(analytics_.Calls("ravix").proxyCredentials,
            (std::vector<std::pair<std::string, std::string>>{{"proxy-user", "proxy-secret"}}));
  // The password must not turn up in the log on its way through.
  EXPECT_FALSE(testing_log::Logged(logger_, "proxy-secret"));
}

}  // namespace
}  // namespace analytics_test
