/*
 * Finds the disk image that the running bundle came from and takes the launch data out of it. The
 * three functions form a chain: getEmbeddedData calls readEmbeddedDataFromDmg for the encoded
 * text, which calls getSelfDmgPath for the image. The image is found in two steps, first the
 * mounted volume holding an equal bundle, then the attached image behind that volume. The path
 * outputs are filled on the way, so they can be set even when a later step returns false.
 */
#include "app/embedded_launch_data.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/application_context_interface.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "platform/console_user.h"
#include "platform/contents_compare.h"
#include "platform/disk_image_file.h"
#include "platform/disk_image_tool.h"
#include "platform/user_identity.h"
#include "platform/volumes.h"
#include "platform/well_known_folders.h"

namespace {

constexpr char kLogTag[] = "ApplicationContext";
constexpr char kSourcePathOption[] = "sourcePath";
constexpr char kProductDetailsKey[] = "<key>ProductDetails</key>";
constexpr char kStringStart[] = "<string>";
constexpr char kStringEnd[] = "</string>";
// The key text searched for is itself 25 characters long, so a shorter list cannot contain it.
constexpr size_t kMinimumListLength = 25;

// Trailing slashes are dropped first, so "/a/Install.app/" gives "Install.app" and not an empty
// name. The path "/" gives an empty name.
std::string lastPathComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool beginsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool getEmbeddedData(ApplicationContextInterface& context, std::string& out, std::string& diskImagePath,
                     std::string& mountedVolumePath) {
  std::string text;
  if (!readEmbeddedDataFromDmg(context, text, diskImagePath, mountedVolumePath)) return false;
  unsigned char* bytes = nullptr;
  int length = 0;
  if (!StringUtils::DecodeBase64Data(text.c_str(), static_cast<int>(text.size()), &bytes, length)) return false;
  // Takes over the decoder's array so that it is freed on every way out, including when assign
  // throws.
  std::unique_ptr<unsigned char[]> owned(bytes);
  // A null array with a successful decode means no bytes: out becomes empty and the result is
  // still true.
  out.assign(reinterpret_cast<const char*>(owned.get()), owned ? static_cast<size_t>(length) : 0);
  return true;
}

// Searches the list as plain text: the value is whatever stands between the first string tags
// after the key, with no XML entities resolved.
bool readEmbeddedDataFromDmg(ApplicationContextInterface& context, std::string& out, std::string& diskImagePath,
                             std::string& mountedVolumePath) {
  const quil::TaggedLog log{kLogTag, context.getLogger()};
  std::string sourcePath;
  // Only a child process takes the option. Without it sourcePath stays empty, and getSelfDmgPath
  // uses the main bundle's own path.
  if (context.isChildProcess()) context.getOptionValue(kSourcePathOption, sourcePath);
  if (!getSelfDmgPath(context, sourcePath, diskImagePath, mountedVolumePath)) {
    log(quil::QUIL_LOG_WARN, "Unable to fetch mounted DMG path");
    return false;
  }
  log(quil::QUIL_LOG_DEBUG, "Mounted DMG path : %s", diskImagePath.c_str());

  // Root reads the image for the person at the console, and only what they may read themselves.
  std::optional<platform::ConsoleUser> reader;
  if (platform::IsElevated()) reader = platform::GetConsoleUser();
  // With root itself at the console the reader is left empty, the same as in a run without
  // elevation.
  if (reader && reader->uid == 0) reader.reset();
  std::string list;
  switch (platform::ReadDiskImagePropertyList(diskImagePath, list, reader)) {
    case platform::DiskImageListResult::kRead:
      break;
    case platform::DiskImageListResult::kUnreadable:
      log(quil::QUIL_LOG_WARN, "Unable to read DMG file from path: %s", diskImagePath.c_str());
      return false;
    case platform::DiskImageListResult::kTooShort:
    case platform::DiskImageListResult::kOutsideOfFile:
      log(quil::QUIL_LOG_WARN, "No property list inside the DMG file at path: %s", diskImagePath.c_str());
      return false;
  }
  // The text ends at its first zero byte.
  list.resize(list.find('\0') == std::string::npos ? list.size() : list.find('\0'));
  if (list.size() < kMinimumListLength) return false;
  const size_t key = list.find(kProductDetailsKey);
  if (key == std::string::npos) return false;
  const size_t start = list.find(kStringStart, key);
  if (start == std::string::npos) return false;
  // sizeof counts the closing zero byte of the array, hence the minus one: 9 - 1 skips the 8
  // characters of the tag. This relies on the constant being an array, not a pointer.
  const size_t valueStart = start + sizeof kStringStart - 1;
  const size_t end = list.find(kStringEnd, valueStart);
  if (end == std::string::npos) return false;
  // For "<key>ProductDetails</key><string>QUJD</string>" this is "QUJD", which getEmbeddedData
  // decodes to "ABC".
  out = list.substr(valueStart, end - valueStart);
  return true;
}

bool getSelfDmgPath(ApplicationContextInterface& context, const std::string& sourcePath, std::string& imagePath,
                    std::string& volumePath) {
  const quil::TaggedLog log{kLogTag, context.getLogger()};
  std::string appPath = context.getMainBundlePath();
  log(quil::QUIL_LOG_TRACE, "getSelfDmgPath sourcePathValue: %s appPath: %s ", sourcePath.c_str(), appPath.c_str());
  if (!sourcePath.empty()) {
    std::string joined = sourcePath;
    if (joined.back() != '/') joined += "/";
    // Only the bundle's name is kept: source "/Volumes/Disk" and bundle "/tmp/x/Install.app" give
    // "/Volumes/Disk/Install.app".
    appPath = joined + lastPathComponent(appPath);
  }
  imagePath.clear();

  std::string volumesFolder;
  if (!platform::GetFolder(platform::Folder::kVolumes, volumesFolder)) return false;
  // The system's own releases before 10.12 matched by path only; the distribution's version means something else
  // and is never compared with them, so every volume is matched by contents, which also finds a relocated copy.

  const std::vector<platform::MountedVolume> volumes = platform::ListMountedVolumes();
  if (volumes.empty()) return false;
  const platform::MountedVolume* match = nullptr;
  for (const platform::MountedVolume& volume : volumes) {
    std::string dir = volume.path;
    // The closing slash makes the prefix test below compare whole folder names: with "/Volumes/"
    // as prefix, "/Volumes2/" does not match.
    if (dir.empty() || dir.back() != '/') dir += "/";
    // The volumes folder holds what a desktop mounts; the disk-image tool records its own mount points, wherever
    // it was asked to attach.
    if (!beginsWith(dir, volumesFolder + "/") && !volume.attachedImage) continue;
    if (platform::ContentsEqualAtPaths(appPath, dir + lastPathComponent(appPath))) {
      // Points into the volumes vector, which therefore has to stay unchanged until the last use
      // of match.
      match = &volume;
      break;
    }
  }
  // The first equal bundle decides. If its volume is not removable the lookup ends here, without
  // trying the remaining volumes.
  if (match == nullptr || !match->removable) return false;
  volumePath = match->path;

  std::optional<std::vector<platform::AttachedDiskImage>> images = platform::ListAttachedDiskImages();
  if (!images) return false;
  for (const platform::AttachedDiskImage& image : *images) {
    for (const platform::AttachedDiskImage::Entity& entity : image.entities) {
      // An image can list several entities; either the mount point or the device entry may be what
      // identifies the volume.
      if (entity.mountPoint == volumePath || entity.devEntry == volumePath) {
        imagePath = image.imagePath;
        return !imagePath.empty();
      }
    }
  }
  return false;
}
