#include "ui/app_controller.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "app/application_context.h"
#include "app/fakes/application_services_fake.h"
#include "platform/running_executable.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "ui/fakes/window_host_fake.h"
#include "ui/main_thread.h"

namespace ui {
namespace {

namespace fs = std::filesystem;

// GTK on the test's display, without the accessibility bridge: the bridge's session-bus connection is no part of
// what is tested here, and its libraries leave allocations that the sanitizer build reports.
bool OpenTestDisplay() {
  g_setenv("NO_AT_BRIDGE", "1", FALSE);
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

constexpr char kBundle[] = "/opt/Inst/Install.app";

// The interactive run's context (preinitialised and initialised over the fake services) around a delegate.
class AppControllerTest : public ::testing::Test {
 protected:
  AppControllerTest() {
    ResetMainThreadDispatchForTesting();
    MarkMainThread();
    platform::SetRunningExecutablePathForTesting(sandbox_.Path(std::string(kBundle) + "/Contents/MacOS/Install"));
    testsupport::WriteFile(sandbox_.Path(std::string(kBundle) + "/Contents/Resources/config.xml"),
                           "<config><sapCode>LMDEMO</sapCode><productName>Lumera Demo</productName></config>");
    context_ = ApplicationContext::getInstance();
    std::vector<std::string> texts = {"Install", "--locale=en_US"};
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    context_->preInitialize(static_cast<int>(argv.size()), argv.data());
    context_->initialize(static_cast<int>(argv.size()), argv.data());
    services_.ClearCalls();
  }
  ~AppControllerTest() override {
    ApplicationContext::shutdown();
    ApplicationContext::resetForTesting();
    platform::SetRunningExecutablePathForTesting("");
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ResetMainThreadDispatchForTesting();
  }

  testsupport::Sandbox sandbox_;
  FakeApplicationServices services_;
  analytics_fakes::RecordingAnalytics analytics_;
  ApplicationContext* context_ = nullptr;
};

TEST_F(AppControllerTest, StartingLoadsTheMainPageIntoTheMainView) {
  FakeWindowHost host;
  AppController controller(host);
  controller.applicationDidFinishLaunching();
  const std::vector<std::string> loads = services_.CallsNamed("initViews");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0], "initViews:file://" + sandbox_.Path(std::string(kBundle) + "/Contents/Resources/main.html"));
  EXPECT_EQ(services_.ParentView(), host.mainView());
  EXPECT_EQ(getMainWindow(), host.mainWindow());
}

TEST_F(AppControllerTest, ClosingTheMainWindowOrQuittingBeforeTheEndRunsTheCancelFlowAndKeepsTheApplication) {
  FakeWindowHost host;
  AppController controller(host);
  controller.applicationDidFinishLaunching();
  services_.ClearCalls();
  host.CloseMainWindow();
  host.ChooseQuit();
  EXPECT_EQ(services_.CallsNamed("onMessageFromView"),
            (std::vector<std::string>{"onMessageFromView:cancelButtonClicked",
                                      "onMessageFromView:cancelButtonClicked"}));
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_NE(ApplicationContext::getInstance(), nullptr);
}

TEST_F(AppControllerTest, QuittingAtTheWorkflowsEndShutsTheContextDownAndEndsTheLoop) {
  FakeWindowHost host;
  AppController controller(host);
  services_.SetWorkflowState(ApplicationContext::kTerminatingState);
  // From the workflow thread: posted, carried out by the main loop.
  std::thread worker([] { quitApplication(); });
  worker.join();
  EXPECT_TRUE(host.Calls().empty());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(host.Calls(), std::vector<std::string>{"quit"});
  EXPECT_TRUE(services_.Called("shutdownStarted"));
  EXPECT_EQ(ApplicationContext::getInstance(), nullptr);
  EXPECT_FALSE(services_.Called("onMessageFromView:cancelButtonClicked"));
}

TEST_F(AppControllerTest, ClosingTheSignInWindowReturnsToTheMainWindowWithTheSpinnerAndRestartsSignIn) {
  FakeWindowHost host;
  AppController controller(host);
  controller.applicationDidFinishLaunching();
  controller.showTavoType3Window();
  services_.ClearCalls();
  host.ClearCalls();
  host.CloseTavoType3Window();
  EXPECT_EQ(host.Calls(), std::vector<std::string>{"hideTavoType3Window"});
  EXPECT_EQ(services_.Calls(), (std::vector<std::string>{"showMainView", "showSpinnerScreen",
                                                         "setWorkflowState:" + std::to_string(0x0901)}));
  EXPECT_EQ(services_.WorkflowState(), 0x0901u);
}

TEST_F(AppControllerTest, WindowOperationsFromAWorkerReachTheHostThroughTheMainThread) {
  FakeWindowHost host;
  AppController controller(host);
  std::thread worker([] {
    showWindow("Lumera Demo Installer");
    bringMainWindowToFront();
    hideWindow();
    showTavoViewOnMainThread();
  });
  // Each waits for the main thread, which serves them here.
  while (host.Calls().size() < 4 || !services_.Called("showTavoView")) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"title:Lumera Demo Installer", "showMainWindow",
                                                    "bringMainWindowToFront", "hideMainWindow"}));
}

