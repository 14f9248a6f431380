// Paths, well-known folders by kind, and file and folder operations with the checks that an installer running
// partly as the administrator needs: user folders resolve for the console user, even in the elevated process;
// deleting refuses the system's own folders, volume roots, the user's home and their ancestors; writing refuses
// paths reached through linked folders.
//
// Thread rules: static operations without shared state; any thread. Operations that take a trailing logger
// pointer (a quil::AbstractLogger*, may be null) log with the tag "FileUtils". Nothing throws.
#pragma once

#include <string>
#include <vector>

#include "foundation/shared_constants.h"

namespace StringUtils {
struct PackageVersion;
}

namespace QUILUtils {

class FileUtils {
 public:
  // Kinds of well-known folders. 1, 4, 5, 6, 7, 8, 12 and 15 are reserved and resolve to nothing.
  enum PathType {
    PATH_APPLICATIONS = 0,
    PATH_COMMON_APP_SUPPORT = 2,
    PATH_COMMON_APP_SUPPORT_2 = 3,
    PATH_USER_HOME = 9,
    PATH_CONSOLE_USER_HOME = 10,
    PATH_USER_DOCUMENTS = 11,
    PATH_USER_APP_SUPPORT = 13,
    PATH_USERS_SHARED = 14,
    PATH_UTILITIES = 16,
    PATH_LAUNCH_AGENTS = 17,
    PATH_TEMP = 18,
    PATH_APPLICATION = 19,
    PATH_APPLICATION_FOLDER = 20,
    PATH_MAKER_COMMON = 21,
    PATH_MAKER_COMMON_2 = 22,
    PATH_MAKER_COMMON_3 = 23,
    PATH_USER_MAKER = 24,
    PATH_SHARED_MAKER = 25,
    PATH_MAKER_QUIL = 26,
    PATH_USER_MAKER_QUIL = 27,
    PATH_SHARED_MAKER_QUIL = 28,
    PATH_MAM_UTILITY = 29,
    PATH_MAKER_QZAPP = 30,
    PATH_USER_MAKER_QZAPP = 31,
    PATH_MAM_REFS = 32,
    PATH_MDC_REFS = 33,
    PATH_MDC_REFS_2 = 34,
    PATH_DESKTOP_COMMON = 35,
    PATH_DESKTOP_COMMON_2 = 36,
    PATH_LUMERA_UTILITY = 37,
    PATH_LUMERA_UTILITY_2 = 38,
    PATH_COMMON_PREFERENCES = 39,
    PATH_USER_PREFERENCES = 40,
    PATH_USER_LOGS = 41,
    PATH_COMMON_LIBRARY = 42,
    PATH_USER_LIBRARY = 43,
    PATH_USER_DESKTOP = 44,
    PATH_USER_DOWNLOADS = 45,
  };

  // Resolves a kind into `out`; false (out untouched) for reserved, unknown or unresolvable kinds.
  static bool GetDirectoryPath(PathType kind, std::string& out, void* logger = nullptr);

