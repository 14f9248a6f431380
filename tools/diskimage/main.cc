// diskimage: the project's disk-image tool, with the subset of the macOS tool's command line that the installer
// runs, and "create" to make images from folders.
//
//   diskimage [-root <folder>] create -srcfolder <folder> [-volname <name>] [-plist <file>] [-ov] [-quiet] <image>
//   diskimage [-root <folder>] attach <image> [-noverify -noautoopen -nobrowse -noautofsck -readonly -quiet]
//                                             [-mountpoint <folder>]
//   diskimage [-root <folder>] detach <mount point> [-quiet] [-force]
//   diskimage [-root <folder>] info [-plist]
//
// Attaching unpacks the image's payload read-only into the mount point (by default the volumes folder and the
// image's volume name) and records it; detaching removes the
// unpacked tree and the record. "-root" relocates the tool's system folders (tests). Exit status 0 on success.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/descriptor_walk.h"
#include "platform/property_list.h"
#include "platform/system_root.h"
#include "platform/well_known_folders.h"
#include "tools/diskimage/attachments.h"
#include "tools/diskimage/image_file.h"

namespace {

constexpr char kUsage[] =
    "usage: diskimage [-root <folder>] create -srcfolder <folder> [-volname <name>] [-plist <file>] [-ov] <image>\n"
    "       diskimage [-root <folder>] attach <image> [options] [-mountpoint <folder>]\n"
    "       diskimage [-root <folder>] detach <mount point> [-quiet] [-force]\n"
    "       diskimage [-root <folder>] info [-plist]\n";

// Attach options of the macOS tool that have no effect here: the payload is always unpacked read-only, never
// opened, browsed or checked.
const std::set<std::string> kIgnoredAttachFlags = {"-noverify", "-noautoopen", "-nobrowse", "-noautofsck",
                                                   "-readonly", "-quiet",      "-verify",   "-autoopen",
                                                   "-browse",   "-noautoopenro", "-noautoopenrw", "-owners"};

int Fail(const std::string& message) {
  std::fprintf(stderr, "diskimage: %s\n", message.c_str());
  return 1;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The path with its links resolved, when it exists; otherwise the absolute path as given.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) != nullptr) return buffer;
  return WithoutTrailingSlashes(Absolute(path));
}

// Removes an unpacked volume: the tree below the mount point and the mount point itself, through descriptors, so
// that no link is followed.
bool RemoveVolume(const std::string& mountPoint) {
  std::string name;
  platform::UniqueFd parent = platform::OpenParentFolder(mountPoint, name);
  if (!parent.valid()) return false;
  platform::ChangeTreeModeAt(parent.get(), name, [](mode_t mode) {
    return static_cast<mode_t>(S_ISDIR(mode) ? ((mode & 07777) | S_IRWXU) : (mode & 07777));
  });
  platform::RemoveTreeAt(parent.get(), name);
  struct stat status {};
  return fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// An existing mount point is used only when nobody else can change it: the tool's own user's, not writable by
// group or others (otherwise its owner could replace what is unpacked there).
bool MountPointIsOurs(const struct stat& status) {
  return status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsEmptyFolder(int folderFd) {
  int listFd = dup(folderFd);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) close(listFd);
    return false;
  }
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
  }
  closedir(dir);
  return empty;
}

// Opens the mount point, making it (and missing parents) when absent; `created` tells whether it was made now. An
// existing last component is opened without following a link, and everything after works on this descriptor, so
// the path swapped between the checks and the unpacking redirects nothing.
platform::UniqueFd OpenOrMakeMountPoint(const std::string& mountPoint, bool& created) {
  created = false;
  std::string name;
  platform::UniqueFd parent = platform::OpenParentFolder(mountPoint, name);
  if (!parent.valid()) return platform::MakeFolders(mountPoint, 0755, &created);
  if (mkdirat(parent.get(), name.c_str(), 0755) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return platform::UniqueFd();
  }
  return platform::OpenFolderAt(parent.get(), name);
}

int Create(const std::vector<std::string>& args) {
  std::string source, volumeName, plistFile, image;
  bool overwrite = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "-srcfolder" || arg == "-volname" || arg == "-plist" || arg == "-format") && i + 1 < args.size()) {
      const std::string& value = args[++i];
      if (arg == "-srcfolder") source = value;
      if (arg == "-volname") volumeName = value;
      if (arg == "-plist") plistFile = value;
    } else if (arg == "-ov") {
      overwrite = true;
    } else if (arg == "-quiet") {
    } else if (!arg.empty() && arg.front() != '-' && image.empty()) {
      image = arg;
    } else {
      return Fail("create: unexpected argument " + arg);
    }
  }
  if (source.empty() || image.empty()) return Fail(std::string("create: missing arguments\n") + kUsage);
  if (volumeName.empty()) {
    std::string folder = WithoutTrailingSlashes(source);
    volumeName = folder.substr(folder.rfind('/') + 1);
  }
  platform::PlistValue extra = platform::PlistValue::MakeDictionary();
  if (!plistFile.empty()) {
    std::optional<platform::PlistValue> list = platform::ReadPropertyListFile(plistFile);
    if (!list || !list->IsDictionary()) return Fail("create: not a property-list dictionary: " + plistFile);
    extra = *list;
  }
  std::string error;
  if (!diskimage::CreateImage(source, volumeName, extra, image, overwrite, error)) return Fail("create: " + error);
  return 0;
}

