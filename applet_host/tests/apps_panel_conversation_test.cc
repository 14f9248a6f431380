// The apps-panel host in conversation with the stand-in core and the stand-in apps panel: the panel's messages
// arrive on threads of the core or of the panel, the host's answers go back through the core.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "applet_host/applet_core_library.h"
#include "applet_host/apps_panel_interface.h"
#include "applet_host/fakes/applet_host_context_fake.h"
#include "applet_host/sdk/fakes/log_hook_fake.h"
#include "applet_host/tests/apps_panel_test_host.h"
#include "applet_host/tests/core_test_host.h"
#include "foundation/file_utils.h"
#include "foundation/xml_parser.h"
#include "platform/running_executable.h"
#include "testsupport/build_signing.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using apps_panel_test::Act;
using apps_panel_test::Action;
using apps_panel_test::ConflictPopup;
using apps_panel_test::Element;
using apps_panel_test::Message;
using apps_panel_test::PanelHost;
using apps_panel_test::Popup;
using apps_panel_test::ProductChange;
using apps_panel_test::RecordingSink;
using apps_panel_test::SeenRecord;

// Lines() keeps only log lines with this tag, so what other components log never enters the line
// checks.
constexpr char kTag[] = "AppsPanelInterface";
// SetUp puts these two into the context, so they must be what the panel gets in its first
// proxyCredentialsUpdated message.
constexpr char kStoredUser[] = "stored user";
constexpr char kStoredPassword[] = "stored-password-1";
// These reach the host only through a workflow action. They differ from the stored pair, so a test
// can tell which pair was sent.
constexpr char kNewUser[] = "new proxy user";
constexpr char kNewPassword[] = "new-password-2";

class AppsPanelConversationTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here keeps the test body from running, so the bodies can rely on vozPath_
  // and on a core being in place.
  void SetUp() override {
    ASSERT_TRUE(trust_.ok());
    platform::SetRunningExecutablePathForTesting(
        sandbox_.Join("apps/Lumera Installer.app/Contents/MacOS/Lumera Installer"));
    ASSERT_TRUE(QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_DESKTOP_COMMON, vozPath_));
    // rfind with position 0 tests for a prefix. The check stands before the first folder is
    // created, so nothing is written when the path lies outside the sandbox.
    ASSERT_EQ(vozPath_.rfind(sandbox_.folder(), 0), 0u) << vozPath_;
    fs::create_directories(vozPath_ + "/Core");
    ASSERT_TRUE(testsupport::PlaceSignedFile(APPLET_CORE_STAND_IN, vozPath_ + "/Core/Core.so"));

    // Code and version joined by "_" give KBRC_24.1, the context that the scenarios and the
    // expected messages use. Change either value and those strings must change too.
    context_.launchConfig.setValue("sapCode", "KBRC");
    context_.launchConfig.setValue("version", "24.1");
    context_.SetProxyCredentials(kStoredUser, kStoredPassword);
    context_.SetTempExtractionPath(sandbox_.Join("extraction"));
    fs::create_directories(sandbox_.Join("extraction"));
  }
  // The path is set through a free function and not held by the fixture, so it would outlast the
  // test if it were not set back here.
  void TearDown() override { platform::SetRunningExecutablePathForTesting(""); }

  // Depends on vozPath_, so it is of use only after SetUp. The panel's module, its scenario.xml
  // and its record.xml all lie in this folder.
  std::string appletFolder() const { return vozPath_ + "/Applets/AppsPanel_BL"; }

  // The stand-in panel with one of the shared scenarios, ${context} standing for the host's product.
  void PlacePanel(const std::string& scenario) {
    PlacePanelScenario(std::string(APPS_PANEL_SCENARIOS) + "/" + scenario, "");
  }
  // The stand-in panel with the scenario file at `path`; its install steps install below `systemRoot` when given.
  void PlacePanelScenario(const std::string& path, const std::string& systemRoot) {
    // The ASSERTs below need a function that returns void, and a failing one leaves only this
    // helper, not the test that called it.
    fs::create_directories(appletFolder());
    fs::copy_file(APPS_PANEL_APPLET_MODULE, appletFolder() + "/AppsPanel_BL.so",
                  fs::copy_options::overwrite_existing);
    QUILUtils::XMLParser document;
    void* root = nullptr;
    ASSERT_TRUE(document.initWithXMLPath(path));
    ASSERT_TRUE(document.getRootNode(root));
    // The scenarios are shared and do not know the product, so the context is written into the
    // root of the copy. The file at `path` stays as it is.
    ASSERT_TRUE(document.addAttributeToNode(root, "context", "KBRC_24.1"));
    if (!systemRoot.empty()) {
      // Only a scenario with an install element can take a system root; for another one the test
      // fails here instead of installing somewhere unexpected.
      void* install = document.getNodeForXQuery("//install");
      ASSERT_NE(install, nullptr);
      ASSERT_TRUE(document.addAttributeToNode(install, "root", systemRoot));
    }
    // The changed document goes next to the module under a fixed name, whatever the scenario's own
    // file was called.
    ASSERT_TRUE(document.writeXMLToFilePathInUTF8(appletFolder() + "/scenario.xml", false));
  }

  // The library is loaded before it is initialized. A scenario for the core has to be written
  // before this call, as the tests that use one do.
  void StartCore() {
    ASSERT_TRUE(core_.load());
    // Kept in a member, so that the pointer handed to the core stays valid after this function
    // returns. HostFunction is the entry through which the core reaches the panel host.
    init_ = VaskSDK::InitializationStructure{0, &PanelHost::HostFunction, QUILUtils::ApplicationLogHook(), nullptr,
                                             nullptr};
    ASSERT_TRUE(core_.initialize(applet_host_test::InitializationXml(core_.path(), vozPath_), &init_));
  }
  // EXPECT and not ASSERT: the unload is tried even when finalize fails, so the next case does not
  // start on a library that is still loaded.
  void EndCore() {
    EXPECT_TRUE(core_.finalize());
    EXPECT_TRUE(core_.unload());
  }

  // The messages of one name the stand-in panel received, each described as the host's sends are.
  std::vector<std::string> PanelReceived(const std::string& name) {
    // A record that cannot be read gives the single entry "(no record)", which no expected list
    // contains. An empty result therefore means that the panel wrote its record and got no such
    // message.
    QUILUtils::XMLParser record;
    std::vector<std::string> payloads;
    std::vector<std::string> described;
    if (!record.initWithXMLPath(appletFolder() + "/record.xml")) return {"(no record)"};
    // The name goes into the query between single quotes as it is, so it must not contain one
    // itself.
    record.stringValueListForXQuery("/record/received[@name='" + name + "']", payloads, nullptr);
    for (const std::string& payload : payloads) described.push_back(apps_panel_test::Describe({"", "", name, payload}));
    return described;
  }
  // Gives 0 also when the record cannot be read. An expected 0 proves something only next to a
  // check that expects 1 from the same record.
  int PanelRecordCount(const std::string& query) {
    QUILUtils::XMLParser record;
    int count = 0;
    if (record.initWithXMLPath(appletFolder() + "/record.xml")) record.getNodeListForXQuery(query, &count);
    return count;
  }
  // Keeps the order of logging and matches the level exactly, not as a minimum: the tests ask for
  // 10 to see trace lines and for 30 to see the line with the command line.
  std::vector<std::string> Lines(int level) const {
    std::vector<std::string> texts;
    for (const VaskSDK::LoggedLine& line : log_.lines()) {
      if (line.tag == kTag && line.level == level) texts.push_back(line.text);
    }
    return texts;
  }

  // Members are destroyed in reverse order, so the sandbox's folder outlasts everything that works
  // in it, and core_ outlasts host_, which holds its address.
  testsupport::Sandbox sandbox_;
  testsupport::ScopedBuildSigningTrust trust_;
  VaskSDK::FakeApplicationLogHook log_;
  applet_host_fakes::FakeAppletHostContext context_;
  AppletCoreLibrary core_;
  PanelHost host_{&core_};
  RecordingSink sink_;
  std::string vozPath_;
  VaskSDK::InitializationStructure init_{};
};

