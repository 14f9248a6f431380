/*
 * Checks the GTK window host against a real display: its two windows' icon, size, background and
 * visibility, its close and quit handlers, and calls from a worker thread. The fixture opens the
 * display and marks the test's thread as the main one before each test, because the host's
 * operations go through the main-thread dispatch. GTK delivers some effects, such as a close
 * request, only when its main context runs, so tests either drain that context by hand or enter
 * the real loop. Expected values are mostly read back from GTK widgets or from pixels rather than
 * from the host.
 */
#include "ui/window_host.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/running_executable.h"
#include "ui/internal/bundle_icon.h"
#include "ui/main_thread.h"
#include "ui/os_bar_progress_control.h"

namespace ui {
namespace {

// GTK on the test's display, without the accessibility bridge: the bridge's session-bus connection is no part of
// what is tested here, and its libraries leave allocations that the sanitizer build reports.
bool OpenTestDisplay() {
  // This has to be set before GTK initialises. FALSE keeps a value that the environment already
  // holds.
  g_setenv("NO_AT_BRIDGE", "1", FALSE);
  // The checking form returns FALSE without a display, where gtk_init would end the process, so
  // the fixture can skip instead.
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

GtkWindow* Window(NativeWindow window) { return GTK_WINDOW(window); }
bool Visible(NativeWindow window) { return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE; }

// Runs what is ready on the default main context and returns as soon as nothing is left, without
// blocking for later events.
void Drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Gives each test a fresh dispatch state with the current thread marked as main. GTEST_SKIP
// returns from SetUp and keeps the test body from running, but TearDown still runs.
class WindowHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OpenTestDisplay()) GTEST_SKIP() << "no display (the test command runs under Xvfb)";
    ResetMainThreadDispatchForTesting();
    MarkMainThread();
  }
  void TearDown() override {
    // The body's host is already destroyed here. Work still queued runs before the dispatch state
    // is reset.
    Drain();
    ResetMainThreadDispatchForTesting();
  }
};

// The bundle the tests run the installer's windows from: the built Install.app.
std::string BuiltBundleExecutable() {
  // Normalising first resolves any ".." so that the parent is the real one: /b/x/../pages becomes
  // /b/pages, then /b, then /b/MacOS/Install. The pages path must not end in a slash, or
  // parent_path would strip only that slash.
  return std::filesystem::path(INSTALLER_PAGES_DIR).lexically_normal().parent_path().string() + "/MacOS/Install";
}

// The pixel at (x, y) of a pixbuf as 0xRRGGBBAA.
uint32_t Pixel(GdkPixbuf* icon, int x, int y) {
  // Rows may be padded, so y steps by the rowstride and not by width times channels.
  const guint8* p = gdk_pixbuf_get_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) +
                    x * gdk_pixbuf_get_n_channels(icon);
  // A pixbuf without alpha has three bytes per pixel, so p[3] would belong to the next pixel or
  // lie past the end; such a pixel counts as opaque. Opaque green gives 0x00ff00ff.
  const uint32_t alpha = gdk_pixbuf_get_has_alpha(icon) ? p[3] : 0xff;
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (p[2] << 8) | alpha;
}

