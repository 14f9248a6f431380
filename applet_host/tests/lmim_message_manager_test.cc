// The applet host's run with the signed stand-in core, the stand-in apps panel and the local services: the core's
// initialisation, the applet-host workflow on an install thread of the test's, its ends, the panel wait, the
// workflow's cancel, the progress and the end of the core.
#include "applet_host/lmim_message_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "applet_host/tests/apps_panel_test_host.h"
#include "applet_host/tests/lmim_test_environment.h"
#include "foundation/file_utils.h"

namespace {

using apps_panel_test::RecordingSink;
using apps_panel_test::SeenRecord;
using lmim_test::Environment;

// The safety net of a run on the test's install thread: a broken host fails instead of hanging.
constexpr std::chrono::seconds kRunLimit{60};

// The panel wait shortened, so that a panel that never answers ends the run at once.
AppletHostTimings ShortPanelWait() {
  AppletHostTimings timings;
  timings.panelWaitStepDelay = std::chrono::milliseconds(1);
  return timings;
}

class LMIMMessageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    env_.context().progressSink = [sink = sink_.Sink()](const ProductProgressRecord& record) { sink(record); };
  }

  // Runs startLMIMWorkflow on a thread of its own, as the workflow's install thread does; nullopt when it did not
  // end in time (the panel wait is then ended, so the thread can be joined).
  std::optional<int> RunOnInstallThread(LMIMMessageManager& host) {
    std::packaged_task<int()> task([&host] { return host.startLMIMWorkflow(); });
    std::future<int> result = task.get_future();
    std::thread thread(std::move(task));
    const bool ended = result.wait_for(kRunLimit) == std::future_status::ready;
    if (!ended) host.setAppsPanelHeaderBarFlag(true);
    thread.join();
    return ended ? std::optional<int>(result.get()) : std::nullopt;
  }

  // The records of the host's own steps (type 0), as their percentages.
  std::vector<int> HostSteps() const {
    std::vector<int> steps;
    for (const SeenRecord& record : sink_.Records()) {
      if (record.type == ProductProgressType::kHostProgress) steps.push_back(static_cast<int>(record.progress));
    }
    return steps;
  }
  // The records of any other type, described.
  std::vector<std::string> OtherRecords() const {
    std::vector<std::string> texts;
    for (const SeenRecord& record : sink_.Records()) {
      if (record.type != ProductProgressType::kHostProgress) texts.push_back(apps_panel_test::Describe(record));
    }
    return texts;
  }
  bool WaitForRecord(ProductProgressType type) {
    return sink_.WaitFor([type](const SeenRecord& record) { return record.type == type; });
  }

  Environment env_;
  RecordingSink sink_;
};

