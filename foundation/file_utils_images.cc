// The packaged-software operations of QUILUtils::FileUtils: disk images through the platform's disk-image tool,
// the version inside a dynamic library, an application bundle's version and a bundle's executable.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "foundation/file_utils.h"
#include "foundation/internal/library_info_plist.h"
#include "foundation/log_route.h"
#include "foundation/string_utils.h"
#include "platform/disk_image_tool.h"
#include "platform/file_reading.h"
#include "platform/file_status.h"
#include "platform/process_launcher.h"
#include "platform/property_list.h"
#include "platform/run_tool.h"

namespace QUILUtils {
namespace {

constexpr char kLogTag[] = "FileUtils";
constexpr char kBundleVersionKey[] = "CFBundleVersion";
constexpr char kShortVersionKey[] = "CFBundleShortVersionString";
// AppendPath drops the leading "/" of this part and puts its own between the two, so the joined
// path has a single slash there.
constexpr char kInfoPlistPath[] = "/Contents/Info.plist";

// The standardised form of a path: links resolved when it exists, else ".", ".." and repeated or trailing "/"
// removed lexically.
std::string StandardizedPath(const std::string& path) {
  // The lexical pass below runs only for a path that cannot be resolved. It never touches the
  // disk, so ".." removes the name before it even if that name would have been a link. Example:
  // "/a/./b//../c/" gives the parts a, b, then a, then a, c, and ends as "/a/c".
  if (std::optional<std::string> resolved = platform::ResolvedPath(path)) return *resolved;
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes path.size() so that the last part is handled too. After a trailing "/" that
  // part is empty and gets dropped; start then moves past the end and the loop stops.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part == "..") {
      // A ".." cancels the part before it, unless that part is itself a kept "..": "../../a" stays
      // as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        // A relative path keeps a ".." that has nothing to cancel. In an absolute path it is
        // dropped, since nothing lies above the root: "/../a" becomes "/a".
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) result += (i ? "/" : "") + parts[i];
  // The result is empty only for a relative path whose parts all vanish, such as "." or "a/..";
  // the path then comes back as given.
  return result.empty() ? path : result;
}

// A read-only private mapping of a whole file; the mapping and the descriptor go with the holder.
class MappedFile {
 public:
  // Opens and maps the file, logging the failing step as the version operations do.
  bool Open(const std::string& path, void* logger) {
    // The log level below depends on the errno this call leaves behind, so no other call that can
    // change errno may come between the two.
    fd_ = platform::OpenForReading(path);
    if (!fd_.valid()) {
      // A library that is not there (none installed yet) is a plain answer, not a failure.
      LogMessage(logger, errno == ENOENT ? quil::QUIL_LOG_INFO : quil::QUIL_LOG_ERROR, kLogTag,
                 "Error Failed open the dylib %s while getting its version", path.c_str());
      return false;
    }
    // The size is taken from the open descriptor rather than the path, so it belongs to the file
    // being mapped even if the path is replaced meanwhile.
    const std::optional<struct stat> status = platform::StatusOfOpenFile(fd_.get());
    if (!status) {
      LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "Error Failed to fstat file '%s' while getting its version",
                 path.c_str());
      return false;
    }
    if (!mapping_.Map(fd_.get(), static_cast<size_t>(status->st_size))) {
      LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "Error Failed map the dylib %s while getting its version",
                 path.c_str());
      return false;
    }
    return true;
  }

  // The view points into the mapping, so it and every view cut from it must not be used after this
  // object is gone.
  std::string_view bytes() const { return mapping_.bytes(); }

 private:
  platform::UniqueFd fd_;
  platform::FileMapping mapping_;
};

// Reads "CFBundleVersion" from an information list's bytes (padding zeros after the document are ignored).
bool VersionFromInfoPlist(std::optional<std::string_view> list, StringUtils::PackageVersion& version) {
  // Accepting an empty optional lets callers pass a search result straight in. On each false
  // return `version` is left untouched.
  if (!list) return false;
  std::string_view text = *list;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::optional<platform::PlistValue> value = platform::ParsePropertyList(std::string(text));
  if (!value || !value->IsDictionary()) return false;
  std::optional<std::string> bundleVersion = value->FindString(kBundleVersionKey);
  if (!bundleVersion) return false;
  StringUtils::GetPackageVersionFromPackageVersionString(*bundleVersion, version);
  return true;
}

// Runs the disk-image tool with `arguments` through the process launcher and waits for it; true when it exits
// with status 0.
bool RunDiskImageTool(const std::vector<std::string>& arguments) {
  // The first element is the program to start and the rest are its arguments, so the command must
  // not be empty.
  std::vector<std::string> argv = platform::DiskImageToolCommand(arguments);
  platform::LaunchRequest request;
  request.path = argv.front();
  request.arguments.assign(argv.begin() + 1, argv.end());
  request.discardOutput = true;
  platform::ProcessLauncher& launcher = platform::GetProcessLauncher();
  platform::LaunchOutcome outcome = launcher.Launch(request);
  int status = -1;
  // The order matters: the pid is waited for only when the launch succeeded, and the status is
  // looked at only when the wait did.
  return outcome.started && launcher.WaitForExit(outcome.pid, &status) && status == 0;
}