int Attach(const std::vector<std::string>& args) {
  std::string image, mountPoint;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-mountpoint" && i + 1 < args.size()) {
      mountPoint = args[++i];
    } else if (kIgnoredAttachFlags.count(arg) != 0) {
    } else if (!arg.empty() && arg.front() != '-' && image.empty()) {
      image = arg;
    } else {
      return Fail("attach: unexpected argument " + arg);
    }
  }
  if (image.empty()) return Fail(std::string("attach: missing arguments\n") + kUsage);
  std::string imagePath = Resolved(image);
  std::string error;
  std::optional<platform::PlistValue> list = diskimage::ReadImagePropertyList(imagePath, error);
  if (!list) return Fail("attach: " + error);
  std::string volumeName = list->FindString("volume-name").value_or("");
  if (mountPoint.empty()) {
    // Without -mountpoint the volume goes to the volumes folder under its own name.
    std::string volumes;
    if (volumeName.empty() || volumeName == "." || volumeName == ".." ||
        volumeName.find('/') != std::string::npos || !platform::GetFolder(platform::Folder::kVolumes, volumes)) {
      return Fail("attach: no mount point for " + imagePath);
    }
    mountPoint = volumes + "/" + volumeName;
  }
  mountPoint = WithoutTrailingSlashes(Absolute(mountPoint));

  bool attached = diskimage::ChangeAttachments(
      [&](std::vector<diskimage::Attachment>& attachments) {
        for (const diskimage::Attachment& attachment : diskimage::ListAttachments()) {
          if (attachment.imagePath == imagePath) {
            error = "image already attached at " + attachment.mountPoint;
            return false;
          }
          if (attachment.mountPoint == mountPoint) {
            error = "mount point in use: " + mountPoint;
            return false;
          }
        }
        bool created = false;
        platform::UniqueFd volume = OpenOrMakeMountPoint(mountPoint, created);
        if (!volume.valid()) {
          error = errno == ENOTDIR || errno == ELOOP || errno == EEXIST
                      ? "mount point is not an empty folder: " + mountPoint
                      : "cannot create mount point " + mountPoint + ": " + std::strerror(errno);
          return false;
        }
        if (!created) {
          struct stat status {};
          if (fstat(volume.get(), &status) != 0 || !IsEmptyFolder(volume.get())) {
            error = "mount point is not an empty folder: " + mountPoint;
            return false;
          }
          if (!MountPointIsOurs(status)) {
            error = "mount point may be changed by another user: " + mountPoint;
            return false;
          }
        }
        if (!diskimage::ExtractPayload(imagePath, volume.get(), mountPoint, error)) {
          RemoveVolume(mountPoint);
          return false;
        }
        attachments.push_back({imagePath, mountPoint, volumeName});
        return true;
      },
      error);
  if (!attached) return Fail("attach: " + error);
  return 0;
}

int Detach(const std::vector<std::string>& args) {
  std::string target;
  for (const std::string& arg : args) {
    if (arg == "-quiet" || arg == "-force") continue;
    if (!arg.empty() && arg.front() != '-' && target.empty()) {
      target = arg;
    } else {
      return Fail("detach: unexpected argument " + arg);
    }
  }
  if (target.empty()) return Fail(std::string("detach: missing arguments\n") + kUsage);
  std::string mountPoint = WithoutTrailingSlashes(Absolute(target));
  std::string resolved = Resolved(target);
  std::string error;
  bool detached = diskimage::ChangeAttachments(
      [&](std::vector<diskimage::Attachment>& attachments) {
        for (auto it = attachments.begin(); it != attachments.end(); ++it) {
          if (it->mountPoint != mountPoint && it->mountPoint != resolved) continue;
          if (!RemoveVolume(it->mountPoint)) {
            error = "cannot remove " + it->mountPoint;
            return false;
          }
          attachments.erase(it);
          return true;
        }
        error = "no image attached at " + target;
        return false;
      },
      error);
  if (!detached) return Fail("detach: " + error);
  return 0;
}

int Info(const std::vector<std::string>& args) {
  bool asPlist = false;
  for (const std::string& arg : args) {
    if (arg == "-plist") {
      asPlist = true;
    } else {
      return Fail("info: unexpected argument " + arg);
    }
  }
  std::vector<diskimage::Attachment> attachments = diskimage::ListAttachments();
  if (!asPlist) {
    for (const diskimage::Attachment& attachment : attachments) {
      std::printf("image-path : %s\n\t%s\t%s\n", attachment.imagePath.c_str(), attachment.mountPoint.c_str(),
                  attachment.volumeName.c_str());
    }
    return 0;
  }
  using platform::PlistValue;
  PlistValue images = PlistValue::MakeArray();
  for (const diskimage::Attachment& attachment : attachments) {
    PlistValue entity = PlistValue::MakeDictionary();
    entity.Set("content-hint", PlistValue::String("ISO9660"));
    entity.Set("mount-point", PlistValue::String(attachment.mountPoint));
    entity.Set("volume-kind", PlistValue::String("iso9660"));
    PlistValue image = PlistValue::MakeDictionary();
    image.Set("image-path", PlistValue::String(attachment.imagePath));
    image.Set("image-type", PlistValue::String("read-only disk image"));
    image.Set("removable", PlistValue::Boolean(true));
    image.Set("writeable", PlistValue::Boolean(false));
    image.Set("system-entities", PlistValue::MakeArray({entity}));
    images.Append(image);
  }
  PlistValue root = PlistValue::MakeDictionary();
  root.Set("framework", PlistValue::String("1.0"));
  root.Set("images", images);
  const std::optional<std::string> xml = platform::WritePropertyList(root);
  if (!xml) return Fail("info: the property list nests too deep");
  std::fwrite(xml->data(), 1, xml->size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "-root") {
    platform::SetSystemRootForTesting(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Fail(std::string("missing verb\n") + kUsage);
  std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "create") return Create(args);
  if (verb == "attach") return Attach(args);
  if (verb == "detach") return Detach(args);
  if (verb == "info") return Info(args);
  return Fail("unknown verb " + verb + "\n" + kUsage);
}