TEST_F(LMIMMessageManagerTest, AnInstallGoesFromTheCoreThroughThePanelToTheProductsCompletion) {
  env_.PlaceCore();
  env_.PlacePanel("success.xml");
  {
    LMIMMessageManager host(env_.context(), ShortPanelWait());
    host.fetchFeaturesData();  // a step of the workflow before the install
    ASSERT_EQ(RunOnInstallThread(host), 0);
    ASSERT_TRUE(WaitForRecord(ProductProgressType::kProductInstalled));
    EXPECT_EQ(host.hostState(), LMIMMessageManager::kAppsPanelRunning);
    EXPECT_EQ(host.finalizeCore(), 0);
    EXPECT_FALSE(host.coreLoaded());
  }

  // The host's own steps, then (unless the panel had answered at once) its wait, then the panel's progress in the
  // host's share: 10 + 90 * p / 100.
  const std::vector<int> steps = HostSteps();
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 4), (std::vector<int>{1, 2, 3, 4}));
  for (size_t i = 4; i < steps.size(); ++i) EXPECT_EQ(steps[i], static_cast<int>(i) + 1);
  EXPECT_EQ(OtherRecords(), (std::vector<std::string>{"2:37", "2:64", "3:100"}));

  // The host introduced itself and the panel to the core.
  const std::vector<std::string> commandLines =
      env_.CoreRecord("/record/message[@via='host' and @targetType='Core' and @name='ProcessCommandLine']");
  ASSERT_EQ(commandLines.size(), 2u);  // the host's, then the panel host's product install
  EXPECT_EQ(apps_panel_test::XmlValue(commandLines[0], "//CommandLineArguments/appletID"), "AppsPanel_BL");
  EXPECT_EQ(apps_panel_test::XmlValue(commandLines[0], "//CommandLineArguments/helperBridgeName"),
            lmim_test::kHelperBridgeName);
  EXPECT_EQ(env_.CoreRecord("/record/message[@name='SetMLMVersion']"),
            std::vector<std::string>{"<mlmVersion>6.3.0.20</mlmVersion>"});
  EXPECT_EQ(env_.CoreRecordCount("/record/message[@name='SetPersonGuid' and @targetType='Core']"), 1);
  for (const char* name : {"mlmc.analytics.qelt.addGlobalParams", "mlmc.analytics.ravix.addGlobalParams"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> params = env_.CoreRecord(
        std::string("/record/message[@targetAppletID='Analytics_CoreExt' and @isAsync='1' and @name='") + name +
        "']");
    ASSERT_EQ(params.size(), 1u);
    EXPECT_NE(params[0].find("LMBRIX"), std::string::npos) << params[0];
  }
  // The panel got the features as they were served.
  const std::string features = testsupport::ReadFile(std::string(LOCAL_SERVICES_FIXTURES) + "/features.xml");
  EXPECT_EQ(env_.CoreRecord("/record/message[@name='UserContextData' and @targetAppletID='AppsPanel_BL']"),
            std::vector<std::string>{features});
  EXPECT_EQ(env_.PanelRecord("/record/received[@name='UserContextData']"), std::vector<std::string>{features});
  // The features' pre-launch flag put the command centre first among the core's extensions; the highest
  // compatible self-update version went to the other process.
  const std::vector<std::string> extensions = env_.CoreRecord("/record/initialize");
  ASSERT_EQ(extensions.size(), 1u);
  EXPECT_EQ(apps_panel_test::XmlValue(extensions[0], "/Application/coreExtensions/coreExtension[1]/name"), "CmdCntr");
  EXPECT_EQ(env_.context().DesktopAppVersions(), std::vector<std::string>{"5.10.1"});

  // finalizeCore unloaded the panel, then finalised the core.
  EXPECT_EQ(env_.CoreRecordCount("/record/appletUnloaded"), 1);
  EXPECT_EQ(env_.CoreRecordCount("/record/finalize"), 1);
  EXPECT_EQ(env_.CoreRecordCount("/record/strayFree"), 0);
  EXPECT_EQ(env_.CoreRecordCount("/record/reply"), env_.CoreRecordCount("/record/freed"));
  env_.ExpectNoSecretLogged();
}

TEST_F(LMIMMessageManagerTest, TheInitializationXmlNamesTheCoreTheAppletFoldersAndTheExtensions) {
  using QUILUtils::FileUtils;
  std::string utility;
  std::string shared;
  std::string lumera;
  ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::PATH_MAM_UTILITY, utility));
  ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::PATH_DESKTOP_COMMON, shared));
  ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, lumera));
  const auto extension = [](const char* name) {
    return std::string("    <coreExtension>\n      <name>") + name +
           "</name>\n      <version>1.0</version>\n    </coreExtension>\n";
  };
  const std::string others =
      extension("LocManager") + extension("Analytics") + extension("Z3Prefs") + extension("ElevationManager");
  const struct Case {
    const char* name;
    bool preLaunch;
    std::string extensions;
  } cases[] = {
      {"without the desktop service's pre-launch", false, others},
      {"with it, the command centre first", true, extension("CmdCntr") + others},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.context().preLaunchFlag = c.preLaunch;
    LMIMMessageManager host(env_.context());
    EXPECT_EQ(host.buildInitializationXml("/opt/Core/Core.so"),
              "<?xml version=\"1.0\"?>\n"
              "<Application ApplicationID=\"BRIX\" AllowMultipleInstances=\"0\" IsServiceInstance=\"0\">\n"
              "  <CorePath>/opt/Core/Core.so</CorePath>\n"
              "  <VozPaths>\n"
              "    <VozPath>" + utility + "</VozPath>\n"
              "    <VozPath>" + shared + "</VozPath>\n"
              "    <VozPath>" + lumera + "</VozPath>\n"
              "    <PrimaryVozPath>" + shared + "</PrimaryVozPath>\n"
              "  </VozPaths>\n"
              "  <coreExtensions>\n" + c.extensions + "  </coreExtensions>\n"
              "  <AppletRoles>\n"
              "    <AppletRole>\n"
              "      <Role>Container</Role>\n"
              "      <AppletID>ProcessExe</AppletID>\n"
              "    </AppletRole>\n"
              "  </AppletRoles>\n"
              "</Application>\n");
  }
}

