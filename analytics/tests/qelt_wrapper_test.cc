// The event-tracking wrapper: set-up, the common, caller and download-status properties and their precedence, the
// install-result properties, the senders and their gates, the once-only events, consent, quit and status names.
#include "analytics/qelt_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <thread>

#include "analytics/tests/wrapper_fixture.h"

namespace analytics_test {
namespace {

class QELTWrapperTest : public WrapperTest {
 protected:
  // Keeps the order of sending, which the tests of the start flags compare.
  static std::vector<std::string> Codes(const std::vector<RecordedAnalyticsEvent>& events) {
    std::vector<std::string> codes;
    for (const auto& event : events) codes.push_back(event.code);
    return codes;
  }
};

TEST_F(QELTWrapperTest, SetUpRegistersTheClientAndEventsCarryTheCommonProperties) {
  context_.Edit([](auto& v) {
    v.sapCode = "KLMC";
    v.desktopAppVersion = "6.1.0";
    v.sessionId = "session";
    v.contextParams = "{\"a\":1}";
    v.workflowId = "wf";
    v.installerWorkflowId = "iwf";
    v.orgIdsJoined = "o1,o2";
    v.locale = "en_US";
    v.edtWorkflow = "false";
    v.countryCode = "DE";
  });
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  // No event has been sent yet, so getInstance alone starts the back end and registers the client.
  const analytics_fakes::RecordedBackEndCalls calls = analytics_.Calls("qelt");
  EXPECT_EQ(calls.environment, 7);
  // The logger travels as void*, so it must be converted to the interface type first: the address
  // of a base part may differ from that of the whole object, and the receiver can only cast back
  // to the type that was put in.
  EXPECT_EQ(calls.logger, static_cast<void*>(static_cast<quil::AbstractLogger*>(&logger_)));
  EXPECT_EQ(calls.descriptors, std::vector<std::string>{"mlmc_client|5.3.0.48|mlmc"});
  EXPECT_EQ(wrapper->installMode.get(), "Fresh");
  EXPECT_EQ(wrapper->osVersion, "10.15.7");
  EXPECT_EQ(wrapper->osBitness, "64");

  // Set after set-up and still found in the event, so these members are read at each send.
  wrapper->installMode = "ESD-Update";
  wrapper->versionOnMachine = "5.9.0";
  EXPECT_TRUE(wrapper->sendServiceEvent("brix-launch"));
  const RecordedAnalyticsEvent event = TakeOne("qelt");
  EXPECT_EQ(event.code, "MLMC_SERVICE");
  EXPECT_EQ(event.type, "NULL_SUB_CODE");
  EXPECT_EQ(event.key, "cad-1");
  // Ordinary events go out with mode 2; a cancelled download error is the case that uses 1.
  EXPECT_EQ(event.mode, 2);
  // The whole set is compared, so a property too many fails the test just like a missing one.
  EXPECT_EQ(event.PropertyMap(), (Params{{"OS", "linux"},
                                         {"Product_ID", "KLMC"},
                                         {"MLMC_Install_Mode", "ESD-Update"},
                                         {"MLMC_BRIX_Version", "5.3.0.48"},
                                         {"MLMC_Version_Downloading", "6.1.0"},
                                         {"MLMC_Version_On_Machine", "5.9.0"},
                                         {"OSBit", "64"},
                                         {"MLMC_OSBitness", "64"},
                                         {"brixSessionID", "session"},
                                         {"webContext", "{\"a\":1}"},
                                         {"source", "ZEPH"},
                                         {"countryCode", "DE"},
                                         {"brixWorkflowID", "wf"},
                                         {"brixInstallerWorkflowID", "iwf"},
                                         {"Organization_IDs", "o1,o2"},
                                         {"OSVersion", "10.15.7"},
                                         {"OS_Lang", "en_US"},
                                         {"edtWorkflow", "false"},
                                         {"eventType", "brix-launch"}}));
}

// Two kinds of empty value are told apart: the listed properties are left out, while brixSessionID
// and webContext are sent even when empty.
TEST_F(QELTWrapperTest, EmptyRunValuesLeaveOutOnlyTheOptionalProperties) {
  QELTWrapper::getInstance()->sendServiceEvent("brix-launch");
  const RecordedAnalyticsEvent event = TakeOne("qelt");
  for (const char* absent : {"Product_ID", "MLMC_Version_Downloading", "MLMC_Version_On_Machine", "countryCode",
                             "Organization_IDs"}) {
    EXPECT_FALSE(event.Has(absent)) << absent;
  }
  EXPECT_TRUE(event.Has("brixSessionID"));
  EXPECT_TRUE(event.Has("webContext"));
  // Without ids from the command line the stored workflow ids are used.
  EXPECT_EQ(event.Property("brixWorkflowID").size(), 38u);
  EXPECT_EQ(event.Property("brixInstallerWorkflowID").size(), 38u);
  EXPECT_EQ(event.userGuid, "");
}

// Properties are applied in three layers, and a later layer replaces an equal name. OS exists in
// the common layer and the caller's, so "caller" wins; the percentage exists in the caller's and
// the status's, so 50 wins.
TEST_F(QELTWrapperTest, CallerPropertiesOverrideCommonOnesAndDownloadStatusOverridesBoth) {
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  HarnDownloadStatus status;
  status.percentComplete = 50;
  wrapper->sendEvent("MLMC_BOOTSTRAP_DL_END", {{"OS", "caller"}, {"MLMC_DL_Complete_BefCancel", "caller"}}, &status,
                     false);
  const RecordedAnalyticsEvent event = TakeOne("qelt");
  EXPECT_EQ(event.Property("OS"), "caller");
  EXPECT_EQ(event.Property("MLMC_DL_Complete_BefCancel"), "50");
  // A value set again moves to the end: the common ones come first, then the caller's, then the status's.
  EXPECT_EQ(event.properties.back().first, "QUIL_DownloadRate");
}

TEST_F(QELTWrapperTest, DownloadStatusPropertiesAreNumbersTruncatedOrBounded) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    float percent;
    float rate;
    const char* detail;
    const char* percentText;
    const char* rateText;
  };
  // Converting a float that is not a number or does not fit into an int is undefined in C++, so
  // such values need handling before the conversion: not a number becomes 0, and the rest stop at
  // the limits of a 32-bit integer. A rate of 1e9 fits by itself, but 8e9 does not.
  const Row rows[] = {
      {"fractions truncate", 99.9f, 1.5f, "detail", "99", "12"},
      {"negative truncates toward zero", -0.5f, -1.1f, "", "0", "-8"},
      {"not a number", nan, nan, nullptr, "0", "0"},
      {"infinite", inf, -inf, nullptr, "2147483647", "-2147483648"},
      {"beyond int 32", 3e9f, 1e9f, nullptr, "2147483647", "2147483647"},
  };
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  // The end event is held back until a download has started. The start event is then taken out, so
  // that each row finds exactly one event.
  wrapper->sendDownloadStartEvent();
  Take("qelt");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HarnDownloadStatus status;
    status.percentComplete = row.percent;
    status.downloadRate = row.rate;
    status.buttonClickTime = 7;
    status.detailText = row.detail;
    wrapper->sendDownloadEndEvent(&status);
    const RecordedAnalyticsEvent event = TakeOne("qelt");
    EXPECT_EQ(event.code, "MLMC_BOOTSTRAP_DL_END");
    EXPECT_EQ(event.Property("MLMC_DL_Complete_BefCancel"), row.percentText);
    EXPECT_EQ(event.Property("QUIL_DownloadRate"), row.rateText);
    EXPECT_EQ(event.Property("MLMC_Install_Upgrade_BtnClickTime"), "7");
    // A null detail leaves the property out, whereas an empty text is sent as an empty property,
    // as in the second row.
    EXPECT_EQ(event.Has("Error_Subcode_Download_Detail"), row.detail != nullptr);
    if (row.detail != nullptr) {
      EXPECT_EQ(event.Property("Error_Subcode_Download_Detail"), row.detail);
    }
  }
}

