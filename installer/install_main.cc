// Process entry of the installer: the services of the other subsystems are installed, then the run takes the way
// that the command line and the launch configuration choose (installer/run_modes.h).
#include "installer/installer_services.h"
#include "installer/run_modes.h"
#include "platform/desktop/desktop_graphics.h"
#include "ui/app_controller.h"
#include "ui/failure_window.h"
#include "ui/main_thread.h"

int main(int argc, char** argv) {
  ui::MarkMainThread();
  // The hardware summary reports the desktop's displays and renderer.
  platform::InstallDesktopGraphics();
  InstallerServices services;
  EntryHooks hooks;
  hooks.runInteractive = ui::runApplicationMain;
  hooks.showFailure = ui::showFailureWindow;
  return RunInstaller(argc, argv, hooks);
}
