// A window on the test's display as the person at it meets it: found by the process that shows it (its
// _NET_WM_PID) and its title, kept as a PNG in a run's artifacts, and closed as its close button would close it.
//
//   std::optional<e2e::ScreenWindow> window = e2e::ScreenWindow::WaitFor(pid, "Lumera", std::chrono::seconds(60));
//   window->SavePng(harness.artifacts() + "/failure.png");
//   window->Close();
//
// Thread rules: one owner. Ownership: each window holds its own connection to the display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace e2e {

class ScreenWindow {
 public:
  // The first shown top-level window of process `pid` whose title is `title`, waited for up to `limit`; none when
  // none came (or there is no display).
  static std::optional<ScreenWindow> WaitFor(pid_t pid, const std::string& title, std::chrono::milliseconds limit);

  std::string Title() const;
  // Saves what the window shows now as a PNG (taken again while it is all one colour, within a few seconds); false
  // when it cannot be read or written.
  bool SavePng(const std::string& path) const;
  // Asks the window to close (WM_DELETE_WINDOW), as its close button does; false when the request cannot be sent.
  bool Close() const;

 private:
  struct Display;
  ScreenWindow(std::shared_ptr<Display> display, uint32_t window) : display_(std::move(display)), window_(window) {}

  std::shared_ptr<Display> display_;
  uint32_t window_;
};

}  // namespace e2e
