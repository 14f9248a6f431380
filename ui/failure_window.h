// The window that tells the person at the display why a run failed where no page can say it (the hand-over starts
// before any page exists): a title, the message and its detail, with a Close button.
//
// Thread rules: the main thread, outside the interactive run's main loop (it runs a loop of its own until the
// window is closed). Ownership: the window lives for the call.
#pragma once

#include <string>

namespace ui {

// Shows the window and returns once it is closed; false, with nothing shown, when there is no display.
bool showFailureWindow(const std::string& title, const std::string& message, const std::string& detail);

}  // namespace ui