// Both windows show the bundle's icon, and the progress on the icon is drawn over it, not over a blank square.
TEST_F(WindowHostTest, TheWindowsShowTheBundlesIconAndTheProgressIsDrawnOnIt) {
  // Must come before the host is built, because its constructor loads the icon.
  platform::SetRunningExecutablePathForTesting(BuiltBundleExecutable());
  const std::string iconPath = BundleIconPath();
  ASSERT_FALSE(iconPath.empty());
  GdkPixbuf* expected = gdk_pixbuf_new_from_file(iconPath.c_str(), nullptr);
  ASSERT_NE(expected, nullptr);
  {
    // The block ends the host and the progress control before the reference icon is released and
    // the path is changed.
    GtkWindowHost host;
    for (NativeWindow window : {host.mainWindow(), host.tavoType3Window()}) {
      // The window keeps ownership of this icon, so it is not released here, unlike the one loaded
      // from the file.
      GdkPixbuf* icon = gtk_window_get_icon(Window(window));
      ASSERT_NE(icon, nullptr);
      EXPECT_EQ(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_width(expected));
      EXPECT_EQ(gdk_pixbuf_get_height(icon), gdk_pixbuf_get_height(expected));
      // Half the width serves as both coordinates, which suits a square icon.
      const int middle = gdk_pixbuf_get_width(icon) / 2;
      EXPECT_EQ(Pixel(icon, middle, middle), Pixel(expected, middle, middle));
    }
    QUILUtils::UIUtils::OSBarProgressControl progress(100);
    progress.setWindow(host.mainWindow());
    // 50 of 100 fills the left half of the bar. For a 128 by 128 icon the checks read (1,127) as
    // green, (126,127) as black, and (64,64) and (64,32) as unchanged icon pixels.
    progress.setProgress(50);
    GdkPixbuf* drawn = gtk_window_get_icon(Window(host.mainWindow()));
    ASSERT_NE(drawn, nullptr);
    const int width = gdk_pixbuf_get_width(drawn);
    const int height = gdk_pixbuf_get_height(drawn);
    // The bar across the bottom, the bundle's icon above it.
    EXPECT_EQ(Pixel(drawn, 1, height - 1), 0x00ff00ffu);
    EXPECT_EQ(Pixel(drawn, width - 2, height - 1), 0x000000ffu);
    EXPECT_EQ(Pixel(drawn, width / 2, height / 2), Pixel(expected, width / 2, height / 2));
    EXPECT_EQ(Pixel(drawn, width / 2, height / 4), Pixel(expected, width / 2, height / 4));
  }
  g_object_unref(expected);
  platform::SetRunningExecutablePathForTesting("");

  // Without an icon in the bundle (the test binary's folder holds no Info.plist) the windows have none.
  GtkWindowHost bare;
  EXPECT_EQ(gtk_window_get_icon(Window(bare.mainWindow())), nullptr);
}

// The size is written out as numbers, so a change to the host's constants shows up here as a
// failure.
TEST_F(WindowHostTest, TheWindowsHaveTheInstallersFixedSizeAndAFixedParentView) {
  GtkWindowHost host;
  for (auto [window, view] : {std::pair{host.mainWindow(), host.mainView()},
                              std::pair{host.tavoType3Window(), host.tavoType3MainView()}}) {
    EXPECT_FALSE(gtk_window_get_resizable(Window(window)));
    // An assertion rather than an expectation, since the size checks below make sense only for a
    // real view.
    ASSERT_TRUE(GTK_IS_FIXED(view));
    EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(view)), GTK_WIDGET(window));
    int width = 0;
    int height = 0;
    gtk_widget_get_size_request(GTK_WIDGET(view), &width, &height);
    EXPECT_EQ(width, 446);
    EXPECT_EQ(height, 680);
  }
  EXPECT_NE(host.mainView(), host.tavoType3MainView());
  // Building the host shows nothing; a window appears only when asked for.
  EXPECT_FALSE(Visible(host.mainWindow()));
  EXPECT_TRUE(GTK_IS_MENU_SHELL(host.mainMenu()));
}

// Where no view has painted yet (a mapped window waits for its page's first frame) a window shows the page's
// white, not the theme's grey.
TEST_F(WindowHostTest, AWindowWithoutAPaintedViewShowsThePagesWhite) {
  GtkWindowHost host;
  for (NativeWindow window : {host.mainWindow(), host.tavoType3Window()}) {
    // The window has to be mapped and given its size before it can be drawn into the surface.
    gtk_widget_show(GTK_WIDGET(window));
    Drain();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 446, 680);
    cairo_t* cr = cairo_create(surface);
    // Black goes in first, so a spot the window leaves unpainted reads as 0x000000 and cannot pass
    // for white.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    gtk_widget_draw(GTK_WIDGET(window), cr);
    cairo_destroy(cr);
    // Cairo requires a flush before the surface's memory is read directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // A point near the top left, the exact centre of 446 by 680, and one near the bottom right.
    for (auto [x, y] : {std::pair{10, 10}, std::pair{223, 340}, std::pair{435, 670}}) {
      // RGB24 stores each pixel in 32 bits with the top 8 unused, hence the factor 4 and the mask.
      // With a stride of 1784, the point (10,10) lies at byte 17880.
      const uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xffffffu;
      EXPECT_EQ(pixel, 0xffffffu) << std::hex << pixel << " at " << std::dec << x << "," << y;
    }
    cairo_surface_destroy(surface);
    gtk_widget_hide(GTK_WIDGET(window));
  }
}

