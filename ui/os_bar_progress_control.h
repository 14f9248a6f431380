// OSBarProgressControl: the installer's progress outside its pages, as a thin bar across the bottom of the
// application icon (green for the part done, black for the rest; hidden at 0), and, when the desktop session has
// a message bus, as the launcher's progress display.
//
// Linux model: the bar is drawn onto the icon of the window handed to setWindow (its own icon, else the default
// icon, else a blank one); the launcher hears the signal "Update" of com.canonical.Unity.LauncherEntry with the
// application "application://<bundle identifier>.desktop", "progress" value / maximum and "progress-visible"
// value != 0. Without a bus, or when it cannot be reached, only the icon changes.
//
// Thread rules: setProgress from any thread: the change is made on the main thread and the caller waits, so values
// arrive in order. setWindow and the destructor belong to the main thread. Ownership: the window is not owned;
// the icon it showed before is put back when the control goes. setWindow and setProgress are virtual so that a
// test double (ui/fakes/os_bar_progress_control_fake.h) can record them.
#pragma once

#include <memory>

#include "ui/native_view.h"

namespace QUILUtils::UIUtils {

class OSBarProgressControl {
 public:
  // Passed with every value; this platform shows every kind alike.
  enum ProgressType { kProgressTypeDefault = 0 };

  explicit OSBarProgressControl(unsigned long long maxValue);
  virtual ~OSBarProgressControl();
  OSBarProgressControl(const OSBarProgressControl&) = delete;
  OSBarProgressControl& operator=(const OSBarProgressControl&) = delete;

  // The window (a GtkWindow) whose icon carries the bar; null for none.
  virtual void setWindow(ui::NativeView window);
  // Shows value out of the maximum (a value above it counts as the maximum); 0 hides the bar.
  virtual void setProgress(unsigned long long value, ProgressType type = kProgressTypeDefault);

  // The green part of a bar `width` wide: floor(value / maximum * width), value clamped to the maximum.
  static unsigned long long filledWidth(unsigned long long value, unsigned long long maxValue,
                                        unsigned long long width);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace QUILUtils::UIUtils
