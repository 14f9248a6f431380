// Progress outside the pages: the bar's fill, the bar drawn on a real window's icon, and the launcher's progress
// display on a private session bus (a dbus-daemon the test starts and stops by its pid).
#include "ui/os_bar_progress_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "app/fakes/application_context_fake.h"
#include "platform/running_executable.h"
#include "platform/session_bus.h"
#include "testsupport/recording_logger.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "ui/fakes/web_test_support.h"

namespace {

using QUILUtils::UIUtils::OSBarProgressControl;

// Follows one progress value to the two places where it becomes visible. The window tests set it
// on a control that has a window and read the bar back from the pixels of the window's icon, while
// the bus tests leave out the window and listen for the launcher signal on a private bus. The
// session bus address is replaced before a control is used, so the tests do not talk to the
// desktop's own bus. Values may come from a worker thread, in which case the test keeps the main
// loop turning until the result has arrived.
constexpr char kBundleIdentifier[] = "com.morva.test.installer";

// The share is value times width divided by maximum, cut to a whole number: 2 of 3 on 128 gives
// 256 / 3 = 85.33, so 85. A maximum of zero gives 0 and no division. In the last row 2^63 times
// 1000 does not fit in 64 bits, so a plain product would overflow, yet the result must still be
// 500.
TEST(OSBarProgressControlTest, FillIsTheDoneShareOfTheWidthRoundedDown) {
  const struct {
    const char* name;
    unsigned long long value, maximum, width, filled;
  } cases[] = {
      {"half of a 128-wide tile", 50, 100, 128, 64},
      {"nothing", 0, 100, 128, 0},
      {"all", 100, 100, 128, 128},
      {"above the maximum counts as the maximum", 150, 100, 128, 128},
      {"rounded down", 2, 3, 128, 85},
      {"a third of three", 1, 3, 3, 1},
      {"no maximum", 5, 0, 128, 0},
      {"large values keep their precision", (1ULL << 63), ~0ULL, 1000, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OSBarProgressControl::filledWidth(c.value, c.maximum, c.width), c.filled);
  }
}

// The pixel at (x, y) of a pixbuf as 0xRRGGBB.
uint32_t Pixel(GdkPixbuf* icon, int x, int y) {
  // Rows are found by the row stride, which may be larger than width times channels because of
  // padding. The alpha byte is left out of the result.
  const guint8* p = gdk_pixbuf_get_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) +
                    x * gdk_pixbuf_get_n_channels(icon);
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

constexpr uint32_t kGreen = 0x00ff00;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kIconBlue = 0x2050c0;

class OSBarProgressControlWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, with no window and no icon made, which is why the icon is
    // tested for null there.
    if (!uitest::StartGtk()) GTEST_SKIP() << "no display for the window";
    window_ = std::make_unique<uitest::TestWindow>();
    ownIcon_ = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 128, 128);
    // The fill colour is read as RGBA, so the blue moves up one byte and 0xff makes it opaque:
    // 0x2050c0 becomes 0x2050c0ff.
    gdk_pixbuf_fill(ownIcon_, (kIconBlue << 8) | 0xff);
    gtk_window_set_icon(GTK_WINDOW(window_->window()), ownIcon_);
    // No address stands for no session bus, so these tests exercise the icon alone.
    platform::SetSessionBusAddressForTesting(std::nullopt);
  }
  void TearDown() override {
    platform::ClearSessionBusAddressForTesting();
    window_.reset();
    if (ownIcon_ != nullptr) g_object_unref(ownIcon_);
  }
  // The window owns the returned pixbuf. It is not released here, and should be fetched again
  // after a change of progress.
  GdkPixbuf* Icon() const { return gtk_window_get_icon(GTK_WINDOW(window_->window())); }

  std::unique_ptr<uitest::TestWindow> window_;
  GdkPixbuf* ownIcon_ = nullptr;
};

