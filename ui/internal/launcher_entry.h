// The launcher's progress display on the session bus: the signal "Update" (interface
// com.canonical.Unity.LauncherEntry) with the application's URI and the properties "progress" (0 to 1) and
// "progress-visible". The bus is found through platform/session_bus.h and connected on first use; without one, or
// when it cannot be reached, updates go nowhere and nothing is reported beyond one log line.
//
// Thread rules: main thread (the progress control brings its updates there). Ownership: owns its connection.
#pragma once

#include <gio/gio.h>

#include <string>

namespace ui {

class LauncherEntry {
 public:
  explicit LauncherEntry(std::string applicationUri);
  ~LauncherEntry();
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  // False when nothing could be sent.
  bool update(double progress, bool visible);

 private:
  bool connect();

  std::string applicationUri_;
  std::string objectPath_;
  GDBusConnection* connection_ = nullptr;
  bool tried_ = false;
};

// "application://<bundle identifier>.desktop" of the running bundle; "" when its identifier cannot be read.
std::string RunningApplicationUri();

}  // namespace ui
