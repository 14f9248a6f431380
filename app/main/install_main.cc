// Process entry of the installer. The run modes come with the application core; for now the executable starts,
// finds its application bundle (the folder its resources and configuration come from) and exits cleanly.
#include <cstdio>
#include <string>

#include "foundation/file_utils.h"
#include "platform/desktop/desktop_graphics.h"

namespace {

constexpr char kVersion[] = "5.3.0.48";

}  // namespace

int main() {
  // The hardware summary reports the desktop's displays and renderer.
  platform::InstallDesktopGraphics();
  std::string application;
  std::string folder;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATION, application) ||
      !QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATION_FOLDER, folder)) {
    std::fprintf(stderr, "Install %s: cannot find the application bundle\n", kVersion);
    return 1;
  }
  std::printf("Install %s\napplication: %s\nfolder: %s\n", kVersion, application.c_str(), folder.c_str());
  return 0;
}