// Needs no draining: on the marked main thread each call has taken effect on return, and
// visibility is read from the widget's flag, not from the screen.
TEST_F(WindowHostTest, TheSignInWindowTakesTheMainWindowsPlaceAndGivesItBack) {
  GtkWindowHost host;
  host.showMainWindow();
  host.showTavoType3Window();
  EXPECT_FALSE(Visible(host.mainWindow()));
  EXPECT_TRUE(Visible(host.tavoType3Window()));
  host.hideTavoType3Window();
  EXPECT_TRUE(Visible(host.mainWindow()));
  EXPECT_FALSE(Visible(host.tavoType3Window()));
  host.hideMainWindow();
  EXPECT_FALSE(Visible(host.mainWindow()));
}

TEST_F(WindowHostTest, TheCloseButtonRunsTheHandlerAndTheWindowStays) {
  GtkWindowHost host;
  int mainClosed = 0;
  int signInClosed = 0;
  int quits = 0;
  // The order is main window close, sign-in window close, quit; the counters below tell them
  // apart.
  host.setHandlers({[&] { ++mainClosed; }, [&] { ++signInClosed; }, [&] { ++quits; }});
  host.showMainWindow();
  // gtk_window_close ignores an unrealised window and otherwise only queues the delete event, so
  // the window is shown before and the context drained after.
  gtk_window_close(Window(host.mainWindow()));
  Drain();
  EXPECT_EQ(mainClosed, 1);
  EXPECT_TRUE(GTK_IS_WINDOW(host.mainWindow()));
  // GTK's default answer to a delete event destroys the window, so being still visible shows that
  // the host stopped it.
  EXPECT_TRUE(Visible(host.mainWindow()));
  host.showTavoType3Window();
  gtk_window_close(Window(host.tavoType3Window()));
  Drain();
  EXPECT_EQ(signInClosed, 1);
  EXPECT_TRUE(Visible(host.tavoType3Window()));
  // The main menu's "Quit".
  GList* top = gtk_container_get_children(GTK_CONTAINER(host.mainMenu()));
  ASSERT_NE(top, nullptr);
  GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  ASSERT_NE(items, nullptr);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), GtkWindowHost::kQuitItemTitle);
  // Activation emits the signal at once, so the count can be checked without draining.
  gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
  EXPECT_EQ(quits, 1);
  // Only the list cells belong to the test; the menu items stay with their menus.
  g_list_free(items);
  g_list_free(top);

  host.UpdateWindowCloseButton(false);
  EXPECT_FALSE(gtk_window_get_deletable(Window(host.mainWindow())));
  host.UpdateWindowCloseButton(true);
  EXPECT_TRUE(gtk_window_get_deletable(Window(host.mainWindow())));
}

// The worker's calls need this thread to run a loop, which carries them out; quit then comes while
// gtk_main is active and ends it.
TEST_F(WindowHostTest, AWorkersOperationsRunOnTheMainThreadAndQuitEndsTheLoop) {
  GtkWindowHost host;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    host.setMainWindowTitle("Lumera Demo Installer");
    host.showMainWindow();
    done = true;
    host.quit();
  });
  gtk_main();  // ends with the worker's quit
  // Joining before gtk_main would deadlock: the worker would wait for a main thread that is itself
  // waiting for the worker.
  worker.join();
  EXPECT_TRUE(done.load());
  EXPECT_STREQ(gtk_window_get_title(Window(host.mainWindow())), "Lumera Demo Installer");
  EXPECT_TRUE(Visible(host.mainWindow()));
}

}  // namespace
}  // namespace ui