// Each case plays one scenario from load to unload with a core and a panel of its own, then
// compares both ends: the records the workflow got and the messages the panel wrote down.
TEST_F(AppsPanelConversationTest, EachScenarioOfThePanelEndsWithTheRecordsTheWorkflowNeeds) {
  struct Case {
    const char* name;
    const char* scenario;
    // Without a value the workflow says nothing and the scenario has to end by itself. The proxy
    // case is the one that also carries credentials.
    std::optional<Action> workflowAnswer;  // given once the first error record arrives
    // Written as type, colon, value: "2:30" is progress at 30, "4:131 ..." an error with its
    // installer code and details, "5:XYZW_2.0" another product's context, and "3:100" closes the
    // runs that succeed.
    std::vector<std::string> records;
    std::vector<std::string> userActions;  // what the panel received
    size_t credentialUpdates;              // the panel received, the one of the load included
  } cases[] = {
      {"success", "success.xml", std::nullopt, {"2:30", "2:60", "3:100"}, {}, 1},
      {"conflicting process, the user goes on", "conflicting-process.xml", Action{"retry"},
       {"2:20", "4:131 conflictingProcess=' Photo Studio'", "3:100"},
       {"UserAction propertyID=userActionAppsPopup event=click componentID=4015 context=conflict-popup-7 "
        "buttonClicked=primary"},
       1},
      {"conflicting process, the user gives up", "conflicting-process.xml", Action{"cancel"},
       {"2:20", "4:131 conflictingProcess=' Photo Studio'", "4:127"},
       {"UserAction propertyID=userActionAppsPopup event=click componentID=4015 context=conflict-popup-7 "
        "buttonClicked=secondary"},
       1},
      {"panel-wide disk full, the user retries", "global-disk-full.xml", Action{"retry"},
       {"4:120 driveName='System Disk'", "2:50", "3:100"},
       {"UserAction propertyID=productsAppErrorGlobalUserAction event=click componentID=4006 buttonClicked=primary "
        "isRecoverable=true componentMode=retry"},
       1},
      {"proxy authentication, new credentials", "proxy-authentication.xml", Action{"retry", kNewUser, kNewPassword},
       {"4:124", "3:100"}, {}, 2},
      {"another product alongside", "foreign-product.xml", std::nullopt, {"5:XYZW_2.0", "3:100"},
       {"UserAction propertyID=userActionProperty event=click componentID=4004 context=XYZW_2.0 componentMode=cancel"},
       1},
      {"not applicable, the user closes", "not-applicable.xml", Action{"cancel"}, {"4:310"},
       {"UserAction propertyID=userActionAppsPopup event=click componentID=4015 context=not-applicable-popup-3 "
        "buttonClicked=secondary"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the previous case's record.xml away as well, so that the counts further down belong to
    // this case alone.
    fs::remove_all(appletFolder());
    PlacePanel(c.scenario);
    sink_.Clear();
    log_.Clear();
    host_.Clear();
    StartCore();
    AppsPanelInterface panel(host_, context_, sink_.Sink());
    // Messages can arrive on other threads once the applet is loaded, so the host must know its
    // panel before loadAppsPanel is called.
    host_.SetPanel(&panel);

    ASSERT_EQ(panel.loadAppsPanel(), 0);
    EXPECT_EQ(panel.startProductInstall(), 0);
    // Sent by the test itself and not by the panel interface. The record must show it exactly
    // once, so a message from elsewhere gets through while the scenario is under way.
    host_.sendSyncMessageToApplet("AppsPanel_BL", "1.0", "UserContextData", "<features/>");
    if (c.workflowAnswer) {
      // The workflow answers the error on a thread of its own, as the user's click arrives.
      ASSERT_TRUE(sink_.WaitFor([](const SeenRecord& r) { return r.type == ProductProgressType::kError; }));
      EXPECT_EQ(Act(panel, *c.workflowAnswer), 0);
    }
    ASSERT_TRUE(host_.WaitForScenarioEnd());
    // The record is read only after this, because its finalize entry, expected once below, belongs
    // to the unloading.
    EXPECT_EQ(panel.unloadAppsPanel(), 0);
    // The panel is local to this round of the loop while host_ lives on, so the pointer is cleared
    // before the object goes.
    host_.SetPanel(nullptr);
    EndCore();

    // The whole list is compared, so a record that is repeated, out of order or surplus fails the
    // case just as a missing one does.
    EXPECT_EQ(sink_.Descriptions(), c.records);
    EXPECT_EQ(PanelReceived("UserAction"), c.userActions);
    EXPECT_EQ(PanelRecordCount("/record/received[@name='proxyCredentialsUpdated']"),
              static_cast<int>(c.credentialUpdates));
    EXPECT_EQ(PanelRecordCount("/record/end"), 1);
    // This query would also give 0 for an unreadable record; the count of 1 for the end entry just
    // above rules that out.
    EXPECT_EQ(PanelRecordCount("/record/expected[@branch='unmatched' or @branch='timeout']"), 0);
    EXPECT_EQ(PanelRecordCount("/record/received[@name='UserContextData']"), 1);
    EXPECT_EQ(PanelRecordCount("/record/finalize"), 1);
    // The record contains the proxy password in plain text, as the credentials check below shows,
    // so the mode must be exactly 0600: nothing for the group or for others.
    EXPECT_EQ(fs::status(appletFolder() + "/record.xml").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const std::vector<std::string> commandLines = PanelReceived("ProcessCommandLine");
    // One command line per case, also where the user retries: a retry goes on with the running
    // install and does not send the command line again.
    ASSERT_EQ(commandLines.size(), 1u);
    // The first credentials are the stored ones; after a proxy failure the workflow's retry carries new ones.
    const std::vector<std::string> credentials = PanelReceived("proxyCredentialsUpdated");
    ASSERT_FALSE(credentials.empty());
    EXPECT_EQ(credentials.front(),
              "proxyCredentialsUpdated user='stored user' password='stored-password-1' save=false");
    if (c.credentialUpdates == 2) {
      EXPECT_EQ(credentials.back(),
                "proxyCredentialsUpdated user='new proxy user' password='new-password-2' save=false");
    }
    const std::vector<SeenRecord> records = sink_.Records();
    for (const SeenRecord& record : records) {
      if (record.type != ProductProgressType::kError) continue;
      // Only the disk-full case gets here. value_or("") turns a missing detail into a failed
      // comparison instead of an access to an empty optional.
      if (record.errorCode == 120) {
        EXPECT_EQ(record.moreInfoLink.value_or(""), "https://help.example.com/disk-full");
        EXPECT_EQ(record.subErrorCode.value_or(""), "DF-12");
        EXPECT_TRUE(record.isErrorResumable);
      }
      // The error that follows when the user gives up on the conflicting process. It ends the
      // install, so the workflow must not be offered to resume it.
      if (record.errorCode == 127) {
        EXPECT_FALSE(record.isErrorResumable);
      }
    }
    // The command line is logged; no payload is, and no password.
    ASSERT_FALSE(Lines(30).empty());
    EXPECT_EQ(Lines(30).front().rfind("Starting installation by sending commandline for product: KBRC xml: ", 0), 0u);
    EXPECT_FALSE(log_.AnyLineContains(kStoredPassword));
    EXPECT_FALSE(log_.AnyLineContains(kNewPassword));
  }
}

// The panel's install step puts the product where a product goes, as root: through no link and into fresh files.
TEST_F(AppsPanelConversationTest, TheInstallStepPutsTheProductBelowOptWithoutFollowingALink) {
  // Handed to the scenario as the root of its install step, so "/opt" in this test is a folder in
  // the sandbox and not the machine's own.
  const std::string systemRoot = sandbox_.Join("system");
  const std::string product = systemRoot + "/opt/Morva/Lumera Demo/LMDEMO.app/Contents";
  const std::string elsewhere = sandbox_.Join("elsewhere");
  struct Case {
    const char* name;
    // Runs when the empty folders stand and before the panel is placed, so the link is already
    // there when the install step begins.
    std::function<void()> plant;
    // The two links end differently: one in place of a folder makes the install fail, while one in
    // place of the version file is replaced by a fresh file and the install succeeds.
    bool installed;
  } cases[] = {
      {"a fresh system", [] {}, true},
      {"a link where the product's folder goes",
       [&] { fs::create_directory_symlink(elsewhere, systemRoot + "/opt/Morva"); }, false},
      {"a link at the version record",
       [&] {
         // The product's folders are real ones here, so the only link on the way is version.xml
         // itself. Its target holds a known text, which shows afterwards whether anything was
         // written through the link.
         fs::create_directories(product);
         testsupport::WriteFile(elsewhere + "/kept.xml", "kept");
         fs::create_symlink(elsewhere + "/kept.xml", product + "/version.xml");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appletFolder());
    // remove_all deletes a link and not what it points to, so a link left by the previous row does
    // no harm here, and `elsewhere` needs a removal of its own.
    fs::remove_all(systemRoot);
    fs::remove_all(elsewhere);
    fs::create_directories(systemRoot + "/opt");
    fs::create_directories(elsewhere);
    c.plant();
    PlacePanelScenario(std::string(APPS_PANEL_SCENARIOS) + "/install-product.xml", systemRoot);
    sink_.Clear();
    host_.Clear();
    StartCore();
    AppsPanelInterface panel(host_, context_, sink_.Sink());
    host_.SetPanel(&panel);
    ASSERT_EQ(panel.loadAppsPanel(), 0);
    EXPECT_EQ(panel.startProductInstall(), 0);
    ASSERT_TRUE(host_.WaitForScenarioEnd());
    EXPECT_EQ(panel.unloadAppsPanel(), 0);
    host_.SetPanel(nullptr);
    EndCore();

    const std::vector<std::string> records = sink_.Descriptions();
    // Both entries are read by index below, so the count must be certain first: one progress
    // record, then the outcome.
    ASSERT_EQ(records.size(), 2u) << testing::PrintToString(records);
    EXPECT_EQ(records[0], "2:50");
    EXPECT_EQ(PanelRecordCount("/record/installed[@product='LMDEMO']"), c.installed ? 1 : 0);
    if (c.installed) {
      EXPECT_EQ(records[1], "3:100");
      struct stat program {};
      // lstat looks at the entry itself. With stat a link to a regular file would pass the next
      // check; symlink_status does the same service for version.xml.
      ASSERT_EQ(lstat((product + "/MacOS/LMDEMO").c_str(), &program), 0);
      EXPECT_TRUE(S_ISREG(program.st_mode));
      EXPECT_EQ(program.st_mode & 0777, 0755u);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(product + "/version.xml")));
      EXPECT_EQ(testsupport::ReadFile(product + "/version.xml"),
                "<product><name>LMDEMO</name><version>1.0.0</version></product>\n");
    } else {
      // Any error code will do; what counts is that the second record is an error and not "3:100".
      EXPECT_EQ(records[1].rfind("4:", 0), 0u) << records[1];
      EXPECT_EQ(PanelRecordCount("/record/install-failed[@product='LMDEMO']"), 1);
    }
    // Nothing went through a link: what lies elsewhere is as it was.
    std::vector<std::string> left;
    // Had the install followed the link at Morva, names such as "Lumera Demo" would turn up in
    // this list. The row with the version record leaves kept.xml alone, the other two an empty
    // folder.
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, fs::exists(elsewhere + "/kept.xml") ? std::vector<std::string>{"kept.xml"}
                                                        : std::vector<std::string>{});
    if (fs::exists(elsewhere + "/kept.xml")) {
      EXPECT_EQ(testsupport::ReadFile(elsewhere + "/kept.xml"), "kept");
    }
  }
}

// Bad input from the panel, delivered on the stand-in core's own threads: each row's messages one after another,
// then the workflow's actions on this thread.
TEST_F(AppsPanelConversationTest, BadInputFromThePanelIsReportedOnceOrNotAtAll) {
  // No panel applet is placed in this test. The core plays the panel's messages to the host, and
  // the host's answers are read from the panel host instead of from a record.xml.
  struct Case {
    const char* name;
    std::vector<Message> messages;
    // Carried out after all messages of the row, so they meet the state the last one left. After a
    // context of "KBRC" a cancel names KBRC, after an empty one KBRC_24.1.
    std::vector<Action> actions;
    // Only a payload that cannot be parsed gives 1. Unknown messages, property IDs and modes still
    // return 0.
    std::vector<int> results;             // of processAppsPanelMessage, per message; empty: all 0
    // Values are converted, not passed on: progress "37.9" becomes 2:37 and "abc" 2:0. Of the
    // error types, 404 becomes 301, 303 becomes 201 and 500 stays; DECode gives 133 for code 30
    // but 136 for 5 or "abc"; an unknown or empty type gives 136, a missing one 1.
    std::vector<std::string> records;
    std::vector<std::string> sent;        // to the panel
    // Expected from panelResponded(). In these rows the header bar and a change to the host's own
    // product set it; popups and changes to other products do not.
    bool responded;
    // When given, it must be the only line at level 10; when null, the trace is not looked at.
    const char* trace = nullptr;          // a TRACE line of the panel host
  } cases[] = {
      {"a payload that is not XML", {{"UpdateUI", "<xmldata><propertyChange>"}}, {}, {1}, {}, {}, false},
      {"a well-formed payload under another root finds nothing",
       {{"UpdateUI",
         "<other><propertyChange><propertyID>productsAppListChanged</propertyID></propertyChange></other>"}},
       {}, {}, {}, {}, false, "Unhandled Propery ID  in UpdateUI msg from Apps Panel!"},
      {"UpdateUI without a property ID", {{"UpdateUI", "<xmldata><propertyChange/></xmldata>"}}, {}, {}, {}, {},
       false, "Unhandled Propery ID  in UpdateUI msg from Apps Panel!"},
      {"an unknown property ID",
       {{"UpdateUI", "<xmldata><propertyChange><propertyID>productsAppSorted</propertyID></propertyChange></xmldata>"}},
       {}, {}, {}, {}, false, "Unhandled Propery ID productsAppSorted in UpdateUI msg from Apps Panel!"},
      {"an unknown message", {{"ShowToast", "<xmldata/>"}}, {}, {}, {}, {}, false,
       "Unhandled message ShowToast from Apps Panel!"},
      {"the header bar only says the panel answered", {{"UpdateHeaderBar", "<xmldata/>"}}, {}, {}, {}, {}, true,
       "Unhandled message UpdateHeaderBar from Apps Panel!"},
      {"a whole-list refresh is ignored",
       {{"UpdateUI", "<xmldata><propertyChange><propertyID>productsAppListChanged</propertyID><data><productsInfo>"
                     "<actionDetails><RefreshAll/></actionDetails><objects><object><context>KBRC_24.1</context>"
                     "<mode>installationComplete</mode></object></objects></productsInfo></data></propertyChange>"
                     "</xmldata>"}},
       {}, {}, {}, {}, false},
      {"a product object without a mode", {{"UpdateUI", ProductChange(Element("context", "KBRC_24.1"))}}, {}, {}, {},
       {}, true},
      {"an unknown mode", {{"UpdateUI", ProductChange(Element("mode", "paused"))}}, {}, {}, {}, {}, true},
      {"progress absent, not a number, with a fraction",
       {{"UpdateUI", ProductChange(Element("mode", "progress"))},
        {"UpdateUI", ProductChange(Element("mode", "progress") + Element("progress", "abc"))},
        {"UpdateUI", ProductChange(Element("mode", "progress") + Element("progress", "37.9"))}},
       {}, {}, {"2:0", "2:0", "2:37"}, {}, true},
      {"a waiting panel reports nothing",
       {{"UpdateUI", ProductChange(Element("mode", "progress") + Element("progressText", "Waiting") +
                                   Element("progress", "50"))}},
       {}, {}, {}, {}, true},
      {"an empty context is the host's own product",
       {{"UpdateUI", ProductChange(Element("context", "") + Element("mode", "progress") + Element("progress", "12"))}},
       {{"cancel"}}, {}, {"2:12"},
       {"UserAction propertyID=userActionProperty event=click componentID=4004 context=KBRC_24.1 componentMode=cancel"},
       true},
      {"a context without \"_\" is a product code as a whole",
       {{"UpdateUI",
         ProductChange(Element("context", "KBRC") + Element("mode", "progress") + Element("progress", "12"))}},
       {{"cancel"}}, {}, {"2:12"},
       {"UserAction propertyID=userActionProperty event=click componentID=4004 context=KBRC componentMode=cancel"},
       true},
      {"another product twice is cancelled once",
       {{"UpdateUI", ProductChange(Element("context", "XYZW_2.0") + Element("isCanceledEnabled", "true"))},
        {"UpdateUI", ProductChange(Element("context", "XYZW_2.0") + Element("isCanceledEnabled", "true") +
                                   Element("mode", "installationComplete"))}},
       {}, {}, {"5:XYZW_2.0"},
       {"UserAction propertyID=userActionProperty event=click componentID=4004 context=XYZW_2.0 componentMode=cancel"},
       false},
      {"another product that cannot be cancelled is left alone",
       {{"UpdateUI", ProductChange(Element("context", "XYZW_2.0") + Element("isCanceledEnabled", "false") +
                                   Element("mode", "installationComplete"))}},
       {}, {}, {}, {}, false},
      {"a product of the asynchronous installs is theirs",
       {{"UpdateUI", ProductChange(Element("context", "ASYN_3.0") + Element("isCanceledEnabled", "true"))}},
       {}, {}, {}, {}, false},
      {"error types become installer codes",
       {{"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "404"))},
        {"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "303"))},
        {"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "500"))},
        {"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "-5"))},
        {"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "DECode") + Element("errCode", "30"))},
        {"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "DECode") + Element("errCode", "5"))},
        {"UpdateUI",
         ProductChange(Element("mode", "error") + Element("errType", "DECode") + Element("errCode", "abc"))},
        {"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "Foo"))},
        {"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", ""))},
        {"UpdateUI", ProductChange(Element("mode", "error"))}},
       {}, {}, {"4:301", "4:201", "4:500", "4:136", "4:133", "4:136", "4:136", "4:136", "4:136", "4:1"}, {}, true},
      {"the conflicting process is named after the first \":\" or \".\"",
       {{"ShowPopup", Popup(Element("style", "ConflictingProcess") + Element("bodyText", "Close it: App"))},
        {"ShowPopup", Popup(Element("style", "ConflictingProcess") + Element("bodyText", "Close.App"))},
        {"ShowPopup", Popup(Element("style", "ConflictingProcess") + Element("bodyText", "App"))},
        {"ShowPopup", Popup(Element("style", "ConflictingProcess") + Element("bodyText", ""))}},
       {}, {},
       {"4:131 conflictingProcess=' App'", "4:131 conflictingProcess='App'", "4:131 conflictingProcess='App'",
        "4:131 conflictingProcess=''"},
       {}, false},
      {"a popup without a style keeps its context only",
       {{"ShowPopup", ConflictPopup("first-popup")}, {"ShowPopup", Popup(Element("popupContext", "second-popup"))}},
       {{"retry"}}, {}, {"4:131 conflictingProcess=' Photo Studio'"},
       {"UserAction propertyID=userActionAppsPopup event=click componentID=4015 context=second-popup "
        "buttonClicked=primary"},
       false},
      {"a popup of another style is answered as its primary button",
       {{"ShowPopup", Popup(Element("popupContext", "survey-popup") + Element("style", "Other"))}}, {}, {}, {},
       {"UserAction propertyID=userActionAppsPopup event=click componentID=4015 context=survey-popup "
        "buttonClicked=primary"},
       false},
      {"an action without a name is not answered",
       {{"ShowPopup", ConflictPopup("first-popup")}}, {{nullptr, kNewUser, kNewPassword, "/home/tester"}}, {},
       {"4:131 conflictingProcess=' Photo Studio'"}, {}, false},
      {"a retry without credentials after a proxy failure sends empty ones",
       {{"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "ProxyAuthenticationFailure"))}},
       {{"retry"}}, {}, {"4:124"}, {"proxyCredentialsUpdated user='' password='' save=false"}, true},
  };

  // One core for all rows: each message is a call of the core's own, started by a message of its name.
  QUILUtils::XMLParser scenario;
  void* root = nullptr;
  // The order matters: there is a root to fetch only after the string was parsed, and && stops at
  // the first failure.
  ASSERT_TRUE(scenario.initWithXMLString("<scenario/>") && scenario.getRootNode(root));
  for (size_t row = 0; row < std::size(cases); ++row) {
    for (size_t m = 0; m < cases[row].messages.size(); ++m) {
      void* call = nullptr;
      ASSERT_TRUE(scenario.addChildToNode("hostCall", "", root, call));
      // Row and message number make the trigger unique: "deliver-9-2" is the third message of the
      // tenth row, progress "37.9". The loop that sends the triggers builds the same names.
      scenario.addAttributeToNode(call, "on", "deliver-" + std::to_string(row) + "-" + std::to_string(m));
      scenario.addAttributeToNode(call, "targetAppletID", "LMIM");
      scenario.addAttributeToNode(call, "sourceAppletID", "AppsPanel_BL");
      scenario.addAttributeToNode(call, "messageName", cases[row].messages[m].name);
      scenario.addAttributeToNode(call, "payload", cases[row].messages[m].payload);
    }
  }
  // Lies beside Core.so and must be there before StartCore, which is why the calls for all rows
  // are gathered first.
  ASSERT_TRUE(scenario.writeXMLToFilePathInUTF8(vozPath_ + "/Core/scenario.xml", false));
  StartCore();
  // Makes ASYN a product of the asynchronous installs. That is the whole difference between the
  // ASYN_3.0 row, which reports nothing, and XYZW_2.0, which is reported and cancelled.
  context_.AddProgressContributor("ASYN");

  for (size_t row = 0; row < std::size(cases); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    sink_.Clear();
    log_.Clear();
    host_.Clear();
    // A new panel for each row, so that no context, pending popup or earlier cancel carries over.
    // The sink, the log and the host are shared and are cleared instead.
    AppsPanelInterface panel(host_, context_, sink_.Sink());
    host_.SetPanel(&panel);
    for (size_t m = 0; m < c.messages.size(); ++m) {
      host_.sendSyncMessageToCore("deliver-" + std::to_string(row) + "-" + std::to_string(m), "");
      // The message is handled on a thread of the core, so the next one waits until this one's
      // result is in. The count starts from the host_.Clear() of the row.
      ASSERT_TRUE(host_.WaitForResults(m + 1));
    }
    for (const Action& action : c.actions) EXPECT_EQ(Act(panel, action), 0);
    // Detached while the panel still exists; the checks below may go on asking the panel itself.
    host_.SetPanel(nullptr);

    // An empty list stands for one 0 per message, so a row with three messages expects {0, 0, 0}.
    EXPECT_EQ(host_.Results(), c.results.empty() ? std::vector<int>(c.messages.size(), 0) : c.results);
    EXPECT_EQ(sink_.Descriptions(), c.records);
    EXPECT_EQ(host_.SentToPanel(), c.sent);
    EXPECT_EQ(panel.panelResponded(), c.responded);
    if (c.trace != nullptr) {
      EXPECT_EQ(Lines(10), std::vector<std::string>{c.trace});
    }
  }
  EndCore();
}

TEST_F(AppsPanelConversationTest, TheAsynchronousInstallsGetTheirMessagesAsThePanelSentThem) {
  QUILUtils::XMLParser scenario;
  void* root = nullptr;
  ASSERT_TRUE(scenario.initWithXMLString("<scenario/>") && scenario.getRootNode(root));
  // The third has the name of the second but no XML in it, which shows that parsing comes before
  // handing on.
  const std::vector<Message> messages = {
      {"any.mlmc.app.AutoInstallAppsStatus", "<xmldata><status>done</status></xmldata>"},
      {"any.mlmc.app.ProductDeploymentEvent", "<xmldata><event>deployed</event></xmldata>"},
      {"any.mlmc.app.ProductDeploymentEvent", "not xml"},
  };
  for (size_t m = 0; m < messages.size(); ++m) {
    void* call = nullptr;
    ASSERT_TRUE(scenario.addChildToNode("hostCall", "", root, call));
    // One set of messages and no rows here, so the message number alone makes the trigger unique.
    scenario.addAttributeToNode(call, "on", "deliver-" + std::to_string(m));
    scenario.addAttributeToNode(call, "targetAppletID", "LMIM");
    scenario.addAttributeToNode(call, "sourceAppletID", "AppsPanel_BL");
    scenario.addAttributeToNode(call, "messageName", messages[m].name);
    scenario.addAttributeToNode(call, "payload", messages[m].payload);
  }
  ASSERT_TRUE(scenario.writeXMLToFilePathInUTF8(vozPath_ + "/Core/scenario.xml", false));
  StartCore();
  AppsPanelInterface panel(host_, context_, sink_.Sink());
  host_.SetPanel(&panel);
  for (size_t m = 0; m < messages.size(); ++m) {
    host_.sendSyncMessageToCore("deliver-" + std::to_string(m), "");
    ASSERT_TRUE(host_.WaitForResults(m + 1));
  }
  host_.SetPanel(nullptr);
  EndCore();
  // Results come in the order of sending, because each message was awaited before the next. The 1
  // belongs to "not xml".
  EXPECT_EQ(host_.Results(), (std::vector<int>{0, 0, 1}));
  // Compared as text, so the payload must be handed on character for character and not be written
  // anew from the parsed document.
  EXPECT_EQ(context_.AutoInstallStatuses(), std::vector<std::string>{messages[0].payload});
  // Only the event that parsed arrives; the malformed one is refused and not forwarded.
  EXPECT_EQ(context_.DeploymentEvents(), std::vector<std::string>{messages[1].payload});
  // These messages concern the asynchronous installs alone, so the workflow of this product must
  // hear nothing of them.
  EXPECT_TRUE(sink_.Records().empty());
}

// The workflow thread answers over and over while the panel floods the host with progress, popups and errors on
// its own thread: run under the thread sanitizer, this shows the shared state guarded. The two threads contend for
// the panel host's lock all the time, so on a loaded machine the flood may take many times its usual seconds.
TEST_F(AppsPanelConversationTest, TheWorkflowsAnswersAndAFloodOfThePanelsMessagesShareTheStateSafely) {
  constexpr std::chrono::seconds kFloodLimit{240};
  PlacePanel("flood.xml");
  StartCore();
  // With a delay of 1 ms between passes the extraction progress also works during the flood, as a
  // further thread on the same state.
  AppsPanelTimings fast;
  fast.extractionPassesPerTick = 0;
  fast.extractionPassDelay = std::chrono::milliseconds(1);
  AppsPanelInterface panel(host_, context_, sink_.Sink(), fast);
  host_.SetPanel(&panel);
  ASSERT_EQ(panel.loadAppsPanel(), 0);

  // Both are used by the test's thread and the workflow thread at once, so they are atomic; plain
  // variables would be a data race of the test's own.
  std::atomic<bool> flooding{true};
  std::atomic<int> answers{0};
  std::thread workflow([&] {
    // Mostly an action the pending popups and proxy failures leave unanswered, so that the two threads meet in the
    // panel host's state rather than in the test host's or the core's locks.
    const Action actions[] = {{"later"}, {"later"}, {"later"}, {"retry", kNewUser, kNewPassword},
                              {"later"}, {"cancel"}, {"later"}, {"retry", nullptr, nullptr, "/opt"}};
    // Goes on for at least 50 rounds even if the flood ends sooner, which is what the count of
    // answers at the end relies on.
    for (int i = 0; flooding.load() || i < 50; ++i) {
      // The result is not checked, since what is pending at this moment depends on how the threads
      // run. Five of the eight actions are "later".
      Act(panel, actions[i % std::size(actions)]);
      // The value is dropped: the point is to read the context while the panel's messages may be
      // changing it.
      panel.productContext();
      ++answers;
      // Rounds 0, 7, 14 and so on. As 7 and 8 have no common factor, the start falls next to a
      // different action each time.
      if (i % 7 == 0) panel.startExtractionProgressThread();
      // The panel's thread gets its turn also where the machine has no core to spare.
      std::this_thread::yield();
    }
  });
  // Only EXPECT between here and the join: an ASSERT would return with the thread still running,
  // and destroying a joinable std::thread ends the program.
  EXPECT_EQ(panel.startProductInstall(), 0);
  const bool ended = host_.WaitForScenarioEnd(kFloodLimit);
  // Must come before the join, because the workflow's loop ends only once it sees this flag.
  flooding = false;
  workflow.join();
  EXPECT_TRUE(ended) << "the flood did not end";
  // The core and the panel go before the test's objects do, also when the flood did not end.
  EXPECT_EQ(panel.unloadAppsPanel(), 0);
  host_.SetPanel(nullptr);
  EndCore();
  // Leaves only after the thread is joined and the core is gone. The counts below hold for a
  // complete flood only.
  if (!ended) return;

  EXPECT_GE(answers.load(), 50);
  EXPECT_EQ(PanelRecordCount("/record/end"), 1);
  // Every popup, proxy failure and panel-wide error of the flood reached the workflow.
  size_t errors = 0;
  for (const SeenRecord& record : sink_.Records()) errors += record.type == ProductProgressType::kError ? 1 : 0;
  // 120 error records: 40 for each of the three kinds. The number is tied to flood.xml and changes
  // with it.
  EXPECT_EQ(errors, 40u * 3);
}

}  // namespace