// Each row ends the run at one of its steps; the host is destroyed afterwards, as the application context does.
TEST_F(LMIMMessageManagerTest, ARunThatCannotGoOnEndsAtItsStepAndLeavesNoCoreLoaded) {
  const struct Case {
    const char* name;
    bool core;
    const char* coreScenario;
    const char* sapCode;
    int cancelAtProgress;  // the workflow cancels when the host reports this step (0: never)
    int result;
    std::vector<int> steps;
    std::vector<std::string> records;
    int hostCommandLines;  // the host's "ProcessCommandLine" to the core
  } cases[] = {
      {"no core at either place", false, "", lmim_test::kSapCode, 0, 1, {1}, {}, 0},
      {"the core refuses to initialise", true, "<scenario><initialize result=\"0\"/></scenario>",
       lmim_test::kSapCode, 0, 1, {1}, {}, 0},
      {"a catalogue without the product, whatever its code says", true, "", "x' or '1'='1", 0, 0, {1, 2, 3},
       {"4:302"}, 0},
      {"cancelled while the core starts", true, "", lmim_test::kSapCode, 2, 0, {1, 2, 3}, {}, 0},
      {"cancelled before the panel", true, "", lmim_test::kSapCode, 4, 0, {1, 2, 3, 4}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(env_.coreFolder());
    if (c.core) env_.PlaceCore(c.coreScenario);
    env_.PlacePanel("success.xml");
    env_.config().setValue("sapCode", c.sapCode);
    sink_.Clear();
    {
      LMIMMessageManager host(env_.context(), ShortPanelWait());
      std::vector<int> answers;
      env_.context().progressSink = [&, sink = sink_.Sink()](const ProductProgressRecord& record) {
        sink(record);
        const bool step = record.type == ProductProgressType::kHostProgress;
        if (step && static_cast<int>(record.progress) == c.cancelAtProgress) {
          for (const char* action : {"cancel", "retry"}) {
            ProductActionRequest request;
            request.action = action;
            answers.push_back(host.handleCancel(request));
          }
        }
      };
      EXPECT_EQ(RunOnInstallThread(host), c.result);
      EXPECT_EQ(HostSteps(), c.steps);
      EXPECT_EQ(OtherRecords(), c.records);
      for (const SeenRecord& record : sink_.Records()) {
        if (record.type == ProductProgressType::kError) {
          EXPECT_EQ(record.progress, 3.0f);
        }
      }
      if (c.cancelAtProgress != 0) {
        EXPECT_EQ(answers, (std::vector<int>{1, 1}));
        EXPECT_EQ(host.hostState(), LMIMMessageManager::kCancelled);
      }
      env_.context().progressSink = [sink = sink_.Sink()](const ProductProgressRecord& record) { sink(record); };
    }
    if (!c.core) continue;
    // The destructor finalised the core that the run left loaded; no panel was ever asked for.
    EXPECT_EQ(env_.CoreRecordCount("/record/finalize"), 1);
    EXPECT_EQ(env_.CoreRecordCount("/record/message[@name='LoadApplet']"), 0);
    EXPECT_EQ(env_.CoreRecordCount("/record/message[@via='host' and @name='ProcessCommandLine']"),
              c.hostCommandLines);
  }
  env_.config().setValue("sapCode", lmim_test::kSapCode);
}

TEST_F(LMIMMessageManagerTest, TheWorkflowsCancelReachesTheRunningPanelAsItsAnswer) {
  env_.PlaceCore();
  env_.PlacePanel("conflicting-process.xml");
  LMIMMessageManager host(env_.context(), ShortPanelWait());
  ASSERT_EQ(RunOnInstallThread(host), 0);
  ASSERT_TRUE(WaitForRecord(ProductProgressType::kError));
  ASSERT_EQ(host.hostState(), LMIMMessageManager::kAppsPanelRunning);

  ProductActionRequest cancel;
  cancel.action = "cancel";
  EXPECT_EQ(host.handleCancel(cancel), 0);
  ASSERT_TRUE(sink_.WaitFor([](const SeenRecord& record) { return record.errorCode == 127; }));
  EXPECT_EQ(host.hostState(), LMIMMessageManager::kAppsPanelRunning);
  EXPECT_EQ(OtherRecords(), (std::vector<std::string>{"2:28", "4:131 conflictingProcess=' Photo Studio'", "4:127"}));
  EXPECT_EQ(host.finalizeCore(), 0);  // the panel writes its record when it goes
  const std::vector<std::string> answers = env_.PanelRecord("/record/received[@name='UserAction']");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(apps_panel_test::XmlValue(answers[0], "//buttonClicked"), "secondary");
}

TEST_F(LMIMMessageManagerTest, ThePanelWaitEndsWhenThePanelAnswersAndOtherwiseReportsEachStep) {
  const struct Case {
    const char* name;
    const char* scenario;
    std::chrono::milliseconds stepDelay;
    std::vector<int> waitSteps;  // allowed wait steps, in order (a prefix of them is reported)
    bool allSteps;               // every one of them must be reported
  } cases[] = {
      // A wait that lasted until its next mark would outlast the run's safety net.
      {"the panel answers after a while", "<scenario><send name=\"UpdateHeaderBar\" delayMilliseconds=\"50\">"
       "<xmldata/></send><end/></scenario>", std::chrono::hours(1), {5}, false},
      {"the panel never answers", "<scenario><end/></scenario>", std::chrono::milliseconds(1), {5, 6, 7, 8, 9, 10},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.PlaceCore();
    env_.PlacePanelScenario(c.scenario);
    sink_.Clear();
    AppletHostTimings timings;
    timings.panelWaitStepDelay = c.stepDelay;
    LMIMMessageManager host(env_.context(), timings);
    ASSERT_EQ(RunOnInstallThread(host), 0);
    const std::vector<int> steps = HostSteps();
    ASSERT_GE(steps.size(), 4u);
    const std::vector<int> waited(steps.begin() + 4, steps.end());
    if (c.allSteps) {
      EXPECT_EQ(waited, c.waitSteps);
    } else {
      EXPECT_LE(waited.size(), c.waitSteps.size());
      EXPECT_EQ(waited, std::vector<int>(c.waitSteps.begin(), c.waitSteps.begin() + waited.size()));
    }
    EXPECT_EQ(host.finalizeCore(), 0);
  }
}

TEST_F(LMIMMessageManagerTest, ThePanelsProgressIsShownInTheHostsShare) {
  LMIMMessageManager host(env_.context());
  const struct Case {
    ProductProgressType type;
    float progress;
    uint32_t errorCode;
    float shown;
  } cases[] = {
      {ProductProgressType::kPanelProgress, 0.0f, 0, 10.0f},
      {ProductProgressType::kPanelProgress, 50.0f, 0, 55.0f},
      {ProductProgressType::kProductInstalled, 100.0f, 0, 100.0f},
      {ProductProgressType::kError, 50.0f, 120, 55.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    sink_.Clear();
    ProductProgressRecord record;
    record.type = c.type;
    record.progress = c.progress;
    record.errorCode = c.errorCode;
    EXPECT_EQ(host.productProgressCallback(record), 0);
    const std::vector<SeenRecord> seen = sink_.Records();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FLOAT_EQ(seen[0].progress, c.shown);
    EXPECT_EQ(seen[0].type, c.type);
    EXPECT_EQ(seen[0].errorCode, c.errorCode);
  }
}

TEST_F(LMIMMessageManagerTest, TheDeploymentRefreshGoesToTheDesktopServiceAsynchronously) {
  env_.PlaceCore();
  {
    LMIMMessageManager host(env_.context());
    ASSERT_TRUE(host.initializeCore());
    host.sendRefreshDeploymentCommand();
    EXPECT_EQ(host.finalizeCore(), 0);
  }
  const std::string refresh = "/record/message[@name='mlmc.localapps.panel.refresh.deployment']";
  EXPECT_EQ(env_.CoreRecordCount(refresh), 1);
  EXPECT_EQ(env_.CoreRecordCount(refresh + "[@targetType='CmdCtr' and @targetAppletID='MDCS' and "
                                           "@targetInstanceID='' and @sourceAppletID='LMIM' and @isAsync='1']"),
            1);
  EXPECT_EQ(env_.CoreRecord(refresh), std::vector<std::string>{""});
}

TEST_F(LMIMMessageManagerTest, TheCoresCallsReachTheHostWhileItLivesAndNothingAfterwards) {
  VaskSDK::MessageObject question;
  question.targetType = "Applet";
  question.targetAppletID = "LMIM";
  question.messageName = "getTAVOClientID";
  const auto ask = [&question] {
    VaskSDK::ReplyFreeFunction freeFunction = nullptr;
    const char* reply = LMIMMessageManager::hostCallback(question.convertToMessageStruct(), &freeFunction);
    return VaskSDK::TakeReply(reply, freeFunction);
  };
  {
    LMIMMessageManager host(env_.context());
    EXPECT_EQ(ask(), "FkkurbgsbBpqtNoikzzwab_l7_6");
    EXPECT_EQ(VaskSDK::AppletMessageManager::GetInstance(nullptr), &host);
    EXPECT_EQ(host.getAppletID(), "LMIM");
    EXPECT_EQ(host.getAppletInstanceID().size(), 36u);
  }
  EXPECT_EQ(ask(), "");
  EXPECT_EQ(VaskSDK::AppletMessageManager::GetInstance(nullptr), nullptr);
}

}  // namespace
