// The install-location chooser under the test display: the test plays the user on the dialog the chooser shows
// (reads its title and folder, then cancels or accepts), and the result comes back to a caller on another thread;
// the chooser is modal to the installer's window and one is up at a time.
#include "ui/browse_object.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/file_utils.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "ui/app_controller.h"
#include "ui/fakes/app_controller_delegate_fake.h"
#include "ui/fakes/web_test_support.h"
#include "ui/window_host.h"

namespace {

struct Seen {
  std::string title;
  std::string folder;
  std::string acceptLabel;
};

// The chooser dialogs on the display, in the order of the toplevel list.
std::vector<GtkWidget*> ChooserDialogs() {
  GList* windows = gtk_window_list_toplevels();
  std::vector<GtkWidget*> found;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
      found.push_back(GTK_WIDGET(item->data));
    }
  }
  g_list_free(windows);
  return found;
}

GtkWidget* OpenChooserDialog() {
  const std::vector<GtkWidget*> dialogs = ChooserDialogs();
  return dialogs.empty() ? nullptr : dialogs.back();
}

std::string CurrentFolder(GtkWidget* dialog) {
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  std::string out = folder ? folder : "";
  g_free(folder);
  return out;
}

// One step of the user on the shown dialog, on every tick of the chooser's loop; true once the user has answered.
using UserStep = std::function<bool(GtkWidget* dialog)>;

UserStep Cancel() {
  return [](GtkWidget* dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return true;
  };
}

// Goes to `folder` and accepts it once the dialog shows it.
UserStep Choose(const std::string& folder) {
  return [folder, asked = false](GtkWidget* dialog) mutable {
    if (!asked) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
      asked = true;
    }
    if (CurrentFolder(dialog) != folder) return false;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return true;
  };
}

// Runs the main loop (as the application's main thread does) while `caller`, on another thread, waits for the
// chooser; plays the user with `step` once the dialog shows its folder, and returns what the dialog showed first.
Seen PlayTheUser(const std::function<void()>& caller, UserStep step) {
  Seen seen;
  bool done = false;
  std::thread thread([&] {
    caller();
    ui::RunOnMainThread([&] { done = true; }, false);
  });
  // The chooser runs its own loop inside the dispatched call; the test finds its dialog from a source of that loop.
  struct Player {
    Seen* seen;
    UserStep* step;
    bool looked = false;
    bool answered = false;
  } player{&seen, &step};
  const guint source = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Player*>(data);
        GtkWidget* dialog = OpenChooserDialog();
        if (p->answered || dialog == nullptr) return G_SOURCE_CONTINUE;
        if (!p->looked) {
          // The dialog takes its folder after it shows.
          if (CurrentFolder(dialog).empty()) return G_SOURCE_CONTINUE;
          p->looked = true;
          p->seen->title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
          p->seen->folder = CurrentFolder(dialog);
          GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
          if (accept != nullptr && GTK_IS_BUTTON(accept)) {
            const gchar* label = gtk_button_get_label(GTK_BUTTON(accept));
            p->seen->acceptLabel = label ? label : "";
          }
        }
        p->answered = (*p->step)(dialog);
        return G_SOURCE_CONTINUE;
      },
      &player);
  EXPECT_TRUE(uitest::RunUntil([&] { return done; }));
  g_source_remove(source);
  thread.join();
  return seen;
}

class BrowseObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!uitest::StartGtk()) GTEST_SKIP() << "no display to show the chooser on";
  }
  testsupport::Sandbox sandbox_;
};

TEST_F(BrowseObjectTest, CancellingKeepsTheStartPathAndNoError) {
  const std::string start = sandbox_.Join("Applications here");
  testsupport::WriteFile(start + "/.keep", "");
  std::string path = start;
  std::string error = "unset";
  bool succeeded = false;
  const Seen seen = PlayTheUser([&] { succeeded = browseForInstallLocation(path, error, "Select"); },
                                Cancel());
  EXPECT_EQ(seen.title, "Select");
  EXPECT_EQ(seen.acceptLabel, "Select");
  EXPECT_EQ(seen.folder, start);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(path, start);
  EXPECT_EQ(error, "0");
}

TEST_F(BrowseObjectTest, AMissingStartPathOpensTheApplicationsFolder) {
  std::string applications;
  ASSERT_TRUE(QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATIONS, applications));
  testsupport::WriteFile(applications + "/.keep", "");
  std::string path = sandbox_.Join("not there");
  std::string error;
  const Seen seen = PlayTheUser([&] { browseForInstallLocation(path, error, "Choose"); },
                                Cancel());
  EXPECT_EQ(seen.folder, applications);
  EXPECT_EQ(path, sandbox_.Join("not there"));
  EXPECT_EQ(error, "0");
}

