#include "installer/cleanup_run.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/file_utils.h"
#include "foundation/quil_logger.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "installer/application_context.h"
#include "platform/descriptor_walk.h"
#include "platform/disk_image_tool.h"
#include "platform/process_launcher.h"
#include "platform/process_watch.h"
#include "platform/user_identity.h"

namespace {

using QUILUtils::FileUtils;

constexpr char kTag[] = "Main";
constexpr char kParentPidOption[] = "parentPID";
constexpr char kVolumeNameOption[] = "volumeName";
constexpr char kDeleteDmgPathOption[] = "deleteDmgPath";
// The parent process id that skips the wait and the detach.
constexpr int kNoParent = -1;

quil::AbstractLogger* Logger() {
  ApplicationContext* context = ApplicationContext::getInstance();
  return context != nullptr ? context->logger : nullptr;
}
const quil::TaggedLog Log{kTag, Logger};

std::string Option(const char* key) {
  std::string value;
  if (ApplicationContext* context = ApplicationContext::getInstance()) {
    context->commandLineParser.getValueForArgument(key, value);
  }
  return value;
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The detach is started and left to run: nobody waits for it or reads its status. A root run detaches with the
// rights of the user who can change the volume's folder (platform/user_identity.h).
void StartVolumeDetach(const std::string& volume) {
  const std::vector<std::string> command = platform::DiskImageToolCommand({"detach", volume, "-quiet"});
  platform::LaunchRequest request;
  request.path = command.front();
  request.arguments.assign(command.begin() + 1, command.end());
  request.detached = true;
  request.asUser = platform::ActingUserForNamedPath(volume);
  const platform::LaunchOutcome outcome = platform::GetProcessLauncher().Launch(request);
  if (!outcome.started) {
    Log(quil::QUIL_LOG_ERROR, "Got exception %s while  unmounting.Reason is %s", "launch",
        std::strerror(outcome.error));
  }
}

}  // namespace

void RunCleanup(const platform::ProcessWatch& parent, const CleanupTimings& timings) {
  // A number that names no process (0, another negative, a text that is no number) is not waited for, and the
  // volume is still detached.
  const int pid = StringUtils::NativeStringToInt(Option(kParentPidOption));
  std::string volume = Option(kVolumeNameOption);
  if (pid != kNoParent && !volume.empty()) {
    while (!parent.waitForEnd(timings.parentPollInterval)) {
    }
    if (volume.back() != '/') volume += '/';
    StartVolumeDetach(volume);
  }
  ApplicationContext* context = ApplicationContext::getInstance();
  if (context != nullptr && context->commandLineParser.hasArgument(kDeleteDmgPathOption)) {
    Log(quil::QUIL_LOG_INFO, "Invoking auto delete of installer dmg file");
    deleteInstallerDmg(Option(kDeleteDmgPathOption));
  }
  deleteOwnBundleFolder();
}

void deleteInstallerDmg(std::string path) {
  // A root run deletes with the rights of the user who can change the path: never a file of root's for whoever
  // named it.
  platform::UserIdentityGuard guard(platform::ActingUserForNamedPath(path));
  if (guard.ok() && (path.empty() || !FileUtils::PathExists(path))) {
    Log(quil::QUIL_LOG_WARN, "Invalid installer dmg location : %s", path.c_str());
    return;
  }
  if (guard.ok() && FileUtils::DeleteFileAtPath(path, false, nullptr)) {
    Log(quil::QUIL_LOG_INFO, "Successfully deleted installer dmg file");
  } else {
    Log(quil::QUIL_LOG_ERROR, "Unable to delete installer dmg at location : %s", path.c_str());
  }
}

bool deleteOwnBundleFolder() {
  std::string bundle;
  std::string temp;
  if (!FileUtils::GetDirectoryPath(FileUtils::PATH_APPLICATION, bundle) ||
      !FileUtils::GetDirectoryPath(FileUtils::PATH_TEMP, temp)) {
    Log(quil::QUIL_LOG_WARN, "Not deleting the installer's folder: it cannot be found");
    return false;
  }
  std::string folder = bundle;
  FileUtils::GetParentDirectory(folder);
  std::string parent = folder;
  FileUtils::GetParentDirectory(parent);
  std::error_code error;
  const std::string canonicalTemp = std::filesystem::canonical(temp, error).string();
  const std::string name = LastComponent(folder);
  if (error || parent != canonicalTemp || !StringUtils::IsGUIDString(name)) {
    Log(quil::QUIL_LOG_WARN, "Not deleting %s: it is not a temporary copy's folder", folder.c_str());
    return false;
  }
  platform::UniqueFd tempFolder = platform::OpenFolder(canonicalTemp, true);
  std::string reason;
  if (!tempFolder.valid() ||
      !platform::RemovePrivateFolderAt(tempFolder.get(), name, {LastComponent(bundle)}, &reason)) {
    Log(quil::QUIL_LOG_WARN, "Not deleting %s: %s", folder.c_str(),
        reason.empty() ? "the temporary folder cannot be opened" : reason.c_str());
    return false;
  }
  return true;
}