// The record is read only when the code is one of the two and the pointer is set. With any other
// code in the table it is ignored, even when given.
TEST_F(QELTWrapperTest, OnlyDownloadEndAndFatalErrorCodesReadTheStatusRecord) {
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  HarnDownloadStatus status;
  status.percentComplete = 10;
  struct Row {
    const char* code;
    const HarnDownloadStatus* status;
    bool read;
  };
  const Row rows[] = {
      {"MLMC_BOOTSTRAP_DL_END", &status, true},
      {"MLMC_BOOTSTRAP_DL_FATAL_ERROR", &status, true},
      {"MLMC_BOOTSTRAP_DL_END", nullptr, false},
      {"MLMC_BOOTSTRAP_DL_START", &status, false},
      {"MLMC_BOOTSTRAP_INSTALL_END", &status, false},
      {"MLMC_SERVICE", &status, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.code) + (row.status ? " with status" : " without status"));
    // Calls the general sender, which does not look at the start flags: no download or install was
    // started here, yet each event arrives.
    wrapper->sendEvent(row.code, {}, row.status, false);
    EXPECT_EQ(TakeOne("qelt").Has("MLMC_DL_Complete_BefCancel"), row.read);
  }
}

TEST_F(QELTWrapperTest, InstallResultPropertiesGoOnInstallEndAndFatalErrorOnly) {
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  // The parameters are found below install_result and qelt_params. The entity arrives decoded as
  // "a & b", and a param without a name attribute becomes a property with an empty name.
  wrapper->installResultXml =
      "<root><install_result><qelt_params><param name=\"Harn_Code\">206</param>"
      "<param name=\"Harn_Text\">a &amp; b</param><param>no name</param></qelt_params></install_result></root>";
  // Also opens the gate for the two senders below, which send nothing before an install start.
  wrapper->sendInstallStartEvent();
  EXPECT_FALSE(TakeOne("qelt").Has("Harn_Code"));
  wrapper->sendInstallFatalErrorEvent("HARN_STATUS_ERROR");
  RecordedAnalyticsEvent event = TakeOne("qelt");
  EXPECT_EQ(Only(event, {"Harn_Code", "Harn_Text", "", "Error_Code"}),
            (Params{{"Harn_Code", "206"},
                    {"Harn_Text", "a & b"},
                    {"", "no name"},
                    {"Error_Code", "HARN_STATUS_ERROR"}}));
  // The fatal error before it did not use the result up: the same text is read again for this
  // event.
  wrapper->sendInstallEndEvent();
  EXPECT_EQ(TakeOne("qelt").Property("Harn_Code"), "206");

  struct Row {
    const char* name;
    const char* xml;
    bool result;
  };
  // The result tells whether the text could be parsed, not whether something was added. The last
  // row is well-formed but has its parameters outside install_result, so the answer is true and X
  // is not sent.
  const Row rows[] = {
      {"empty", "", false},
      {"not XML", "<install_result><qelt_params>", false},
      {"without install_result", "<root><qelt_params><param name=\"X\">1</param></qelt_params></root>", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    wrapper->installResultXml = row.xml;
    wrapper->sendInstallEndEvent();
    // Text that cannot be used costs the event its result properties, but the event itself still
    // goes out.
    event = TakeOne("qelt");
    EXPECT_FALSE(event.Has("X"));
    EXPECT_FALSE(event.Has("Harn_Code"));
    // The call accepts a null argument and then only reports on the text.
    EXPECT_EQ(wrapper->addInstallResultParams(nullptr), row.result);
  }
}

// Only an answer that is not empty is kept: the first event finds none and asks again at the
// second, which stores "FR". The later "IT" is then no longer looked at.
TEST_F(QELTWrapperTest, TheCountryCodeIsTakenFromTheSignInClientOnce) {
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  wrapper->sendServiceEvent("a");
  EXPECT_FALSE(TakeOne("qelt").Has("countryCode"));
  context_.Edit([](auto& v) { v.countryCode = "FR"; });
  wrapper->sendServiceEvent("b");
  EXPECT_EQ(TakeOne("qelt").Property("countryCode"), "FR");
  context_.Edit([](auto& v) { v.countryCode = "IT"; });
  wrapper->sendServiceEvent("c");
  EXPECT_EQ(TakeOne("qelt").Property("countryCode"), "FR");
  EXPECT_EQ(wrapper->countryCode.get(), "FR");
}

// The user id of the context is the fallback while the wrapper's own userGuid is empty. Both are
// looked up at each send, so a value set later takes effect with the next event.
TEST_F(QELTWrapperTest, TheParentsUserGuidWinsOverTheSignedInUser) {
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  context_.Edit([](auto& v) { v.userId = "signed-in@example"; });
  wrapper->sendServiceEvent("a");
  EXPECT_EQ(TakeOne("qelt").userGuid, "signed-in@example");
  wrapper->userGuid = "from-parent";
  wrapper->sendServiceEvent("b");
  EXPECT_EQ(TakeOne("qelt").userGuid, "from-parent");
}

TEST_F(QELTWrapperTest, DownloadAndInstallEventsFollowTheirStartFlags) {
  // Each row runs on a fresh wrapper: the starts it makes, then every gated sender.
  struct Row {
    const char* name;
    bool downloadStarted;
    bool installStarted;
    std::vector<std::string> sent;
  };
  // The install start closes the retry only: with both started, DL_RETRY is missing, but the end
  // and the fatal error of the download still go out. An install start alone does not open the
  // download events.
  const std::vector<Row> rows = {
      {"nothing started", false, false, {}},
      {"download started",
       true,
       false,
       {"MLMC_BOOTSTRAP_DL_RETRY", "MLMC_BOOTSTRAP_DL_END", "MLMC_BOOTSTRAP_DL_FATAL_ERROR"}},
      {"install started", false, true, {"MLMC_BOOTSTRAP_INSTALL_END", "MLMC_BOOTSTRAP_INSTALL_FATAL_ERROR"}},
      {"both started",
       true,
       true,
       {"MLMC_BOOTSTRAP_DL_END", "MLMC_BOOTSTRAP_DL_FATAL_ERROR", "MLMC_BOOTSTRAP_INSTALL_END",
        "MLMC_BOOTSTRAP_INSTALL_FATAL_ERROR"}},
  };
  HarnDownloadStatus status;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The start flags belong to the instance, so releasing it gives each row a wrapper on which
    // nothing has started.
    QELTWrapper::releaseInstance();
    QELTWrapper* wrapper = QELTWrapper::getInstance();
    if (row.downloadStarted) {
      EXPECT_TRUE(wrapper->sendDownloadStartEvent());
    }
    if (row.installStarted) {
      EXPECT_TRUE(wrapper->sendInstallStartEvent());
    }
    std::vector<std::string> starts;
    if (row.downloadStarted) starts.push_back("MLMC_BOOTSTRAP_DL_START");
    if (row.installStarted) starts.push_back("MLMC_BOOTSTRAP_INSTALL_START");
    // Takes the start events out, so that the last check of the row sees only what the gated
    // senders produced.
    EXPECT_EQ(Codes(Take("qelt")), starts);
    // The gated senders answer true even when their event is held back, so only the recorded codes
    // show what was sent.
    EXPECT_TRUE(wrapper->sendDownloadRetryEvent("HARN_STATUS_DOWNLOAD_ERROR"));
    EXPECT_TRUE(wrapper->sendDownloadEndEvent(&status));
    EXPECT_TRUE(wrapper->sendDownloadErrorEvent("HARN_STATUS_DOWNLOAD_ERROR", "", false, &status));
    EXPECT_TRUE(wrapper->sendInstallEndEvent());
    EXPECT_TRUE(wrapper->sendInstallFatalErrorEvent("HARN_STATUS_ERROR"));
    EXPECT_EQ(Codes(Take("qelt")), row.sent);
  }
}

