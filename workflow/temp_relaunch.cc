// The relaunch from a temporary copy: at the end of a successful installation the interactive process copies its
// bundle into a fresh folder of the temporary folder and starts the copy with the clean-up options, so that the
// copy detaches the installer's volume (and deletes its disk image) once this process has exited.
#include "workflow/temp_relaunch.h"

#include "foundation/file_utils.h"
#include "foundation/process_utils.h"
#include "foundation/string_utils.h"
#include "platform/descriptor_walk.h"
#include "platform/exclusive_create.h"
#include "platform/own_process.h"
#include "workflow/internal/workflow_log.h"

namespace {

using QUILUtils::FileUtils;

// The three option texts end in '=', and each value is appended straight after it. Option and
// value therefore travel as one element of the argument vector.
constexpr char kVolumeArgument[] = "--volumeName=";
constexpr char kParentPidArgument[] = "--parentPID=";
constexpr char kDeleteImageArgument[] = "--deleteDmgPath=";
// Appended to the copied bundle's path to name the program to start, so the copy has to keep the
// bundle's inner layout.
constexpr char kCopyExecutable[] = "/Contents/MacOS/Install";

constexpr char kNoMountPath[] = "Could not get mount path for unmounting\n";
constexpr char kMountedPath[] = "mounted path %s\n";
constexpr char kNoPid[] = "Could not get self PID for unmounting\n";
constexpr char kSelfPid[] = "self pid %s";
constexpr char kNoTempLocation[] = "failed to crate Temp Location for copying app";
constexpr char kTempLocation[] = "Temp Location for copying app is %s";
constexpr char kSelfPath[] = "app self path %s";
constexpr char kAppName[] = "app name %s";
constexpr char kCopied[] = "Copying App Successful at temp location %s \n ";
constexpr char kCopyFailed[] = "Error while copying app at temp location %s \n";
constexpr char kLaunchingCopy[] = "Launching the app at temp location %s";

// A process id of -1 becomes this value in the cast to uint32_t, which is how
// buildUnmountArguments recognises that it has no id.
constexpr uint32_t kNoProcessId = 0xFFFFFFFFu;
constexpr mode_t kPrivateFolderMode = 0700;

}  // namespace

// The arguments come first because they need no files: without a mounted volume the function ends
// before anything is copied into the temporary folder.
void TempRelaunch::relaunchFromTempForUnmount() {
  const workflow_internal::WorkflowLog log(context_);
  std::vector<std::string> arguments;
  if (!buildUnmountArguments(arguments)) return;
  const std::string executable = copySelfToTempLocation();
  if (executable.empty()) return;
  log(quil::QUIL_LOG_DEBUG, kLaunchingCopy, executable.c_str());
  unsigned long errorCode = 0;
  unsigned long exitStatus = 0;
  int unused = 0;
  QUILUtils::ProcessUtils::LaunchProcess(executable, arguments, errorCode, false, exitStatus, false, unused,
                                         context_.applicationContext().getLogger());
}

// Both checks come before the first push_back, so a false result leaves the caller's vector as it
// was. With the volume /Volumes/Kit and process 412 it appends "--volumeName=/Volumes/Kit" and
// "--parentPID=412".
bool TempRelaunch::buildUnmountArguments(std::vector<std::string>& arguments) {
  const workflow_internal::WorkflowLog log(context_);
  const std::string volume = context_.text(WorkflowContext::Text::kMountedVolumePath);
  if (volume.empty()) {
    log(quil::QUIL_LOG_INFO, "%s", kNoMountPath);
    return false;
  }
  const std::string volumeArgument = kVolumeArgument + volume;
  log(quil::QUIL_LOG_DEBUG, kMountedPath, volume.c_str());
  const uint32_t pid = static_cast<uint32_t>(platform::ProcessId());
  const std::string pidText = std::to_string(pid);
  if (pid == kNoProcessId) {
    log(quil::QUIL_LOG_ERROR, "%s", kNoPid);
    return false;
  }
  arguments.push_back(volumeArgument);
  arguments.push_back(kParentPidArgument + pidText);
  // The image's path is optional: when it is empty, or in any mode but kNormal, the copy gets the
  // two other arguments and the result is still true.
  const std::string image = context_.text(WorkflowContext::Text::kDiskImagePath);
  if (!image.empty() && context_.installMode() == InstallMode::kNormal)
    arguments.push_back(kDeleteImageArgument + image);
  log(quil::QUIL_LOG_DEBUG, kSelfPid, pidText.c_str());
  return true;
}

std::string TempRelaunch::copySelfToTempLocation() {
  const workflow_internal::WorkflowLog log(context_);
  std::string temp;
  std::string guid;
  // A fresh folder of our own: made now, private, never an existing one.
  platform::UniqueFd tempFolder;
  // The folder is opened once, and the new one is then made relative to that descriptor. If the
  // temporary folder cannot be found, tempFolder stays invalid and the next test catches it.
  if (FileUtils::GetDirectoryPath(FileUtils::PATH_TEMP, temp)) tempFolder = platform::OpenFolder(temp, true);
  // The order matters: the GUID is made only for a valid folder, and the folder is created only
  // with a GUID to name it.
  if (!tempFolder.valid() || !StringUtils::GUIDString(guid) ||
      !platform::CreateFolderExclusiveAt(tempFolder.get(), guid, kPrivateFolderMode)) {
    log(quil::QUIL_LOG_DEBUG, "%s", kNoTempLocation);
    return {};
  }
  const std::string folder = temp + "/" + guid;
  log(quil::QUIL_LOG_DEBUG, kTempLocation, folder.c_str());
  std::string self;
  FileUtils::GetDirectoryPath(FileUtils::PATH_APPLICATION, self);
  log(quil::QUIL_LOG_DEBUG, kSelfPath, self.c_str());
  // "/Applications/Install.app" gives "Install.app". Without a slash find_last_of returns npos,
  // and npos + 1 wraps to 0, so the whole text is the name. A path that ends in a slash gives an
  // empty name, which the copy step refuses.
  std::string name = self.substr(self.find_last_of('/') + 1);
  log(quil::QUIL_LOG_DEBUG, kAppName, name.c_str());
  const std::string destination = folder + "/" + name;
  // An empty name would make the destination the GUID folder itself, so the copy is not even tried
  // then.
  const bool copied = !name.empty() && FileUtils::utilCopySrcFolderToDstFolder(self, destination, true);
  // Put together before the result is checked because both log lines name it. For "Install.app" it
  // is the new folder followed by /Install.app/Contents/MacOS/Install.
  const std::string result = destination + kCopyExecutable;
  if (!copied) {
    log(quil::QUIL_LOG_ERROR, kCopyFailed, result.c_str());
    return {};
  }
  log(quil::QUIL_LOG_INFO, kCopied, result.c_str());
  return result;
}
