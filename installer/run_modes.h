// How the process runs: the ways of running, the pure choice between them, and the process entry's whole run
// (RunInstaller), which pre-initialises the context, takes the way chosen and shuts the context down on every way
// out.
//
// | way                    | chosen when                                                         | exit code      |
// |------------------------|---------------------------------------------------------------------|----------------|
// | pre-initialisation fail| preInitialize returns false (silent ESD run without root)           | 1              |
// | extraction             | --extractEmbeddedData and --outputPath                              | 0; 1 when the  |
// |                        |                                                                     | write fails    |
// | clean-up               | --parentPID and --volumeName                                        | 0              |
// | helper re-bless        | --mode=blessHelper                                                  | 0; 1 on failure|
// |                        |                                                                     | or not root    |
// | hand-over              | not the test workflow, no suite sapCode, desktop application there  | the desktop    |
// |                        |                                                                     | application's; |
// |                        |                                                                     | 1 when nothing |
// |                        |                                                                     | could start    |
// | initialisation failure | initialize returns false                                            | 1              |
// | silent                 | --mode=silent or --mode=MSU (ESD layout), also in the elevated child| the workflow's |
// | interactive            | neither silent nor the elevated child                               | the loop's     |
// | elevated child         | --pipename, not silent                                              | 0              |
//
// Thread rules: the main thread. Ownership: none; the services and the analytics context are installed by the
// caller.
#pragma once

#include <functional>
#include <string>

#include "installer/cleanup_run.h"
#include "ui/app_controller_delegate.h"

enum class RunMode {
  kPreInitFailure,
  kExtraction,
  kCleanup,
  kBlessHelper,
  kHandOver,
  kInitFailure,
  kSilent,
  kInteractive,
  kElevatedChild,
};

// What decides the way of running, in the order it is tested.
struct RunFacts {
  bool preInitialized = true;
  bool extraction = false;  // --extractEmbeddedData and --outputPath
  bool cleanupRun = false;
  bool blessHelper = false;  // --mode=blessHelper
  bool testWorkflow = false;
  bool suiteSapCode = false;
  bool desktopAppInstalled = false;
  // initialize's result; it is asked only when none of the ways above applies.
  bool initialized = true;
  bool silent = false;
  bool child = false;
};

RunMode ChooseRunMode(const RunFacts& facts);
const char* RunModeName(RunMode mode);

// What the run takes from outside: the interactive main loop, handed the application behind its shell, the window
// that tells the person at the display why the run failed (false when there is no display to show it on), and the
// clean-up run's waits.
struct EntryHooks {
  std::function<int(ui::AppControllerDelegate&)> runInteractive;
  std::function<bool(const std::string& title, const std::string& message, const std::string& detail)> showFailure;
  CleanupTimings cleanup;
};

// The process entry after the services are installed: the run in the chosen way; its exit code.
int RunInstaller(int argc, char** argv, const EntryHooks& hooks);
