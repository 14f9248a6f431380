// The install-location check: whether a folder may take the desktop application, and if not, the error number
// the pages turn into a message. Used by the location chooser (ui/browse_object.h) and, through
// isInstallableLocation, by the workflow when the user retries after a location error.
//
// The steps, in order; the first that fails decides:
//   "7"  no path, not absolute, missing, not a folder, unreadable, or a file package (.app, .bundle, .framework,
//        .plugin)
//   "4"  on a network volume: a network file-system type (nfs, cifs, smb3, fuse.sshfs; afpfs, smbfs) or a network
//        mount source ("//srv/share", "server:/export"); skipped when the volume's statistics cannot be read
//   "3"  the volume is removable, not writable or ejectable, or cannot be asked, and the folder is not inside the
//        user's home (compared by whole path components)
//   "6"  the folder is locked (immutable) or the volume read-only ("7" when that cannot be read)
//   "5"  the volume's case handling differs from the product's (case-sensitive names on Linux; "7" when it
//        cannot be read)
//   "1"  the folder is the root of its volume
// "0" means no error; "2" is not produced.
//
// Thread rules: any thread; the facts come from ui/volume_info.h. Ownership: the shared delegate lives until the
// process ends.
#pragma once

#include <string>

namespace ui {

inline constexpr char kLocationNoError[] = "0";
inline constexpr char kLocationVolumeRoot[] = "1";
inline constexpr char kLocationUnsuitableVolume[] = "3";
inline constexpr char kLocationNetworkVolume[] = "4";
inline constexpr char kLocationCaseHandling[] = "5";
inline constexpr char kLocationLocked[] = "6";
inline constexpr char kLocationInvalid[] = "7";

}  // namespace ui

class LMMOpenPanelDelegate {
 public:
  static LMMOpenPanelDelegate* sharedDelegate();
  // Callers send this after each check; the shared delegate stays.
  static void finalize() {}

  // True leaves errorNumStr unchanged; false sets it.
  bool isInstallableFile(const std::string& path, std::string& errorNumStr);
  // Whether the chooser may show and accept the name: an absolute path that is no file package.
  bool restrictFileOrPackage(const std::string& name);

 private:
  LMMOpenPanelDelegate() = default;
};

// True for an empty path; otherwise the check above.
bool isInstallableLocation(const std::string& path, std::string& errorNumber);

// False when the volume's mount point cannot be found; otherwise true, with isRoot set when the path is exactly
// the mount point.
bool isVolumeRoot(const std::string& path, bool& isRoot);
