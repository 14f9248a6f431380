/*
 * Drives the application controller against a recording window host and a recording delegate, and
 * compares the exact sequence of calls that reached them. The fixture marks the test's own thread
 * as the main thread and points the running-executable path into a sandboxed bundle, so that page
 * and dictionary paths resolve under the sandbox. Work posted from another thread reaches the
 * fakes when the test itself iterates the default GLib context. The menu test builds real GTK
 * widgets and is skipped without a display; the dictionary test calls a free function on files it
 * has just written.
 */
#include "ui/app_controller.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/running_executable.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "ui/fakes/app_controller_delegate_fake.h"
#include "ui/fakes/window_host_fake.h"
#include "ui/main_thread.h"

namespace ui {
namespace {

namespace fs = std::filesystem;

// GTK on the test's display, without the accessibility bridge: the bridge's session-bus connection is no part of
// what is tested here, and its libraries leave allocations that the sanitizer build reports.
bool OpenTestDisplay() {
  // Has to come before GTK starts, since the variable is read during initialisation. FALSE keeps a
  // value the environment already has.
  g_setenv("NO_AT_BRIDGE", "1", FALSE);
  // Unlike gtk_init, this returns FALSE when there is no display instead of ending the process, so
  // the caller can skip.
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

// A path inside the sandbox: the uses below pass it through sandbox_.Path first.
constexpr char kBundle[] = "/opt/Inst/Install.app";

// The shell of the interactive run in the installed bundle, over a recording application behind it.
class AppControllerTest : public ::testing::Test {
 protected:
  // The dispatch state an earlier test left is reset before this thread is marked as the main one.
  AppControllerTest() {
    ResetMainThreadDispatchForTesting();
    MarkMainThread();
    platform::SetRunningExecutablePathForTesting(sandbox_.Path(std::string(kBundle) + "/Contents/MacOS/Install"));
  }
  // The body runs before the members go, so work still queued is served while the sandbox and the
  // delegate exist.
  ~AppControllerTest() override {
    platform::SetRunningExecutablePathForTesting("");
    // FALSE means do not block: the loop ends as soon as nothing is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ResetMainThreadDispatchForTesting();
  }

  testsupport::Sandbox sandbox_;
  FakeAppControllerDelegate delegate_;
};

TEST_F(AppControllerTest, StartingLoadsTheMainPageIntoTheMainView) {
  FakeWindowHost host;
  AppController controller(host, delegate_);
  controller.applicationDidFinishLaunching();
  // Comparing the whole list also shows that starting makes no further delegate call.
  EXPECT_EQ(delegate_.Calls(),
            std::vector<std::string>{"initViews:file://" +
                                     sandbox_.Path(std::string(kBundle) + "/Contents/Resources/main.html")});
  EXPECT_EQ(delegate_.ParentView(), host.mainView());
  // getMainWindow takes no controller, yet it must answer with the window of the host the live
  // controller was given.
  EXPECT_EQ(getMainWindow(), host.mainWindow());
}

TEST_F(AppControllerTest, WithoutAViewMediatorNoPageIsLoaded) {
  // Set before the launch, because the launch is what would load the page.
  delegate_.pages = false;
  FakeWindowHost host;
  AppController controller(host, delegate_);
  controller.applicationDidFinishLaunching();
  EXPECT_TRUE(delegate_.Calls().empty());
}

TEST_F(AppControllerTest, ClosingTheMainWindowOrQuittingBeforeTheEndRunsTheCancelFlowAndKeepsTheApplication) {
  FakeWindowHost host;
  AppController controller(host, delegate_);
  controller.applicationDidFinishLaunching();
  // Drops the initViews call of the launch, so the list below holds just the reactions to closing
  // and quitting.
  delegate_.ClearCalls();
  host.CloseMainWindow();
  host.ChooseQuit();
  // One entry for the closed window and one for Quit, both ending in the same cancel message.
  EXPECT_EQ(delegate_.Calls(), (std::vector<std::string>{"onMessageFromView:cancelButtonClicked",
                                                         "onMessageFromView:cancelButtonClicked"}));
  // The host was asked neither to quit nor to hide its window.
  EXPECT_TRUE(host.Calls().empty());
}

TEST_F(AppControllerTest, QuittingAtTheWorkflowsEndShutsTheContextDownAndEndsTheLoop) {
  FakeWindowHost host;
  AppController controller(host, delegate_);
  delegate_.terminating = true;
  delegate_.exitStatus = 215;
  // From the workflow thread: posted, carried out by the main loop.
  std::thread worker([] { quitApplication(); });
  // The join succeeds although the main loop has not run yet, so quitApplication cannot have
  // waited for it; the still empty host list shows that the work was merely queued.
  worker.join();
  EXPECT_TRUE(host.Calls().empty());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(host.Calls(), std::vector<std::string>{"quit"});
  // The exit status is read before the shutdown destroys the workflow.
  EXPECT_EQ(delegate_.Calls(), (std::vector<std::string>{"workflowExitStatus", "shutdown"}));
  EXPECT_EQ(controller.exitStatus(), 215);
}

TEST_F(AppControllerTest, ClosingTheSignInWindowReturnsToTheMainWindowWithTheSpinnerAndRestartsSignIn) {
  FakeWindowHost host;
  AppController controller(host, delegate_);
  controller.applicationDidFinishLaunching();
  controller.showTavoType3Window();
  delegate_.ClearCalls();
  // Both records are cleared, so the opening of the sign-in window does not show up in the lists
  // below.
  host.ClearCalls();
  host.CloseTavoType3Window();
  EXPECT_EQ(host.Calls(), std::vector<std::string>{"hideTavoType3Window"});
  EXPECT_EQ(delegate_.Calls(), (std::vector<std::string>{"showMainView", "showSpinnerScreen", "restartSignIn"}));
}

TEST_F(AppControllerTest, WindowOperationsFromAWorkerReachTheHostThroughTheMainThread) {
  FakeWindowHost host;
  AppController controller(host, delegate_);
  std::thread worker([] {
    showWindow("Lumera Demo Installer");
    bringMainWindowToFront();
    hideWindow();
    showTavoViewOnMainThread();
  });
  // Each waits for the main thread, which serves them here.
  while (host.Calls().size() < 4 || !delegate_.Called("showTavoView")) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"title:Lumera Demo Installer", "showMainWindow",
                                                    "bringMainWindowToFront", "hideMainWindow"}));
}