TEST_F(QELTWrapperTest, DownloadErrorsNameTheirSubCodeElevationAndCancel) {
  struct Row {
    const char* name;
    const char* subCode;
    bool cancelled;
    bool helperConnected;
    Params expected;
    int mode;
  };
  // Error_SubCode is left out when it is empty or HARN_STATUS_SUCCESS. The elevation action is YES
  // while the helper is connected and PRE_ELEVATION otherwise. Cancelling switches the mode from 2
  // to 1, so that the event is out before the call returns.
  const std::vector<Row> rows = {
      {"sub code", "HARN_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE", false, false,
       {{"Error_Code", "HARN_STATUS_DOWNLOAD_ERROR"}, {"Error_SubCode", "HARN_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE"},
        {"MLMC_ELEVATION_TIME", "0"}, {"MLMC_ELEVATION_ACTION", "PRE_ELEVATION"}, {"MLMC_TypeCancel", "FALSE"}},
       2},
      {"success sub code", "HARN_STATUS_SUCCESS", false, true,
       {{"Error_Code", "HARN_STATUS_DOWNLOAD_ERROR"}, {"MLMC_ELEVATION_TIME", "0"}, {"MLMC_ELEVATION_ACTION", "YES"},
        {"MLMC_TypeCancel", "FALSE"}},
       2},
      {"cancelled, sent before returning", "", true, true,
       {{"Error_Code", "HARN_STATUS_DOWNLOAD_ERROR"}, {"MLMC_ELEVATION_TIME", "0"}, {"MLMC_ELEVATION_ACTION", "YES"},
        {"MLMC_TypeCancel", "TRUE"}},
       1},
  };
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  wrapper->sendDownloadStartEvent();
  Take("qelt");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    context_.Edit([&](auto& v) { v.installHelperConnected = row.helperConnected; });
    wrapper->sendDownloadErrorEvent("HARN_STATUS_DOWNLOAD_ERROR", row.subCode, row.cancelled, nullptr);
    const RecordedAnalyticsEvent event = TakeOne("qelt");
    EXPECT_EQ(event.code, "MLMC_BOOTSTRAP_DL_FATAL_ERROR");
    // The comparison covers absence too: a sub code sent in the second row would be an extra entry
    // here and fail.
    EXPECT_EQ(Only(event, {"Error_Code", "Error_SubCode", "MLMC_ELEVATION_TIME", "MLMC_ELEVATION_ACTION",
                           "MLMC_TypeCancel"}),
              row.expected);
    EXPECT_EQ(event.mode, row.mode);
  }
}

