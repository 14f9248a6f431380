// SystemBrowserInfo: the system release it runs on and the browser that the launch configuration names, opening
// a URL in that browser (the web sign-on), and the machine's name. On Linux the instance holds no release (a
// distribution's version is never compared with the system's own releases), so isOSBefore10_12 is false.
//
// A named browser is started directly with the URL as its one argument (never through a shell); when it is not
// known or cannot be started, the URL opens in the default browser. Every outcome is reported to both analytics
// services.
//
// Thread rules: getInstance is safe from any thread (the record is made once and never changes); the operations
// may be called from any thread and block while the browser is being started.
#pragma once

#include <string>

#include "foundation/os_utils.h"

class SystemBrowserInfo {
 public:
  // Made on first use from the registered application context's launch configuration; never destroyed.
  static SystemBrowserInfo* getInstance();

  SystemBrowserInfo(std::string browser, QUILUtils::OSUtils::OSVersion osVersion);

  bool returnTrue() const { return true; }
  bool isOSBefore10_12() const;

  const std::string browser;
  const QUILUtils::OSUtils::OSVersion osVersion;
  const std::string browserLower;
};

// Opens the URL in the configured browser, else in the default browser. Always true.
bool openUrlInExternalBrowser(SystemBrowserInfo* info, const std::string& url);

// True when the browser is one the installer knows; command is the way it is opened, for the log.
bool openUrlInNamedBrowser(SystemBrowserInfo* info, const std::string& url, std::string& command);

// 0 and the machine's name when one was found; 255 and "unknown-machine" otherwise.
int getMachineName(std::string& name);
