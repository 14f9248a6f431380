// The general system requirements (operating system, architecture, case handling of the volumes) and the stored
// proxy credentials.
#include "workflow/system_checks.h"

#include "foundation/file_utils.h"
#include "foundation/os_utils.h"
#include "foundation/shared_constants.h"
#include "platform/system_root.h"
#include "preferences/brix_qpm_wrapper.h"

namespace {

using QUILUtils::FileUtils;
using QUILUtils::OSUtils;

constexpr char kDriveCaseSensitive[] = "Drive is Case sensitive. Cannot Install.";
constexpr char kUserFolderCaseSensitive[] = "User folder is Case sensitive. Cannot Install.";
constexpr char kArchitectureNotSupported[] = "The application is not supported on macarm64.";
constexpr char kOSNotSupported[] = "Current OS is not supported.";
constexpr char kArmPlatform[] = "macarm64";
constexpr char kUserFolderSuffix[] = "/Morva/QUIL";

using install_errors::kIncompatibleOS;
using install_errors::kCaseSensitiveVolume;
using install_errors::kInvalidArchitecture;

// Whether the volume holding `path` (its nearest existing folder: the folder may not be made yet) takes
// case-sensitive names; false when it cannot be asked.
bool AskCaseSensitive(const std::string& path, bool& caseSensitive) {
  return !path.empty() && FileUtils::isDriveCaseSensitive(FileUtils::GetExistentParentDirectory(path), caseSensitive);
}

}  // namespace

SystemChecks::SystemChecks(WorkflowContext& context, InstallErrorSink& errors, const MlmApplication& applicationsList)
    : context_(context), errors_(errors), applicationsList_(applicationsList), log_(context) {}

bool SystemChecks::checkGeneralSystemRequirements() {
  // The volumes are refused when their case handling differs from what the product expects on this platform.
  bool rootCaseSensitive = true;
  bool userCaseSensitive = true;
  std::string userFolder;
  if (FileUtils::GetDirectoryPath(FileUtils::PATH_USER_APP_SUPPORT, userFolder)) userFolder += kUserFolderSuffix;
  const bool rootAnswered = AskCaseSensitive(platform::Rooted("/"), rootCaseSensitive);
  const bool userAnswered = AskCaseSensitive(userFolder, userCaseSensitive);
  if (rootAnswered && userAnswered) {
    const bool expected = FileUtils::ProductExpectsCaseSensitiveNames();
    const char* refusal = rootCaseSensitive != expected   ? kDriveCaseSensitive
                          : userCaseSensitive != expected ? kUserFolderCaseSensitive
                                                          : nullptr;
    if (refusal != nullptr) {
      log_(quil::QUIL_LOG_ERROR, "%s", refusal);
      errors_.handleInstallError(kCaseSensitiveVolume, false);
      return false;
    }
  }

  if (context_.installMode() == InstallMode::kEsd) {
    OSUtils::OSArchitecture architecture = OSUtils::OS_ARCH_INTEL;
    OSUtils::GetCurrentOSArchitecture(architecture);
    if (architecture == OSUtils::OS_ARCH_ARM && applicationsList_.platform != kArmPlatform) {
      log_(quil::QUIL_LOG_WARN, "%s", kArchitectureNotSupported);
      errors_.handleInstallError(kInvalidArchitecture, false);
      return false;
    }
  }

  // The operating system's minimum is the kernel the installer needs, whatever the distribution calls its release.
  if (!OSUtils::IsRequiredKernelRunning()) {
    log_(quil::QUIL_LOG_WARN, "%s", kOSNotSupported);
    errors_.handleInstallError(kIncompatibleOS, false);
    return false;
  }
  return true;
}

void SystemChecks::readStoredProxyCredentials() {
  ApplicationContextInterface& application = context_.applicationContext();
  // Without stored credentials the store leaves the texts as they are.
  std::string userName = application.getProxyUserName();
  std::string password = application.getProxyPassword();
  {
    BRIXQPMWRAPPER store;
    store.createLibRef();
    store.getProxyCredentials(userName, password);
    store.freeLibRef();
  }
  context_.setProxyCredentials(userName, password);
}