// Load start and load end each have their own flag, so one does not block the other. Unlike the
// gated download senders, a repeated call answers false.
TEST_F(QELTWrapperTest, CarouselAndProxyModeEventsGoOutOnce) {
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  EXPECT_TRUE(wrapper->sendCarouselLoadEvent(true));
  EXPECT_FALSE(wrapper->sendCarouselLoadEvent(true));
  EXPECT_TRUE(wrapper->sendCarouselLoadEvent(false));
  EXPECT_FALSE(wrapper->sendCarouselLoadEvent(false));
  std::vector<std::string> types;
  for (const auto& event : Take("qelt")) types.push_back(event.Property("eventType"));
  EXPECT_EQ(types, (std::vector<std::string>{"brix-carousel-load-start", "brix-carousel-load-end"}));

  // From several threads at once: one event each; proxy mode also across a new instance.
  QELTWrapper::releaseInstance();
  wrapper = QELTWrapper::getInstance();
  std::vector<std::thread> threads;
  // Sixteen calls compete, eight of each kind, so checking a flag and setting it must be one step;
  // otherwise two threads could both find it unset.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([wrapper] {
      wrapper->sendCarouselLoadEvent(true);
      wrapper->sendProxyModeEvent();
    });
  }
  // The threads hold a plain pointer to the wrapper, so they must have ended before the release.
  for (auto& thread : threads) thread.join();
  QELTWrapper::releaseInstance();
  // A new instance may send the carousel event again, as the second half of this test does, but
  // the proxy mode flag outlives the instance: this call adds no event.
  QELTWrapper::getInstance()->sendProxyModeEvent();
  types.clear();
  for (const auto& event : Take("qelt")) types.push_back(event.Property("eventType"));
  // Which thread sends first is not fixed, so the types are sorted before they are compared.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"brix-carousel-load-start", "brix-proxy-mode"}));
  EXPECT_EQ(logger_.CountContaining("Sending proxy QELT event : eventType : brix-proxy-mode"), 1);
}

