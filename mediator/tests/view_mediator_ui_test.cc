// The interactive mediator's views and windows: the creation records of the three views, the two layouts and the
// order in which views and windows change, the main view's load failures, and the view-testing library (loaded
// only when signed and root's, and called for every view).
#include "mediator/view_mediator_ui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mediator/tests/view_mediator_ui_test_support.h"
#include "testsupport/build_signing.h"
#include "testsupport/hostile_user.h"
#include "testsupport/test_files.h"

namespace mediator_test {
namespace {

using QUILUtils::UIUtils::HtmlViewInitData;

// Same text as the default url of InteractiveMediator::InitViews. The load-failure test relies on
// this: it calls InitViews() without an argument and then names the page by this constant.
constexpr char kMainPage[] = "file:///bundle/Contents/Resources/main.html";
// The German ConnectingTo text differs from the "Connecting to {0}" expected elsewhere, so a test
// can tell whether a view's texts came from this dictionary.
constexpr char kDictionary[] =
    R"({"WindowTitle":{"message":"{0} Installer"},"ConnectingTo":{"message":"Verbinden mit {0}"},)"
    R"("Type3WindowTitle":{"message":"Sign in"}})";

class ViewMediatorUITest : public ::testing::Test {
 protected:
  // The body runs after env_ and ui_ are built, so the mediator already exists when the product
  // name is set. Filled into the dictionary's "{0} Installer", the name gives the "Lumera Demo
  // Installer" expected below.
  ViewMediatorUITest() { env_.context().launchConfig.setValue("productName", "Lumera Demo"); }

