// DesktopLaunches: the launches at the end of the workflow. The desktop application with its command line and the
// product information (also as the hand-over of an installer run that finds it installed), the product launch event,
// the desktop application's autostart entry (its launch agent) and the applet host's pre-launch of the desktop service
// (at most once per run, after the installer locks go).
//
//   DesktopLaunches launches(context, installHelper, locks, timings, [] { return productInstalled; });
//   launches.launchDesktopApp(false, true);
//
// Thread rules: every member from any thread; one pre-launch at a time (its own lock). Ownership: owned by
// WorkflowManager; the context, the install helper client and the locks outlive it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "workflow/install_helper_interface.h"
#include "workflow/installer_locks.h"
#include "workflow/internal/workflow_log.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_timings.h"

class DesktopLaunches {
 public:
  // `productInstalled`: whether a product of the run is installed (the desktop application then opens its apps
  // panel also in a quiet launch).
  DesktopLaunches(WorkflowContext& context, InstallHelperInterface& installHelper, InstallerLocks& locks,
                  const WorkflowTimings& timings, std::function<bool()> productInstalled);
  DesktopLaunches(const DesktopLaunches&) = delete;
  DesktopLaunches& operator=(const DesktopLaunches&) = delete;

  // Starts the desktop application (not waited for; as the console user when this process is root). Always true.
  bool launchDesktopApp(bool quietLaunch, bool withHelperBridge);

  // How a hand-over to the installed desktop application ended.
  struct HandOver {
    bool started = false;           // the desktop application was started
    int exitStatus = 0;             // once started: its exit status (the signal number when a signal ended it)
    unsigned long launchError = 0;  // not started: ProcessUtils' launch error, 0 when there was nobody to start it for
    std::string path;               // the desktop application's executable
  };
  // The hand-over to the installed desktop application, with launchDesktopApp(false, false)'s command line: its
  // window brought to the front, and waited for, since the desktop application then installs the product the
  // hand-over names and its end is the run's outcome.
  HandOver handOverToDesktopApp();
  bool sendProductLaunchEvent();
  // Starts the desktop application's autostart entry now, as loading its launch agent does.
  void loadLaunchAgent();
  // The desktop service's pre-launch for the sibling product; true when it runs (or is not wanted).
  bool preLaunchDesktopService();

 private:
  // The --brixWorkflowID= and --brixInstallerWorkflowID= arguments.
  std::vector<std::string> workflowIdArguments() const;
  // The desktop application's executable and command line; `productInfo` is the product-information file handed
  // over ("" when none was written).
  std::vector<std::string> desktopAppArguments(bool quietLaunch, bool withHelperBridge, std::string& productInfo);
  static std::string desktopAppPath();
  // Starts a program for the person at the console (as that user when this process is root).
  bool launchForUser(const std::string& path, const std::vector<std::string>& arguments, bool wait, bool bringToFront,
                     unsigned long& errorCode, unsigned long& exitStatus);

  WorkflowContext& context_;
  InstallHelperInterface& installHelper_;
  InstallerLocks& locks_;
  const WorkflowTimings& timings_;
  const std::function<bool()> productInstalled_;
  const workflow_internal::WorkflowLog log_;
  std::atomic<bool> desktopServicePrelaunched_{false};
  std::mutex desktopServiceLock_;  // one pre-launch at a time
};
