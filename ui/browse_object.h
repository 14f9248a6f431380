// The install-location chooser: a folder chooser (GtkFileChooserNative: folders only, new folders allowed, one
// selection, title and accept button both the given title) that starts at the current location, or at the
// Applications folder when that does not exist, and runs on the main thread, modal to the installer's main window
// (whether that window is active or not). The chosen folder is checked (ui/lmm_open_panel_delegate.h); file
// packages are not offered.
//
// Thread rules: browseForInstallLocation from any thread (the caller waits for the main thread); BrowseObject
// belongs to the main thread. One chooser runs at a time: a request while one is up (the chooser's modal loop
// still runs the main loop's work) returns at once as a cancelled one, and logs it.
#pragma once

#include <string>

class BrowseObject {
 public:
  // Runs the chooser from startPath. Cancelling keeps success, the start path and "0".
  void browseCall(const std::string& startPath);

  bool succeeded() const { return _succeeded; }
  std::string outInstallPath() const { return _outInstallPath; }
  // The chosen path in precomposed (NFC) form.
  std::string outDisplayPath() const { return _outDisplayPath; }
  std::string outErrNumStr() const { return _outErrNumStr; }

 private:
  bool _succeeded = false;
  std::string _outInstallPath;
  std::string _outDisplayPath;
  std::string _outErrNumStr;
};

// Lets the user choose an install location starting at installPath, with `title` (the localised "Select") as the
// chooser's title. Fills installPath and errorNumber and returns whether the location is usable. Without a
// display: false, "7".
bool browseForInstallLocation(std::string& installPath, std::string& errorNumber, const std::string& title);

// Whether a chooser is up (from any thread: asked on the main thread, waiting).
bool isInstallLocationChooserOpen();