TEST_F(AppControllerTest, MenuItemsAreLocalisedWithTheProductNameAndEmptyTextsKeepTheirTitles) {
  if (!OpenTestDisplay()) GTEST_SKIP() << "no display (the test command runs under Xvfb)";
  // The keys are "Menu" plus the item's title. "Recent" has no entry and "Quit" an empty one, so
  // both must keep their titles.
  delegate_.localizedStrings = {{"MenuFile", "Datei {0}"},
                                {"MenuOpen", "Öffnen {0} und {0}"},
                                {"MenuQuit", ""},
                                {"MenuHelp", "Hilfe"},
                                {"MenuClear", "Leeren"}};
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
  // A new widget has a floating reference; sinking it gives the test a reference of its own,
  // released at the end.
  g_object_ref_sink(bar);
  GtkWidget* file = item(bar, "File");
  GtkWidget* fileMenu = submenu(file);
  GtkWidget* open = item(fileMenu, "Open");
  // A separator is a menu item without a text, which the walk has to pass over.
  gtk_menu_shell_append(GTK_MENU_SHELL(fileMenu), gtk_separator_menu_item_new());
  GtkWidget* recent = item(fileMenu, "Recent");
  GtkWidget* clear = item(submenu(recent), "Clear");
  // Quit keeps its title but has a submenu: Help below it must still be translated.
  GtkWidget* quit = item(bar, "Quit");
  GtkWidget* help = item(submenu(quit), "Help");

  FakeWindowHost host;
  AppController controller(host, delegate_);
  controller.localizeMenu(bar);
  // A null menu is accepted and changes nothing.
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
  // The submenu's accessible name follows the translated title of the item that opens it.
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
    // The locale goes in and out: for ja_JP, which has no file, it comes back as en_US, the
    // language actually loaded.
    ASSERT_TRUE(loadLocalisationDictionary(locale, text));
    EXPECT_EQ(text, "{\"a\":\"\xC3\xA9\"}");
    EXPECT_EQ(locale, c.afterwards);
  }
  fs::remove(folder + "en_US.json");
  std::string locale = "ja_JP";
  std::string text = "unchanged";
  // With the English file gone too, the call fails and leaves the text alone, but the locale has
  // already moved to en_US.
  EXPECT_FALSE(loadLocalisationDictionary(locale, text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(locale, "en_US");
}

}  // namespace
}  // namespace ui
