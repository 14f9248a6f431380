// The page's message key and the analytics name of each install error code.
#include "workflow/install_errors.h"

#include <initializer_list>
#include <map>

#include "analytics/qelt_wrapper.h"

namespace install_errors {
namespace {

// Code 72 (the product installer library is not signed by the maker) shares the key of 42, the other failed
// library check.
const std::map<uint32_t, const char*>& KeyTable() {
  // The table is built once, on the first lookup. C++ makes the initialisation of a local static
  // safe between threads, and nothing changes the map afterwards, so lookups need no lock.
  static const std::map<uint32_t, const char*> table = [] {
    std::map<uint32_t, const char*> keys;
    // Gives one key to a whole list of codes. A code listed twice would silently keep the key
    // added last. The map stores the bare pointer, so a key must be a string literal or live as
    // long.
    auto add = [&keys](std::initializer_list<uint32_t> codes, const char* key) {
      for (uint32_t code : codes) keys[code] = key;
    };
    add({kCaseSensitiveVolume}, "InitErrorCaseSensitiveVolume");
    add({kDiskSpace}, "MLMInstallErrorDiskSpace");
    add({kAdminRequired}, "MLMInstallAdminError");
    add({kInvalidArchitecture}, "MLMInstallInvalidArchitectureMac");
    // These codes look the same on the page. To tell them apart, use the code itself or
    // ErrorCodeName, which does not go through this table.
    add({kFileAccessError, kLibraryNotVerified, kLibraryFileResult45, kPackageActionsFailed, kLibraryFileResult47,
         kApplicationsListNotUsable, kLibraryFileResult49, kLibraryNotMakers},
        "MLMInstallFileAccessErrorInstall");
    add({kLibraryCopyFailed}, "MLMInstallFileCopyErrorInstall");
    add({kFileCreateFailed}, "MLMInstallFileCreateErrorInstall");
    add({kNetworkPath}, "InitErrorNetworkPath");
    add({kAnotherInstallerRunning}, "InitErrorAnotherInstallerRunning");
    add({kOtherInstancesRunning, kOtherInstancesResult83}, "MLMInstallWaitOrCloseOtherInstances");
    add({kNotifierRunning, kNotifierResult85}, "MLMInstallWaitOrCloseOtherInstancesNotifier");
    add({kDesktopClientRunning}, "MLMInstallWaitOrCloseOtherInstancesMLMC");
    add({kAnotherPackageInstallRunning}, "MLMInstallAnotherMSIRunning");
    add({kDetectPluginLoaded}, "MLMInstallMorvaDetecPluginLoaded");
    add({kDownloadFailed, kDownloadRangeNotSupported, kDownloadInvalidConfiguration, kDownloadInvalidUrl},
        "MLMInstallErrorDownloadError");
    add({kDownloadExtractionFailed}, "MLMDownloadExtractionError");
    add({kDownloadFilePlacement}, "MLMInstallFileAccessError");
    add({kDownloadSegmentInvalid}, "MLMInstallSegmentValidationFailed");
    add({kNetworkUnavailable}, "MLMInstallNetworkUnavailable");
    add({kDownloadServerUnresponsive}, "MLMInstallDownloadServerErr");
    add({kDownloadDiskFull}, "MLMInstallDownloadDiskSpaceErr");
    add({kDownloadWritePermission}, "MLMInstallDownloadPermisionErr");
    add({kProxyAuthenticationRequired}, "MLMInstallDownloadResumableErr");
    return keys;
  }();
  return table;
}

}  // namespace

// The result is never null and points to a string constant, so the caller must not free it.
const char* PageKey(uint32_t code) {
  const auto found = KeyTable().find(code);
  return found == KeyTable().end() ? kGenericErrorKey : found->second;
}

// The name table has signed keys, hence the cast for the lookup. The fallback prints the unsigned
// value: 4294967295 is looked up as -1 and, if it has no name, comes back as "4294967295".
std::string ErrorCodeName(uint32_t code) {
  const std::map<int32_t, std::string>& names = QELTWrapper::getInstance()->harnStatusNames;
  const auto found = names.find(static_cast<int32_t>(code));
  return found == names.end() ? std::to_string(code) : found->second;
}

}  // namespace install_errors
