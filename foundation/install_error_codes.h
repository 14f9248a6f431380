// The installer's error codes by name: the codes of the install workflow's own checks, of the downloads and of the
// product installer library's result (shown on the page as "P" and the code), and the product install codes the
// applet host reports (shown as "C" and the code). Every layer that reports or reads a code names it from here; the
// page's message key of each workflow code is workflow/install_errors.h.
//
// Thread rules: constants; any thread.
#pragma once

#include <cstdint>

namespace install_errors {

inline constexpr uint32_t kNoError = 0;

// The workflow's own checks and the product installer library's result.
inline constexpr uint32_t kGenericError = 1;
inline constexpr uint32_t kIncompatibleOS = 21;
inline constexpr uint32_t kCaseSensitiveVolume = 22;
inline constexpr uint32_t kDiskSpace = 23;
inline constexpr uint32_t kAdminRequired = 24;
inline constexpr uint32_t kInvalidArchitecture = 25;  // also: the applications list is empty under translation
inline constexpr uint32_t kFileAccessError = 41;
inline constexpr uint32_t kLibraryNotVerified = 42;
inline constexpr uint32_t kLibraryCopyFailed = 43;
inline constexpr uint32_t kFileCreateFailed = 44;
inline constexpr uint32_t kLibraryFileResult45 = 45;  // further file results of the product installer library
inline constexpr uint32_t kPackageActionsFailed = 46;
inline constexpr uint32_t kLibraryFileResult47 = 47;
inline constexpr uint32_t kApplicationsListNotUsable = 48;
inline constexpr uint32_t kLibraryFileResult49 = 49;
inline constexpr uint32_t kNetworkPath = 71;
inline constexpr uint32_t kLibraryNotMakers = 72;
inline constexpr uint32_t kAnotherInstallerRunning = 81;
inline constexpr uint32_t kOtherInstancesRunning = 82;
inline constexpr uint32_t kOtherInstancesResult83 = 83;
inline constexpr uint32_t kNotifierRunning = 84;
inline constexpr uint32_t kNotifierResult85 = 85;
inline constexpr uint32_t kDesktopClientRunning = 86;
inline constexpr uint32_t kAnotherPackageInstallRunning = 87;
inline constexpr uint32_t kDetectPluginLoaded = 88;

// Downloads and the network check.
inline constexpr uint32_t kDownloadFailed = 201;
inline constexpr uint32_t kDownloadExtractionFailed = 202;
inline constexpr uint32_t kDownloadSignatureInvalid = 203;
inline constexpr uint32_t kDownloadFilePlacement = 204;
inline constexpr uint32_t kDownloadSegmentInvalid = 205;
inline constexpr uint32_t kNetworkUnavailable = 206;
inline constexpr uint32_t kDownloadServerUnresponsive = 207;
inline constexpr uint32_t kDownloadDiskFull = 208;
inline constexpr uint32_t kDownloadWritePermission = 209;
inline constexpr uint32_t kDownloadRangeNotSupported = 210;
inline constexpr uint32_t kDownloadInvalidConfiguration = 211;
inline constexpr uint32_t kProxyAuthenticationRequired = 212;  // also: the sign-in host is unreachable
inline constexpr uint32_t kDownloadInvalidUrl = 213;
inline constexpr uint32_t kDownloadInvalidData = 214;
inline constexpr uint32_t kCancelledByUser = 215;

// The product install codes of the applet host.
inline constexpr uint32_t kProductProxyAuthentication = 124;
inline constexpr uint32_t kProductConflictingProcess = 131;
inline constexpr uint32_t kProductNotInCatalogue = 302;
inline constexpr uint32_t kProductNotApplicable = 310;

}  // namespace install_errors