// Logs the outcome and hands `found` back, so callers can end with it in one statement.
bool ReportVersion(bool found, const std::string& path, void* logger) {
  if (!found) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "Error Failed to get the dylib %s  version", path.c_str());
    return false;
  }
  LogMessage(logger, quil::QUIL_LOG_INFO, kLogTag, "Version for the dylib %s successfully obtained", path.c_str());
  return true;
}

}  // namespace

// Tries to attach first and searches the attached images only when that fails. `mountedHere` is
// set only on the paths that found a mount point by attaching or searching; after a failed search
// it keeps the caller's value, so read it only after true.
bool FileUtils::MountDmgAtPath(const std::string& dmgPath, std::string& mountPoint, std::string& actualMountPoint,
                               bool /*unused*/, bool& mountedHere, void* logger) {
  if (RunDiskImageTool({"attach", dmgPath, "-noverify", "-noautoopen", "-nobrowse", "-noautofsck", "-readonly",
                        "-quiet", "-mountpoint", mountPoint})) {
    actualMountPoint = mountPoint;
    mountedHere = true;
    return !actualMountPoint.empty();
  }
  LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
             "NOTE Failed to mount the package dmg. checking if already mounted...");
  actualMountPoint.clear();

  std::optional<std::vector<platform::AttachedDiskImage>> images = platform::ListAttachedDiskImages();
  if (!images) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "Error Failed to find the already mounted location ....");
    return false;
  }
  // Both sides are standardised before comparing, so an image attached through a linked folder
  // still matches the same file named by its real path.
  const std::string wanted = StandardizedPath(dmgPath);
  for (const platform::AttachedDiskImage& image : *images) {
    if (image.imagePath.empty() || StandardizedPath(image.imagePath) != wanted) continue;
    for (const platform::AttachedDiskImage::Entity& entity : image.entities) {
      // One image can list several entities, and some have no mount point; the first that has one
      // is the answer.
      if (entity.mountPoint.empty()) continue;
      actualMountPoint = entity.mountPoint;
      mountedHere = false;
      return true;
    }
    // The first image with the wanted path decides. If none of its entities is mounted, later
    // images are not tried.
    return false;
  }
  return false;
}

bool FileUtils::UnmountDmgAtPath(const std::string& mountPoint, void* logger) {
  if (!RunDiskImageTool({"detach", mountPoint, "-quiet"})) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "Error Failed to unmount");
    return false;
  }
  return true;
}

// Detects the format from the mapped bytes, then searches for the embedded list in the way that
// suits it. The inner scope releases this mapping before the universal method maps the same file
// again.
bool FileUtils::GetDynamicLibraryVersion(const std::string& path, StringUtils::PackageVersion& version,
                                         void* logger) {
  bool found = false;
  {
    MappedFile file;
    if (!file.Open(path, logger)) return false;
    switch (internal::DetectLibraryFormat(file.bytes())) {
      case internal::LibraryFormat::kUniversalMachO:
        LogMessage(logger, quil::QUIL_LOG_INFO, kLogTag,
                   "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method");
        break;
      case internal::LibraryFormat::kElf:
        found = VersionFromInfoPlist(internal::FindElfInfoPlist(file.bytes()), version);
        return ReportVersion(found, path, logger);
      // Everything that is neither universal nor ELF is searched as a thin Mach-O file,
      // unrecognised formats included.
      default:
        found = VersionFromInfoPlist(internal::FindThinMachOInfoPlist(file.bytes()), version);
        return ReportVersion(found, path, logger);
    }
  }
  return GetUniversalDynamicLibraryVersion(path, version, logger);
}

// Opens and maps the file itself, so it can be called directly as well as from
// GetDynamicLibraryVersion. It does not check the format first.
bool FileUtils::GetUniversalDynamicLibraryVersion(const std::string& path, StringUtils::PackageVersion& version,
                                                  void* logger) {
  bool found = false;
  {
    MappedFile file;
    if (!file.Open(path, logger)) return false;
    found = VersionFromInfoPlist(internal::FindUniversalMachOInfoPlist(file.bytes(), logger), version);
  }
  return ReportVersion(found, path, logger);
}

bool FileUtils::GetBundleExecutablePath(const std::string& bundlePath, std::string& executablePath) {
  bool isDirectory = false;
  if (bundlePath.empty() || !PathExists(bundlePath, isDirectory, nullptr) || !isDirectory) return false;
  // Like the bundle's executable lookup, an executable that is not there gives an empty path.
  std::string candidate = platform::BundleExecutablePath(bundlePath);
  bool candidateIsDirectory = false;
  // A folder at the candidate path counts as no executable. The method still returns true then, so
  // callers must also test `executablePath` for being empty.
  executablePath = PathExists(candidate, candidateIsDirectory, nullptr) && !candidateIsDirectory ? candidate : "";
  return true;
}

// `appPath` is taken by value because it is extended in place to the list's path. `version`
// receives the string as written in the list, not a parsed version, and changes only on success.
bool FileUtils::getApplicationVersion(std::string appPath, std::string& version) {
  if (!appPath.empty()) AppendPath(appPath, kInfoPlistPath, nullptr);
  if (!PathExists(appPath, nullptr)) return false;
  std::optional<platform::PlistValue> info = platform::ReadPropertyListFile(appPath);
  if (!info || !info->IsDictionary()) return false;
  std::optional<std::string> shortVersion = info->FindString(kShortVersionKey);
  if (!shortVersion) return false;
  version = *shortVersion;
  return true;
}

}  // namespace QUILUtils