TEST_F(QELTWrapperTest, ConsentSendsAServiceEventThenTheConsentCode) {
  struct Row {
    bool alreadyAccepted;
    const char* serviceType;
    const char* code;
    size_t codeLength;
  };
  // The first code ends with a space that is part of what is sent: 32 characters and the space
  // make 33. The length check catches its loss even where the two texts look alike in a message.
  const Row rows[] = {
      {false, "brix-pii-notice-continue", "DATA_COLLECTION_CONSENT_ACCEPTED ", 33},
      {true, "brix-pii-already-accepted", "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED", 40},
  };
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // Must be a variable, as the call writes into it: the old eventType is replaced, and the
    // locale is kept and sent with both events.
    QELTWrapper::Params params{{"locale", "en_US"}, {"eventType", "old"}};
    wrapper->sendPIIConsentEvent(params, row.alreadyAccepted);
    EXPECT_EQ(params.at("eventType"), row.serviceType);  // the caller's map was written
    const std::vector<RecordedAnalyticsEvent> events = Take("qelt");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, "MLMC_SERVICE");
    EXPECT_EQ(events[1].code, row.code);
    EXPECT_EQ(events[1].code.size(), row.codeLength);
    for (const auto& event : events) {
      EXPECT_EQ(Only(event, {"eventType", "locale"}), (Params{{"eventType", row.serviceType}, {"locale", "en_US"}}));
    }
  }
}