TEST_F(BrowseObjectTest, AChosenFolderIsCheckedAndShownPrecomposed) {
  // "Café" with a combining accent, as some file systems store it.
  const std::string decomposed = sandbox_.Join("Cafe\xCC\x81");
  const std::string bundle = sandbox_.Join("Morva.app");
  testsupport::WriteFile(decomposed + "/.keep", "");
  testsupport::WriteFile(bundle + "/Contents/.keep", "");
  const struct {
    const char* name;
    std::string chosen;
    bool succeeded;
    std::string error;
  } cases[] = {
      {"an ordinary folder", decomposed, true, "0"},
      {"an application bundle", bundle, false, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowseObject browse;
    PlayTheUser([&] { ui::RunOnMainThread([&] { browse.browseCall(sandbox_.folder()); }, true); },
                Choose(c.chosen));
    EXPECT_EQ(browse.succeeded(), c.succeeded);
    EXPECT_EQ(browse.outInstallPath(), c.chosen);
    EXPECT_EQ(browse.outErrNumStr(), c.error);
    if (c.chosen == decomposed) {
      EXPECT_EQ(browse.outDisplayPath(), sandbox_.Join("Caf\xC3\xA9"));
    }
  }
}

// The chooser is modal to the installer's main window, also when that window is not the active one, and one is up
// at a time: a second request while it is up (its modal loop still runs the main loop's work) opens none and
// changes nothing.
TEST_F(BrowseObjectTest, OneChooserAtATimeModalToTheInstallerWindow) {
  ui::GtkWindowHost host;
  ui::FakeAppControllerDelegate application;
  ui::AppController controller(host, application);
  ASSERT_FALSE(gtk_window_is_active(GTK_WINDOW(host.mainWindow())));
  const std::string start = sandbox_.Join("Start");
  testsupport::WriteFile(start + "/.keep", "");
  std::string path = start;
  std::string error;
  int dialogsSeen = 0;
  bool secondSucceeded = false;
  std::string secondPath = sandbox_.Join("Elsewhere");
  std::string secondError = "unset";
  GtkWindow* parent = nullptr;
  bool modal = false;
  bool openWhileUp = false;
  PlayTheUser([&] { browseForInstallLocation(path, error, "Select"); },
              [&](GtkWidget* dialog) {
                parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
                modal = gtk_window_get_modal(GTK_WINDOW(dialog));
                openWhileUp = isInstallLocationChooserOpen();
                // The second request, from the main loop the chooser runs. Meanwhile the user counts the
                // choosers up and cancels any but the first, so that a second one cannot hold the test.
                struct Watch {
                  GtkWidget* first;
                  int most;
                } watch{dialog, static_cast<int>(ChooserDialogs().size())};
                const guint watcher = g_timeout_add(
                    10,
                    [](gpointer data) -> gboolean {
                      auto* w = static_cast<Watch*>(data);
                      const std::vector<GtkWidget*> dialogs = ChooserDialogs();
                      w->most = std::max(w->most, static_cast<int>(dialogs.size()));
                      for (GtkWidget* other : dialogs) {
                        if (other != w->first) gtk_dialog_response(GTK_DIALOG(other), GTK_RESPONSE_CANCEL);
                      }
                      return G_SOURCE_CONTINUE;
                    },
                    &watch);
                secondSucceeded = browseForInstallLocation(secondPath, secondError, "Select");
                g_source_remove(watcher);
                dialogsSeen = std::max(watch.most, static_cast<int>(ChooserDialogs().size()));
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                return true;
              });
  EXPECT_EQ(parent, GTK_WINDOW(host.mainWindow()));
  EXPECT_TRUE(modal);
  EXPECT_TRUE(openWhileUp);
  EXPECT_EQ(dialogsSeen, 1);
  EXPECT_TRUE(secondSucceeded);
  EXPECT_EQ(secondPath, sandbox_.Join("Elsewhere"));
  EXPECT_EQ(secondError, "0");
  EXPECT_EQ(path, start);
  EXPECT_FALSE(isInstallLocationChooserOpen());
}

TEST(BrowseWithoutDisplayTest, RefusesWithoutADisplay) {
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "this process already shows windows on a display";
  std::string path = "/opt";
  std::string error;
  EXPECT_FALSE(browseForInstallLocation(path, error, "Select"));
  EXPECT_EQ(error, "7");
  EXPECT_EQ(path, "/opt");
}

}  // namespace
