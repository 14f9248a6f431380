// Opening a URL in an application named the way the installer's launch configuration names browsers
// ("Google Chrome", "Firefox", "Safari", "Opera", "Seamonkey").
//
// Linux model: each name stands for the executables a Linux distribution installs for that browser
// (google-chrome or google-chrome-stable; firefox or firefox-esr; opera; seamonkey). They are looked for in
// /usr/bin, /usr/local/bin and /snap/bin under the system root, never through PATH. Safari has no Linux build, so
// naming it always reports that nothing was started. The executable runs as OpenWithDefaultHandler runs the
// default handler: detached, as the console user, with argv {executable, url}.
//
// Thread rules: any thread; no state of its own.
#pragma once

#include <string>

namespace platform {

enum NamedApplicationResult : int {
  kNamedApplicationStarted = 0,
  kNamedApplicationNotOpenable = 1,  // the URL is no openable target (IsOpenableTarget)
  kNamedApplicationUnknown = 2,      // the name stands for no known executable
  kNamedApplicationMissing = 3,      // none of its executables is installed
  kNamedApplicationNotStarted = 4,   // found, but it could not be started (or nobody to start it as)
};

// One of NamedApplicationResult.
int OpenUrlInNamedApplication(const std::string& applicationName, const std::string& url);

// The installed executable for the name; empty when there is none.
std::string FindNamedApplicationExecutable(const std::string& applicationName);

}  // namespace platform