TEST_F(QELTWrapperTest, QuitPropertiesDependOnTheScreenAndTheRecord) {
  QELTWrapper* wrapper = QELTWrapper::getInstance();
  context_.Edit([](auto& v) {
    v.workflow.screen = 13;
    v.workflow.screenName = "MAIN_SCREEN";
    v.workflow.stateName = "INSTALLING_MLM";
    // A negative bound does not suppress the pair: it is sent as "-1" beside the maximum of 4.
    v.workflow.minutesLeftMin = -1;
    v.workflow.minutesLeftMax = 4;
    v.workflow.installProgress = 57;
    v.workflow.messageKey = "P206";
    v.workflow.detailText = "detail";
    // The elapsed time is the clock at sending minus this moment, so it starts at 30 s. The check
    // below allows up to 32 for a slow run.
    v.workflow.screenSetTime = std::time(nullptr) - 30;
  });
  wrapper->sendQuitEvent();
  RecordedAnalyticsEvent event = TakeOne("qelt");
  EXPECT_EQ(Only(event, {"eventType", "minutes-left-min", "minutes-left-max", "progress-while-quit",
                         "error-code-while-quit", "sub-error-code-while-quit", "screen-while-quit",
                         "current-workflow-state"}),
            (Params{{"eventType", "brix-quit-clicked"},
                    {"minutes-left-min", "-1"},
                    {"minutes-left-max", "4"},
                    {"progress-while-quit", "57"},
                    {"error-code-while-quit", "P206"},
                    {"sub-error-code-while-quit", "detail"},
                    {"screen-while-quit", "MAIN_SCREEN"},
                    {"current-workflow-state", "INSTALLING_MLM"}}));
  const int elapsed = std::stoi(event.Property("screen-time-elapsed"));
  EXPECT_GE(elapsed, 30);
  EXPECT_LE(elapsed, 32);

  context_.Edit([](auto& v) {
    // Replaces the whole record, so that nothing of the first half remains, and then sets only the
    // screen.
    v.workflow = InstallerWorkflowSnapshot{};
    v.workflow.screen = 2;  // welcome
  });
  wrapper->sendQuitEvent();
  event = TakeOne("qelt");
  for (const char* absent : {"minutes-left-min", "minutes-left-max", "progress-while-quit", "error-code-while-quit",
                             "sub-error-code-while-quit"}) {
    EXPECT_FALSE(event.Has(absent)) << absent;
  }
  // The screen name and the state are sent even when empty, unlike the five properties above.
  EXPECT_EQ(Only(event, {"screen-while-quit", "current-workflow-state"}),
            (Params{{"screen-while-quit", ""}, {"current-workflow-state", ""}}));
}

