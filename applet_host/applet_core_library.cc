/*
 * Finds a shared library in a short list of places, loads it through a verifying loader and
 * forwards calls to its entry points. A successful load keeps the initialize and finalize
 * pointers, so load must come before either call; processMessage needs a loaded library too but
 * looks its entry up each time. Until then the kept pointers are null and the calls fail without
 * reaching the library. Unloading clears them again, after which load can start afresh.
 */
#include "applet_host/applet_core_library.h"

#include "applet_host/internal/lmim_log.h"
#include "applet_host/sdk/applet_message_output.h"
#include "foundation/file_utils.h"

namespace {

using lmim_log::kLevelError;
using lmim_log::kLevelWarn;
using lmim_log::Log;

constexpr char kCoreFailureCode[] = "2";

constexpr char kCoreRelativePath[] = "/Core/Core.so";
constexpr char kCoreRefusedFormat[] = "Core library at path '%s' was not loaded: %s";
constexpr char kUnableToLoadFormat[] = "Unable to load core library at path '%s'";
constexpr char kNoEntryPointFormat[] = "Core library has no '%s' entry point";
constexpr char kInitializeFailedFormat[] = "Error during initializing Core and Core Extensions! with return value : %d";
constexpr char kFinalizeFailedFormat[] = "Error during finalize Core and Core Extensions!";

}  // namespace

std::vector<std::string> AppletCoreLibrary::CandidatePaths() {
  using QUILUtils::FileUtils;
  std::vector<std::string> paths;
  std::string beside;
  // GetParentDirectory shortens the path in place, so "/a/b" becomes "/a" and the candidate
  // "/a/Core/Core.so". If either step fails, this place is skipped.
  if (FileUtils::GetDirectoryPath(FileUtils::PATH_APPLICATION_FOLDER, beside) &&
      FileUtils::GetParentDirectory(beside)) {
    paths.push_back(beside + kCoreRelativePath);
  }
  std::string shared;
  if (FileUtils::GetDirectoryPath(FileUtils::PATH_DESKTOP_COMMON, shared)) paths.push_back(shared + kCoreRelativePath);
  return paths;
}

bool AppletCoreLibrary::load() {
  if (library_.isLoaded()) return true;
  for (const std::string& candidate : CandidatePaths()) {
    // Set before the attempt, so that after a failure the path names the last candidate tried, as
    // the error line below needs.
    path_ = candidate;
    std::string reason;
    const QUILUtils::VerifiedLoadResult result = library_.loadVerifiedLibraryWithPath(candidate, reason);
    if (result == QUILUtils::VerifiedLoadResult::kLoaded) {
      // A missing entry point does not fail the load; it is reported when initialize or finalize
      // is called.
      initialize_ = reinterpret_cast<VaskSDK::InitializeEntryPoint>(
          library_.getMethodHandle(VaskSDK::kInitializeEntryPointName));
      finalize_ = reinterpret_cast<VaskSDK::FinalizeEntryPoint>(
          library_.getMethodHandle(VaskSDK::kFinalizeEntryPointName));
      return true;
    }
    // Nothing there is the ordinary case of the first place; only a file that is there and refused is worth a line.
    if (result != QUILUtils::VerifiedLoadResult::kNotFound) {
      Log(kLevelWarn, kCoreRefusedFormat, candidate.c_str(), reason.c_str());
    }
  }
  Log(kLevelError, kUnableToLoadFormat, path_.c_str());
  return false;
}

bool AppletCoreLibrary::initialize(const std::string& xml, VaskSDK::InitializationStructure* init) {
  if (initialize_ == nullptr) {
    // The warning is for a loaded library that lacks the entry point; with nothing loaded the
    // method returns false silently.
    if (library_.isLoaded())
      Log.coded(kLevelWarn, kCoreFailureCode, kNoEntryPointFormat, VaskSDK::kInitializeEntryPointName);
    return false;
  }
  const int result = initialize_(xml.c_str(), init);
  if (result != VaskSDK::kEntryPointSuccess) {
    Log.coded(kLevelWarn, kCoreFailureCode, kInitializeFailedFormat, result);
    return false;
  }
  return true;
}

std::string AppletCoreLibrary::processMessage(const VaskSDK::MessageStruct* message) const {
  if (message == nullptr) return std::string();
  auto entry = reinterpret_cast<VaskSDK::ProcessMessageEntryPoint>(
      library_.getMethodHandle(VaskSDK::kProcessMessageEntryPointName));
  if (entry == nullptr) return std::string();
  // Stays null unless the library sets it during the call; TakeReply gets it together with the
  // reply.
  VaskSDK::ReplyFreeFunction freeFunction = nullptr;
  const char* reply = entry(message, &freeFunction);
  return VaskSDK::TakeReply(reply, freeFunction);
}

bool AppletCoreLibrary::finalize() {
  if (finalize_ == nullptr) {
    if (library_.isLoaded())
      Log.coded(kLevelWarn, kCoreFailureCode, kNoEntryPointFormat, VaskSDK::kFinalizeEntryPointName);
    return false;
  }
  if (finalize_("") != VaskSDK::kEntryPointSuccess) {
    Log.coded(kLevelWarn, kCoreFailureCode, kFinalizeFailedFormat);
    return false;
  }
  return true;
}

bool AppletCoreLibrary::unload() {
  // Both pointers lead into the library's code, so they are dropped before it is closed.
  initialize_ = nullptr;
  finalize_ = nullptr;
  return library_.unloadLibrary();
}