TEST_F(OSBarProgressControlWindowTest, BarIsDrawnAcrossTheBottomOfTheWindowIcon) {
  {
    // The inner block ends the control's life while the window is still there, so that the check
    // after it can look at what the control leaves behind.
    OSBarProgressControl progress(100);
    progress.setWindow(window_->window());
    // From another thread, as the workflow reports: the icon has changed when the call returns.
    bool returned = false;
    std::thread worker([&] {
      progress.setProgress(50);
      ui::RunOnMainThread([&] { returned = true; }, false);
    });
    // The main loop has to run before the join: the icon is changed on the main thread, and a join
    // first would block the thread the worker is waiting for.
    ASSERT_TRUE(uitest::RunUntil([&] { return returned; }));
    worker.join();
    GdkPixbuf* icon = Icon();
    ASSERT_NE(icon, ownIcon_);
    gdk_pixbuf_save(icon, (std::string(TEST_ARTIFACTS_DIR) + "/progress_icon_50.png").c_str(), "png", nullptr,
                    nullptr);
    int green = 0;
    int black = 0;
    // At 50 of 100 the columns 0 to 63 are green and 64 to 127 black. The two counts add up to
    // 128, so the bar covers the whole bottom row.
    for (int x = 0; x < 128; ++x) {
      green += Pixel(icon, x, 127) == kGreen ? 1 : 0;
      black += Pixel(icon, x, 127) == kBlack ? 1 : 0;
    }
    EXPECT_EQ(green, 64);
    EXPECT_EQ(black, 64);
    // The bar's top row is 128 - 10 = 118, and its edge there falls between columns 63 and 64 as
    // in the bottom row.
    EXPECT_EQ(Pixel(icon, 63, 118), kGreen);
    EXPECT_EQ(Pixel(icon, 64, 118), kBlack);
    EXPECT_EQ(Pixel(icon, 0, 117), kIconBlue);  // ten rows high

    // 0 hides the bar; a later value shows it again.
    progress.setProgress(0);
    // Compares pointers: the window has its very own pixbuf back, not a copy without the bar.
    EXPECT_EQ(Icon(), ownIcon_);
    progress.setProgress(100);
    EXPECT_EQ(Pixel(Icon(), 127, 127), kGreen);
  }
  // The control gone, the window keeps its own icon.
  EXPECT_EQ(Icon(), ownIcon_);
}

TEST_F(OSBarProgressControlWindowTest, AWindowWithoutAnIconGetsTheBarOnABlankOne) {
  gtk_window_set_icon(GTK_WINDOW(window_->window()), nullptr);
  OSBarProgressControl progress(200);
  progress.setWindow(window_->window());
  progress.setProgress(50);
  GdkPixbuf* icon = Icon();
  ASSERT_NE(icon, nullptr);
  // 50 of 200 is a quarter, and 32 green columns make the blank icon 128 wide as well.
  EXPECT_EQ(Pixel(icon, 31, 127), kGreen);
  EXPECT_EQ(Pixel(icon, 32, 127), kBlack);
  progress.setProgress(0);
  // Hiding the bar restores the state of having no icon; the blank one must not stay behind.
  EXPECT_EQ(Icon(), nullptr);
}

