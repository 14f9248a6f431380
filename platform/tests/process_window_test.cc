#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <memory>

#include "platform/process_launcher.h"

namespace {

// Child: shows a top-level window that names its process, tells the parent, and waits to be killed.
[[noreturn]] void ShowWindow(int readyFd) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) _exit(1);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  const char* name = "_NET_WM_PID";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(c, window);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: the window exists now
  const char ready = 1;
  if (write(readyFd, &ready, 1) != 1) _exit(2);
  for (;;) pause();
}

TEST(ProcessWindowTest, FindsAndRaisesTheWindowOfAProcess) {
  // Held to the end: an X server resets when its last client leaves and refuses connections while it does, so
  // the child's and the search's connections must never be the only ones.
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> display(xcb_connect(nullptr, nullptr),
                                                                        &xcb_disconnect);
  if (xcb_connection_has_error(display.get())) GTEST_SKIP() << "no display";

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    ShowWindow(ready[1]);
  }
  // Only the child holds the write end now: a child that dies ends the read instead of leaving it blocked.
  close(ready[1]);
  pollfd readable{ready[0], POLLIN, 0};
  const int polled = poll(&readable, 1, 20000);
  char byte = 0;
  const bool childReady = polled == 1 && read(ready[0], &byte, 1) == 1;
  if (childReady) {
    EXPECT_TRUE(platform::ActivateProcessWindow(child));
    EXPECT_FALSE(platform::ActivateProcessWindow(getpid()));  // this process shows no window
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  EXPECT_TRUE(childReady) << "the child did not show its window";
}

}  // namespace