TEST_F(AppControllerTest, MenuItemsAreLocalisedWithTheProductNameAndEmptyTextsKeepTheirTitles) {
  if (!OpenTestDisplay()) GTEST_SKIP() << "no display (the test command runs under Xvfb)";
  FakeApplicationServices::Answers answers;
  answers.localizedStrings = {{"MenuFile", "Datei {0}"}, {"MenuOpen", "Öffnen {0} und {0}"}, {"MenuQuit", ""},
                              {"MenuHelp", "Hilfe"}, {"MenuClear", "Leeren"}};
  services_.SetAnswers(answers);
  auto item = [](GtkWidget* shell, const char* title) {
    GtkWidget* entry = gtk_menu_item_new_with_label(title);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), entry);
    return entry;
  };
  auto submenu = [](GtkWidget* entry) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), menu);
    return menu;
  };
  GtkWidget* bar = gtk_menu_bar_new();
  g_object_ref_sink(bar);
  GtkWidget* file = item(bar, "File");
  GtkWidget* fileMenu = submenu(file);
  GtkWidget* open = item(fileMenu, "Open");
  gtk_menu_shell_append(GTK_MENU_SHELL(fileMenu), gtk_separator_menu_item_new());
  GtkWidget* recent = item(fileMenu, "Recent");
  GtkWidget* clear = item(submenu(recent), "Clear");
  GtkWidget* quit = item(bar, "Quit");
  GtkWidget* help = item(submenu(quit), "Help");

  FakeWindowHost host;
  AppController controller(host);
  controller.localizeMenu(bar);
  controller.localizeMenu(nullptr);
  struct Expected {
    GtkWidget* item;
    const char* label;
  };
  const Expected expected[] = {{file, "Datei Lumera Demo"}, {open, "Öffnen Lumera Demo und Lumera Demo"},
                               {recent, "Recent"},          {clear, "Leeren"},
                               {quit, "Quit"},              {help, "Hilfe"}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.label);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(e.item)), e.label);
  }
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(fileMenu)), "Datei Lumera Demo");
  gtk_widget_destroy(bar);
  g_object_unref(bar);
}

TEST_F(AppControllerTest, TheDictionaryIsReadAsUtf8OrAsUtf16WithItsMarkAndFallsBackToEnglish) {
  const std::string folder = sandbox_.Path(std::string(kBundle) + "/Contents/Resources/Dictionary/");
  // "{"a":"é"}" in UTF-16LE with its mark, and in UTF-8 with and without a mark.
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("{\0\"\0a\0\"\0:\0\"\0\xE9\0\"\0}\0", 18);
  testsupport::WriteFile(folder + "en_US.json", utf16);
  testsupport::WriteFile(folder + "fr_FR.json", "\xEF\xBB\xBF{\"a\":\"\xC3\xA9\"}");
  testsupport::WriteFile(folder + "de_DE.json", "{\"a\":\"\xC3\xA9\"}");
  struct Case {
    const char* name;
    const char* locale;
    const char* afterwards;
  };
  const Case cases[] = {
      {"UTF-8", "de_DE", "de_DE"},
      {"UTF-8 with a mark", "fr_FR", "fr_FR"},
      {"missing: English, in UTF-16", "ja_JP", "en_US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string locale = c.locale;
    std::string text;
    ASSERT_TRUE(loadLocalisationDictionary(locale, text));
    EXPECT_EQ(text, "{\"a\":\"\xC3\xA9\"}");
    EXPECT_EQ(locale, c.afterwards);
  }
  fs::remove(folder + "en_US.json");
  std::string locale = "ja_JP";
  std::string text = "unchanged";
  EXPECT_FALSE(loadLocalisationDictionary(locale, text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(locale, "en_US");
}

}  // namespace
}  // namespace ui