  // Must stay declared before ui_, which keeps a reference to it and calls UseMediator(nullptr) on
  // it in its destructor.
  MediatorEnvironment env_;
  InteractiveMediator ui_{env_};
};

TEST_F(ViewMediatorUITest, ViewsAreMadeWithTheirCreationRecords) {
  // Set so that the check for an empty proxyUserName means something: credentials exist, yet they
  // stay out of the creation record and reach the type-3 view through a separate call, seen in the
  // journal.
  env_.context().proxyCredentials.set("proxy-user", "proxy-secret");
  ui_.mediator().setLocalizationText(kDictionary);
  ui_.mediator().onMessageFromView("documentReady", "");
  ui_.InitViews(kMainPage);
  // Needed before the loop, because ui_.view() looks names up with at(), which throws for a view
  // not made yet.
  ui_.mediator().initTavoType3View("https://idp.test.example/start", "Sign in");

  struct Expected {
    const char* view;
    ui::NativeView parent;
    std::string initUrl;
    bool showOnInit;
    bool messages;
    bool complete;
    std::string header;
    std::string title;
  };
  // The main view has a message callback and no load-complete callback; the two sign-in views have
  // it the other way round. Only the tavoType3 row carries texts from kDictionary, although the
  // dictionary was set before all three views were made. In its title {0} is filled in, while in
  // the header it stays as a placeholder.
  const Expected rows[] = {
      {"main", ui_.host().mainView(), kMainPage, true, true, false, "Connecting to {0}", "Morva Installer"},
      {"tavo", ui_.host().mainView(), "", false, false, true, "Connecting to {0}", "Morva Installer"},
      {"tavoType3", ui_.host().tavoType3MainView(), "", true, false, true, "Verbinden mit {0}",
       "Lumera Demo Installer"},
  };
  for (const Expected& row : rows) {
    SCOPED_TRACE(row.view);
    const HtmlViewInitData data = ui_.view(row.view).InitData();
    EXPECT_EQ(ui_.view(row.view).Creations(), 1);
    EXPECT_EQ(data.parentViewPtr, row.parent);
    EXPECT_EQ(data.initUrl, row.initUrl);
    EXPECT_EQ(data.showOnInit, row.showOnInit);
    EXPECT_TRUE(data.enablePrivateBrowsing);
    EXPECT_EQ(data.callbackContext, nullptr);
    EXPECT_EQ(data.messageCallbackFnPtr != nullptr, row.messages);
    EXPECT_EQ(data.loadCompleteCallbackFnPtr != nullptr, row.complete);
    EXPECT_NE(data.loadErrorCallbackFnPtr, nullptr);
    EXPECT_NE(data.loadWarningCallbackFnPtr, nullptr);
    EXPECT_EQ(data.jsObjectName, "JSObject");
    EXPECT_EQ(data.messageFromHtmlFnName, "messageFromHtml");
    EXPECT_EQ(data.messageFromNativeFnName, "messageFromNative");
    EXPECT_TRUE(data.proxyUserName.empty());
    EXPECT_EQ(data.headerForServerAuthDialog, row.header);
    EXPECT_EQ(data.titleForServerAuthDialog, row.title);
  }
  EXPECT_EQ(ui_.type3View().Url(), "https://idp.test.example/start");
  // InitViews cleared the journal, so only the type-3 steps are left. The view is created with an
  // empty address and gets its real one last, after the proxy credentials, so that the first real
  // load can already use them.
  EXPECT_EQ(ui_.journal().Calls(),
            (std::vector<std::string>{"tavoType3:create:", "tavoType3:focus", "tavoType3:proxy:proxy-user",
                                      "tavoType3:setUrl:https://idp.test.example/start"}));
  // Only the title is set at this point. The window itself comes up later, once a provider page
  // has finished loading.
  EXPECT_EQ(ui_.host().Calls(), std::vector<std::string>{"type3Title:Sign in"});
  EXPECT_EQ(ui_.dock().Window(), ui_.host().mainWindow());

  // Each type-3 sign-in gets a new view.
  ui_.mediator().initTavoType3View("https://idp.test.example/again", "Sign in");
  EXPECT_EQ(ui_.type3View().Creations(), 2);
}

// All rows run on one mediator, so each starts from the layout the row before it left behind.
// Reordering them changes what is tested.
TEST_F(ViewMediatorUITest, LayoutsPlaceAndShowTheViewsInOrder) {
  ui_.InitViews();
  struct Row {
    const char* name;
    bool sso;
    bool type3WindowUp;
    void (ViewMediatorUI::*layout)();
    std::vector<std::string> views;
    std::vector<std::string> windows;
    int32_t visible;
  };
  // Geometry is written width x height @ x,y. With the polling strip the window is split: the main
  // view takes the top 110, the sign-in view starts at y = 110 with 570, and 110 + 570 gives the
  // full 680. showMainView gives both views the whole 446x680 again, even with showSSOInfo set.
  const Row rows[] = {
      {"sign-in view alone", false, false, &ViewMediatorUI::showTavoView, {"main:hide", "tavo:show", "tavo:focus"}, {},
       1},
      {"sign-in view under the polling strip",
       true,
       false,
       &ViewMediatorUI::showTavoView,
       {"main:message:showWebSSOPollingScreen", "main:resize:446x110@0,0", "tavo:resize:446x570@0,110", "main:show",
        "tavo:show", "tavo:focus"},
       {},
       1},
      {"sign-in view while the sign-in window is up",
       false,
       true,
       &ViewMediatorUI::showTavoView,
       {"main:hide", "tavo:show", "tavo:focus"},
       {"hideTavoType3Window"},
       1},
      {"main view",
       true,
       false,
       &ViewMediatorUI::showMainView,
       {"main:resize:446x680@0,0", "tavo:resize:446x680@0,0", "tavo:hide", "main:show", "main:focus"},
       {},
       0},
      {"main view while the sign-in window is up",
       false,
       true,
       &ViewMediatorUI::showMainView,
       {"main:resize:446x680@0,0", "tavo:resize:446x680@0,0", "tavo:hide", "main:show", "main:focus"},
       {"hideTavoType3Window"},
       0},
  };
  env_.StartServices();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ui_.mediator().showSSOInfo = row.sso;
    if (row.type3WindowUp) {
      // A page of the other identity provider brings the sign-in window up.
      ui_.mediator().handleTavoType3LoadComplete("https://idp.test.example/login");
      // Checks the row's starting point. Without the window up, a missing hideTavoType3Window
      // would be blamed on the layout.
      ASSERT_EQ(ui_.mediator().visibleView(), ViewMediatorUI::kTavoType3WindowUp);
    }
    // Cleared only now, so that the calls which brought the sign-in window up are not counted as
    // the layout's.
    ui_.journal().Clear();
    ui_.host().ClearCalls();
    (ui_.mediator().*row.layout)();
    EXPECT_EQ(ui_.journal().Calls(), row.views);
    EXPECT_EQ(ui_.host().Calls(), row.windows);
    EXPECT_EQ(ui_.mediator().visibleView(), row.visible);
  }
  // The hidden sign-in view was resized too. This matters because the sign-in layout without the
  // strip sends no resize of its own.
  EXPECT_EQ(ui_.tavoView().ViewGeometry(), (FakeHtmlView::Geometry{446, 680, 0, 0}));
  EXPECT_FALSE(ui_.tavoView().Visible());
  EXPECT_TRUE(ui_.mainView().Visible());
}

TEST_F(ViewMediatorUITest, MainViewFailuresOfTheBundlePageAreLoggedAndOthersShowDefaultContentOrTheHostError) {
  env_.AimServicesAt("https://hosts.test.example");
  ui_.InitViews();
  ui_.mediator().onMessageFromView("documentReady", "");
  // brennActionUrl is the address that the carousel row below reports as failed; the mediator
  // learns it from this message.
  ui_.mediator().sendMessageToView(
      "showMainScreen",
      R"({"brennActionUrl":"https://cards.test.example/card?id=1","progressUpdateTime":"1000","showCarousel":"true"})");
  const std::string contentUrl = env_.context().launchConfig.getZephPageUrl(
      env_.context().launchConfig.getSapCode(), env_.mediatorContext().localeName);
  ASSERT_FALSE(contentUrl.empty());
  enum Kind { kError, kWarning };
  // type is handed to the callback unchanged. An empty page list means that the page must be sent
  // nothing.
  struct Row {
    const char* name;
    Kind kind;
    int type;
    std::string url;
    std::vector<std::string> page;  // what the page is sent
    uint32_t errorCode;
  };
  // For errors the page address and the type decide: a remote page gives the proxy alert with 212
  // for type 1 and default content for type 2, while the bundle page gives neither. For warnings
  // the failed resource decides: the content page and the carousel's page bring default content,
  // the logo nothing.
  const Row rows[] = {
      {"the bundle page cannot be reached", kError, 1, kMainPage, {}, 0},
      {"the bundle page fails otherwise", kError, 2, kMainPage, {}, 0},
      {"a remote main page cannot be reached", kError, 1, "https://pages.test.example/", {"showProxyAlert"}, 212},
      {"a remote main page fails otherwise", kError, 2, "https://pages.test.example/", {"showDefaultContent"}, 0},
      {"the content frame fails", kWarning, 1, contentUrl, {"showDefaultContent"}, 0},
      {"the carousel's page fails", kWarning, 2, "https://cards.test.example/card?id=1", {"showDefaultContent"}, 0},
      {"another resource fails", kWarning, 2, "https://cdn.test.example/logo.png", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ui_.ClearRecords();
    // Keeps the 212 of the proxy row from reaching the next row, which expects 0.
    env_.record().errorCode = 0;
    if (row.kind == kError) {
      EXPECT_TRUE(ViewMediatorUI::onMainViewLoadError(row.type, row.url, -1004, nullptr));
    } else {
      // A warning names two addresses: the page that was loading, then the resource in it that
      // failed.
      EXPECT_TRUE(ViewMediatorUI::onMainViewLoadWarning(row.type, kMainPage, row.url, -1004, nullptr));
    }
    EXPECT_EQ(ui_.PageMessageNames(), row.page);
    EXPECT_EQ(env_.record().errorCode.load(), row.errorCode);
    // The size is checked again because a failed EXPECT_EQ above does not stop the test, and
    // indexing an empty list would crash it.
    if (!row.page.empty() && row.page[0] == "showDefaultContent" && !ui_.PageMessages().empty()) {
      EXPECT_EQ(ui_.PageMessages()[0].data, "{\"errorURL\":\"" + row.url + "\"}");
    }
  }
}

// --- The view-testing library ---

std::vector<std::string> Lines(const std::string& text) {
  // "a\nb\n" gives {"a", "b"}: a final newline adds no empty entry, but a blank line in the middle
  // is kept. Empty text gives an empty list.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class ViewTesterLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ownership row calls chown to another user, which needs root. Skipping in SetUp keeps the
    // test body from running at all.
    const std::string reason = testsupport::RootSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_TRUE(trust_.ok());
  }
  std::string Folder() { return env_.sandbox().Path("/var/lib/Morva"); }
  std::string Library() { return Folder() + "/" + ViewMediatorUI::kTesterLibraryName; }
  std::string Record() { return Folder() + "/HTMLViewTester.record"; }

  // One run of the mediator: made, views made, a type-3 sign-in, destroyed.
  void RunMediator() {
    InteractiveMediator::Options options;
    options.arguments = {"Install", "--locale=en_US"};
    // Destroyed on return, so the record read afterwards covers the mediator's whole life, up to
    // the "finalize" line.
    InteractiveMediator ui(env_, options);
    ui.InitViews();
    ui.mediator().initTavoType3View("https://idp.test.example/start", "Sign in");
  }

  MediatorEnvironment env_;
  testsupport::ScopedBuildSigningTrust trust_;
};

TEST_F(ViewTesterLibraryTest, LoadedAndCalledForEveryViewOnlyWhenSignedAndRoots) {
  const std::vector<std::string> everyView = {"register main view", "register tavo view",
                                               "register tavoType3 view", "finalize"};
  // The 2 is the argument count: "Install" and "--locale=en_US", as RunMediator passes them.
  std::vector<std::string> complete = {"initialize 2 Install --locale=en_US"};
  complete.insert(complete.end(), everyView.begin(), everyView.end());
  struct Row {
    const char* name;
    const char* built;
    bool signature;
    std::function<void(const std::string& library, const std::string& folder)> spoil;
    std::vector<std::string> record;
  };
  // Each refused row differs from the first in one respect, so an empty record points at that
  // condition. A library without initializeTester is still loaded and gets the remaining calls.
  const Row rows[] = {
      {"signed and root's", VIEW_TESTER_PATH, true, nullptr, complete},
      {"without initializeTester", VIEW_TESTER_WITHOUT_INITIALIZE_PATH, true, nullptr, everyView},
      {"unsigned", VIEW_TESTER_PATH, false, nullptr, {}},
      {"writable by others", VIEW_TESTER_PATH, true,
       [](const std::string& library, const std::string&) { chmod(library.c_str(), 0666); }, {}},
      {"in a folder others may write", VIEW_TESTER_PATH, true,
       [](const std::string&, const std::string& folder) { chmod(folder.c_str(), 0777); }, {}},
      {"owned by another user", VIEW_TESTER_PATH, true,
       [](const std::string& library, const std::string&) {
         // ASSERT_EQ returns from this lambda only; the failure is recorded, but the row still
         // runs.
         ASSERT_EQ(chown(library.c_str(), testsupport::kHostileUid, testsupport::kHostileGid), 0);
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the previous row's library and also its record, which lies in the same folder and
    // would make a refused library look loaded.
    std::filesystem::remove_all(Folder());
    std::filesystem::create_directories(Folder());
    // Sets the mode exactly, whatever the umask; a folder left writable by others would spoil the
    // rows that expect loading.
    chmod(Folder().c_str(), 0755);
    if (row.signature) {
      ASSERT_TRUE(testsupport::PlaceSignedFile(row.built, Library()));
    } else {
      std::filesystem::copy_file(row.built, Library());
    }
    if (row.spoil) row.spoil(Library(), Folder());
    RunMediator();
    std::vector<std::string> lines;
    // No record file leaves the list empty, which is what the refused rows expect.
    if (std::filesystem::exists(Record())) lines = Lines(testsupport::ReadFile(Record()));
    EXPECT_EQ(lines, row.record);
  }
}

}  // namespace
}  // namespace mediator_test
