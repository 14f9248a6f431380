/*
 * String, file, folder and user helpers that mostly hand their result back through an out
 * parameter and report success separately. Deleting a file and resetting its mode first switch,
 * for the length of the call, to the user that platform::ActingUserForPath picks for the path, and
 * change nothing if that switch failed. The existence test they share treats a directory as no
 * file, which decides what both do when a folder lies at the path.
 */
#include "foundation/native_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/binary_lock.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "foundation/switch_to_login_user.h"
#include "platform/descriptor_walk.h"
#include "platform/file_status.h"
#include "platform/os_info.h"
#include "platform/path_attributes.h"
#include "platform/user_database.h"
#include "platform/user_identity.h"
#include "platform/volumes.h"
#include "platform/well_known_folders.h"

namespace {

constexpr char kNativeUtilsTag[] = "Native-Utils";
constexpr char kPreferencesTag[] = "QPM";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kCommonFolderName[] = "/Morva";
constexpr char kVolumePathError[] = "Error in getting ... util_getVolumePath";
constexpr unsigned kAllOnes = static_cast<unsigned>(-1);

// Accepts digits and upper-case letters only, matching kHexDigits; 'a' gives -1, while 'A' gives
// 10.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool utilGetStringFromNativeString(const char* text, std::string& out) {
  // A null text becomes an empty string, because std::string must not be assigned from a null
  // pointer.
  out = text ? text : "";
  return true;
}

bool utilGetNativeStringFromString(const std::string& text, std::string& out) {
  out = text;
  return true;
}

bool utilGetNativeStringFromArray(const char* text, std::string& out) { return utilGetStringFromNativeString(text, out); }

bool utilGetNativeStringFromInt(int value, std::string& out) {
  out = std::to_string(value);
  return true;
}

bool utilCreateDirectoryPath(std::string& path, bool /*unused*/) {
  // All ones for owner and group means the new folders are not given away, so they keep the owner
  // they were made with.
  return utilCreateDirectoryPathWithAttributes(path.c_str(), kAllOnes, kAllOnes, 0775);
}

bool utilFileExitsAtPath(const std::string& path) {
  const std::optional<struct stat> info = platform::StatusOf(path);
  // Whatever is not a directory counts, so a socket or a device also answers true.
  return info && !S_ISDIR(info->st_mode);
}

bool utilDeleteFileIfExitsAtPath(const std::string& path, bool /*unused*/) {
  QUILUtils::SwitchToLoginUser guard(platform::ActingUserForPath(path));
  if (!guard.ok()) return false;
  // Nothing to delete is a success. A folder at the path ends here too: it is left in place and
  // the answer is true.
  if (!utilFileExitsAtPath(path)) return true;
  if (platform::RemoveName(path)) return true;
  Logger::getInstance()->logFatal(kNativeUtilsTag, "Error in utilDeleteFileIfExitsAtPath %s. error %s", path.c_str(),
                                  std::strerror(errno));
  return false;
}

bool utilEncodeDataInBase64(const char* data, int length, std::string& out) {
  if (data == nullptr || length < 1) {
    Logger::getInstance()->logInfo(kNativeUtilsTag, "Invalid arguments to utilEncodeDataInBase64.");
    return false;
  }
  return StringUtils::EncodeDataInBase64(data, length, out);
}

bool utilGetUserAppDataFolder(std::string& out) {
  auto user = platform::ProcessOrConsoleUser();
  std::string folder;
  // What is missing below the home is made for the user, without following links.
  const std::string home = user ? user->home : "";
  // The order matters: user is tested before it is dereferenced, and folder is filled before it is
  // compared. With home "/home/u1" and folder "/home/u1/.config", the first 9 characters match and
  // ".config" is what gets created. The added slash keeps "/home/u10" from matching. A folder
  // outside the home is not created and must already exist.
  if (!user || !platform::GetUserFolderPath(platform::Folder::kUserApplicationSupport, *user, folder) ||
      (folder.compare(0, home.size() + 1, home + "/") == 0 &&
       platform::CreateFoldersBelow(home, folder.substr(home.size() + 1), 0700, user->uid, user->gid) != 0) ||
      !quil::folderExitsAtPath(folder)) {
    Logger::getInstance()->logWarn(kNativeUtilsTag,
                                   "Failed in finding location information  in utilGetUserAppDataFolder error:%d",
                                   errno);
    return false;
  }
  out = folder;
  return true;
}