  // POSIX dirname in place; false for an empty path.
  static bool GetParentDirectory(std::string& path);
  // base + "/" + part without the part's leading "/"; false when either is empty.
  static bool AppendPath(std::string& base, const std::string& part, void* logger = nullptr);
  static bool PathExists(const std::string& path, void* logger = nullptr);
  static bool PathExists(const std::string& path, bool& isDirectory, void* logger = nullptr);
  // Whether the file system holding the existing path takes case-sensitive names; false when it cannot be asked.
  static bool isDriveCaseSensitive(const std::string& path, bool& caseSensitive);
  // The product's expected case handling on this platform (compare isDriveCaseSensitive against it).
  static bool ProductExpectsCaseSensitiveNames();
  // Everything after the last "/"; `name` untouched when there is none. Always true.
  static bool GetFileNameFromPath(const std::string& path, std::string& name, void* logger = nullptr);
  static bool RenamePathToPath(const std::string& from, const std::string& to, bool unused = false,
                               void* logger = nullptr);
  // Merges the folder tree `src` into `dst` (modes, links, times, extended attributes), without the downloaded-file
  // quarantine mark. False when src is not a folder or a copy step fails.
  static bool utilCopySrcFolderToDstFolder(const std::string& src, const std::string& dst, bool unused1 = false,
                                           bool unused2 = false);
  static bool CreateDirectoryAtPath(const std::string& path, bool setPermission, void* logger = nullptr);
  // Creates the folder and the missing folders above it; with setPermission each created folder gets mode 0775
  // and the owner and group of the nearest existing ancestor. An existing folder counts as success.
  static bool CreateDirectoryAtPathEx(const std::string& path, void* logger, bool setPermission);
  // The path when it exists, else its nearest existing ancestor; "." for an empty path.
  static std::string GetExistentParentDirectory(std::string path);
  static bool CreateDirectoryAtPath(PathType kind, std::string& out, bool setPermission);
  // True when the path is exactly the mount point of its volume.
  static bool IsVolumeRoot(const std::string& path, void* logger = nullptr);
  // True for volume roots, system folders, the console user's home, links to them and ancestors of them.
  static bool IsOSSpecialPath(const std::string& path, void* logger = nullptr);
  static bool DeleteDirectoryAtPath(const std::string& path, bool recursive, bool unused, void* logger,
                                    bool logSuccess, bool refuseSpecialPath);
  // Appends the paths below `folder` whose names end in the extension ("xml" and ".xml" alike). Always true.
  static bool GetFilePathsWithExtensionAtPath(const std::string& folder, const std::string& extension,
                                              std::vector<std::string>& paths, bool recursive,
                                              void* logger = nullptr);
  // Writes the bytes atomically (temporary file in the same folder, then rename), never through a link. Unless
  // skipLinkCheck: a linked parent folder fails, and a path that is itself a link is replaced by a file.
  static bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                          void* logger = nullptr, bool skipLinkCheck = false);
  // True when nothing exists at the path (links followed) or it was removed (file, link or empty folder).
  static bool DeleteFileAtPath(const std::string& path, bool unused = false, void* logger = nullptr);
  // Reads a text file as UTF-8; text in another encoding is converted to UTF-8.
  static bool LoadContentOfFileAtPath(const std::string& path, std::string& content, void* logger = nullptr);
  static bool GetFileSize(const std::string& path, unsigned long long& size);
  // Copies one item (file, link or folder tree); fails when dst exists, except that with overwrite an existing
  // destination file is deleted first when src is not a folder.
  static bool CopyFileFromSourceToDestination(const std::string& src, const std::string& dst, bool overwrite,
                                              bool unused1 = false, bool unused2 = false, void* logger = nullptr);
  // The path without everything from its last "." (when it has one), followed by `extension`.
  static std::string RenameExtension(const std::string& path, const std::string& extension);

  // CheckFileType results.
  enum { FILE_TYPE_NO_LINK = 0, FILE_TYPE_IS_LINK = 1, FILE_TYPE_PARENT_IS_LINK = 2 };
  // 1 when the path is a link, 2 when (with checkParents) a folder above it is a link that someone other than
  // root could have made or changed, else 0. A link that belongs to root, in a folder of root's that nobody else
  // may write (a system layout such as /home -> var/home), is passed.
  static int CheckFileType(const std::string& path, bool checkParents);

  // Packaged software (file_utils_images.cc). Disk images go through the platform's disk-image tool; its runs
  // wait without a time limit.
  // Attaches the image at `mountPoint`, or finds where it is attached already (then `mountedHere` is false);
  // true when `actualMountPoint` is non-empty at the end.
  static bool MountDmgAtPath(const std::string& dmgPath, std::string& mountPoint, std::string& actualMountPoint,
                             bool unused, bool& mountedHere, void* logger = nullptr);
  // Detaches the volume; true when the tool succeeds.
  static bool UnmountDmgAtPath(const std::string& mountPoint, void* logger = nullptr);
  // The "CFBundleVersion" of the information list embedded in a Mach-O or ELF library.
  static bool GetDynamicLibraryVersion(const std::string& path, StringUtils::PackageVersion& version,
                                       void* logger = nullptr);
  // The same for a universal Mach-O file, from its first slice.
  static bool GetUniversalDynamicLibraryVersion(const std::string& path, StringUtils::PackageVersion& version,
                                                void* logger = nullptr);
  // The executable of the bundle at the path; false when the path is no folder.
  static bool GetBundleExecutablePath(const std::string& bundlePath, std::string& executablePath);
  // The "CFBundleShortVersionString" of <appPath>/Contents/Info.plist.
  static bool getApplicationVersion(std::string appPath, std::string& version);
};

}  // namespace QUILUtils