// A private session bus: dbus-daemon started by the test, stopped by its pid.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // The daemon writes its address to the pipe's write end, whose number it gets as an
      // argument. The descriptor stays open across the exec because pipe sets no close-on-exec
      // flag.
      const std::string printAddress = "--print-address=" + std::to_string(fds[1]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", printAddress.c_str(), nullptr);
      // Reached only if the program could not be started. _exit leaves without running the exit
      // handlers copied from the test process.
      _exit(127);
    }
    // Without this the parent would hold the write end open itself, and the read below would never
    // see the end of the pipe when the child dies.
    close(fds[1]);
    char buffer[512];
    ssize_t n;
    // A read may return part of the line, so the pieces are collected up to the newline. If the
    // daemon did not start, the pipe ends at once and the address stays empty, which the test
    // takes as its cue to skip.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      address_.append(buffer, static_cast<size_t>(n));
      if (address_.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    if (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  ~PrivateSessionBus() {
    // The pid is -1 when the pipe or the fork failed, and a kill of -1 would signal every process
    // the user may signal. The wait collects the child so that no zombie remains.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

struct Update {
  std::string application;
  double progress;
  bool visible;
};

TEST(OSBarProgressControlBusTest, TheLauncherHearsEveryValueInOrder) {
  ui::MarkMainThread();
  testsupport::Sandbox sandbox;
  const std::string bundle = sandbox.Join("Install.app");
  testsupport::WriteFile(bundle + "/Contents/Info.plist",
                         std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                     "<key>CFBundleIdentifier</key><string>") +
                             kBundleIdentifier + "</string></dict></plist>");
  // The launcher entry is named after the bundle identifier, which is found through the running
  // executable's path, so the path has to point into the bundle before the control is used.
  platform::SetRunningExecutablePathForTesting(bundle + "/Contents/MacOS/Install");
  PrivateSessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  platform::SetSessionBusAddressForTesting(bus.address());

  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(listener, nullptr);
  std::vector<Update> updates;
  // The callback runs in the main context of this thread, while RunUntil turns it. The list is
  // therefore filled and read on one thread and needs no lock.
  const guint subscription = g_dbus_connection_signal_subscribe(
      listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer out) {
        const gchar* application = nullptr;
        GVariant* properties = nullptr;
        // "&s" borrows the string from the parameters, while "@a{sv}" returns a new reference that
        // has to be released below.
        g_variant_get(parameters, "(&s@a{sv})", &application, &properties);
        // A property missing from the signal leaves -1 or false in place, so a missing progress
        // cannot pass for a real value.
        Update update{application, -1, false};
        g_variant_lookup(properties, "progress", "d", &update.progress);
        gboolean visible = FALSE;
        g_variant_lookup(properties, "progress-visible", "b", &visible);
        update.visible = visible != FALSE;
        g_variant_unref(properties);
        static_cast<std::vector<Update>*>(out)->push_back(update);
      },
      &updates, nullptr);
  // The subscription is in place on the bus before anything is sent.
  g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

  // The zero in the middle must hide the bar and the 100 after it must show it again. 150 lies
  // above the maximum and is expected as 1.0.
  const std::vector<unsigned long long> values = {10, 50, 0, 100, 150};
  {
    OSBarProgressControl progress(100);
    std::thread worker([&] {
      for (unsigned long long value : values) progress.setProgress(value);
    });
    ASSERT_TRUE(uitest::RunUntil([&] { return updates.size() == values.size(); }));
    worker.join();
  }
  // Unsubscribed while the list still exists, since the callback holds a plain pointer to it.
  g_dbus_connection_signal_unsubscribe(listener, subscription);
  g_object_unref(listener);
  platform::ClearSessionBusAddressForTesting();
  platform::SetRunningExecutablePathForTesting("");

  const std::vector<std::pair<double, bool>> expected = {{0.1, true}, {0.5, true}, {0.0, false}, {1.0, true},
                                                         {1.0, true}};
  ASSERT_EQ(updates.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(updates[i].application, std::string("application://") + kBundleIdentifier + ".desktop");
    EXPECT_DOUBLE_EQ(updates[i].progress, expected[i].first);
    EXPECT_EQ(updates[i].visible, expected[i].second);
  }
}

// A desktop without a launcher or a bus is an ordinary case: progress is still accepted, and
// nothing at warning or error level may be logged.
TEST(OSBarProgressControlBusTest, WithoutABusNothingFails) {
  ui::MarkMainThread();
  testing_log::RecordingLogger logger;
  FakeApplicationContext context(true);
  context.logger = &logger;
  const struct {
    const char* name;
    std::optional<std::string> address;
  } cases[] = {
      {"no session bus", std::nullopt},
      {"a bus that is gone", std::string("unix:path=/nonexistent/quil-test-bus")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the control is built, so that it meets this bus from its first value on.
    platform::SetSessionBusAddressForTesting(c.address);
    OSBarProgressControl progress(100);
    progress.setProgress(30);
    progress.setProgress(0);
    EXPECT_FALSE(logger.HasLevel(quil::QUIL_LOG_WARN));
    EXPECT_FALSE(logger.HasLevel(quil::QUIL_LOG_ERROR));
  }
  platform::ClearSessionBusAddressForTesting();
}

}  // namespace