bool utilGetMCFPath(std::string& out) {
  std::string folder;
  platform::GetFolder(platform::Folder::kLocalApplicationSupport, folder);
  // Only the path is put together here; nothing checks that the folder exists.
  out = folder + kCommonFolderName;
  return true;
}

bool utilRemoveFileSpec(std::string& path) { return quil::removeLastPathComponent(path); }

bool util_getVolumePath(const std::string& path, std::string& volume) {
  if (path.empty() || path[0] != '/') {
    Logger::getInstance()->logError(kNativeUtilsTag, kVolumePathError);
    return false;
  }
  // The mount that holds the nearest existing ancestor stands for a path that does not exist yet.
  if (!platform::GetMountPointForPath(path, volume)) {
    Logger::getInstance()->logError(kNativeUtilsTag, kVolumePathError);
    return false;
  }
  return true;
}

// The text buffer needs 2 * length + 1 characters. The bytes 0x1F 0xA0 become "1FA0". Null bytes
// or a length of zero leave an empty string, and a null text is accepted with nothing written.
bool utilCharStr2HexStr(const unsigned char* bytes, char* text, int length) {
  if (text == nullptr) return true;
  text[0] = '\0';
  if (bytes == nullptr) return true;
  for (int i = 0; i < length; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    // Ending the text after each pair keeps it a valid string at every step; the next pair
    // overwrites the terminator.
    text[2 * i + 2] = '\0';
  }
  return true;
}

// The length counts output bytes, so the text must hold twice as many characters; no terminator is
// looked for or written.
void utilHexStr2CharStr(const char* text, unsigned char* bytes, int length) {
  if (text == nullptr || bytes == nullptr) return;
  for (int i = 0; i < length; ++i) {
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      int digit = HexDigitValue(text[2 * i + k]);
      // A bad digit ends its own pair only: "1F" gives 31, "1G" gives 1 and "G1" gives 0, then the
      // next pair is read as usual.
      if (digit < 0) break;
      value = (value << 4) + static_cast<unsigned>(digit);
    }
    bytes[i] = static_cast<unsigned char>(value);
  }
}

bool utilGetHardDiskSerialNumber(std::vector<std::string>& serials, bool /*unused*/) {
  std::string id;
  if (!platform::ReadMachineId(id)) return false;
  // The machine ID stands in for a disk serial number. It is appended, so entries already in the
  // list stay.
  serials.push_back(id);
  return true;
}

bool utilGetUserName(std::string& out) {
  auto user = platform::ProcessOrConsoleUser();
  if (!user || user->name.empty()) {
    Logger::getInstance()->logWarn(kPreferencesTag, "failed in getting logon user name");
    return false;
  }
  out = user->name;
  return true;
}

int setFileAttributesToDefault(std::string& path) {
  if (path.empty()) {
    Logger::getInstance()->logInfo(kPreferencesTag, "Invalid arguments to setFileAttributesToDefault");
    return -1;
  }
  QUILUtils::SwitchToLoginUser guard(platform::ActingUserForPath(path));
  // A missing file returns 0, the same as success, and this is tested before the guard, so it
  // holds even when the user switch failed.
  if (!utilFileExitsAtPath(path)) {
    Logger::getInstance()->logInfo(kPreferencesTag, "File Path :%s does not exist", path.c_str());
    return 0;
  }
  // A link at the path is not followed.
  if (!guard.ok() || !platform::SetLinkMode(path, 0644)) {
    Logger::getInstance()->logInfo(kPreferencesTag, "Failed to set default attributes for File :%s error:%d ",
                                   path.c_str(), errno);
    return -1;
  }
  return 0;
}