TEST_F(QELTWrapperTest, StatusNamesCoverTheLibrarysCodes) {
  const std::map<int32_t, std::string>& names = QELTWrapper::getInstance()->harnStatusNames;
  // The codes have gaps, so the total is checked together with samples: a name added or dropped
  // elsewhere in the table changes the count.
  EXPECT_EQ(names.size(), 54u);
  struct Row {
    int32_t code;
    const char* name;
  };
  const Row rows[] = {
      {0, "HARN_STATUS_SUCCESS"},
      {5, "HARN_STATUS_PACKAGE_NOT_INSTALLED"},
      {62, "HARN_STATUS_DATABASE_INIT_ERROR"},
      {63, "HARN_STATUS_DATABASE_CLOSE_ERROR"},
      {89, "HARN_STATUS_MLM_FAILED_TO_QUIT"},
      {205, "HARN_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR"},
      {215, "HARN_STATUS_DOWNLOAD_CANCELED"},
  };
  // at() throws for a code that is missing, which fails the test instead of adding an empty name
  // to the map.
  for (const Row& row : rows) EXPECT_EQ(names.at(row.code), row.name) << row.code;
  for (int32_t missing : {4, 6, 26, 100, 216}) EXPECT_EQ(names.count(missing), 0u) << missing;
}

TEST_F(QELTWrapperTest, ProxyCredentialsReachTheBackEndAndReleaseDrainsIt) {
  QELTWrapper::getInstance()->setProxyAuthentication("proxy-user", "proxy-secret");
  EXPECT_EQ(analytics_.Calls("qelt").proxyCredentials,
            (std::vector<std::pair<std::string, std::string>>{{"proxy-user", "proxy-secret"}}));
  QELTWrapper::releaseInstance();
  const analytics_fakes::RecordedBackEndCalls calls = analytics_.Calls("qelt");
  // The release waits once, with a limit of 20, for the queue to empty, and shuts the back end
  // down once.
  EXPECT_EQ(calls.discardWaits, std::vector<unsigned int>{20});
  EXPECT_EQ(calls.shutDowns, 1);
  // Checked after the release, so that the lines logged during shutdown are covered as well.
  EXPECT_FALSE(testing_log::Logged(logger_, "proxy-secret"));
}

// The answer true does not promise delivery. When the back end cannot create the event, the
// wrapper gives it up and the caller is not told.
TEST_F(QELTWrapperTest, ARefusedEventIsDroppedAndTheSenderStillAnswersTrue) {
  analytics_.FailNext(analytics_fakes::RecordingAnalytics::Failure::kCreate);
  EXPECT_TRUE(QELTWrapper::getInstance()->sendServiceEvent("brix-launch"));
  EXPECT_TRUE(Take("qelt").empty());
}

}  // namespace
}  // namespace analytics_test
