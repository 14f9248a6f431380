#include "foundation/native_utils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "foundation/binary_lock.h"
#include "foundation/logger.h"
#include "platform/console_user.h"
#include "platform/system_root.h"

namespace {

constexpr char kNativeUtilsTag[] = "Native-Utils";
constexpr char kPreferencesTag[] = "QPM";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kUserAppSupportFolder[] = "/.local/share";
constexpr char kLocalAppSupportFolder[] = "/var/lib";
constexpr char kCommonFolderName[] = "/Morva";
constexpr char kMachineIdFile[] = "/etc/machine-id";
constexpr char kVolumePathError[] = "Error in getting ... util_getVolumePath";
constexpr unsigned kAllOnes = static_cast<unsigned>(-1);

// The user database entry of the user the process runs as.
bool ProcessUser(std::string* name, std::string* home) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr) return false;
  if (name) *name = entry.pw_name ? entry.pw_name : "";
  if (home) *home = entry.pw_dir ? entry.pw_dir : "";
  return true;
}

std::string ParentOf(const std::string& path) {
  std::string parent = path;
  quil::removeLastPathComponent(parent);
  return parent;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool utilGetStringFromNativeString(const char* text, std::string& out) {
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
  return utilCreateDirectoryPathWithAttributes(path.c_str(), kAllOnes, kAllOnes, 0775);
}

bool utilCreateDirectoryPathWithAttributes(const char* path, unsigned owner, unsigned group, unsigned short mode) {
  if (path == nullptr || *path == '\0') return false;
  struct stat info {};
  std::string parent = ParentOf(path);
  if (!parent.empty() && parent != path && lstat(parent.c_str(), &info) != 0) {
    utilCreateDirectoryPathWithAttributes(parent.c_str(), owner, group, mode);
  }
  if (lstat(path, &info) == 0) return true;
  if (mkdir(path, mode) != 0) return errno == EEXIST;
  if (owner == kAllOnes || group == kAllOnes) return true;
  // Only the folder made here is given away, through a handle that cannot have followed a link.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) return false;
  bool ok = fchown(fd, owner, group) == 0 && fchmod(fd, mode) == 0;
  close(fd);
  return ok;
}

bool utilFileExitsAtPath(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool utilDeleteFileIfExitsAtPath(const std::string& path, bool /*unused*/) {
  if (!utilFileExitsAtPath(path)) return true;
  if (unlink(path.c_str()) == 0) return true;
  Logger::getInstance()->logFatal(kNativeUtilsTag, "Error in utilDeleteFileIfExitsAtPath %s. error %s", path.c_str(),
                                  std::strerror(errno));
  return false;
}

bool utilEncodeDataInBase64(const char* data, int length, std::string& out) {
  if (data == nullptr || length < 1) {
    Logger::getInstance()->logInfo(kNativeUtilsTag, "Invalid arguments to utilEncodeDataInBase64.");
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  for (int i = 0; i < length; i += 3) {
    unsigned value = bytes[i] << 16;
    if (i + 1 < length) value |= bytes[i + 1] << 8;
    if (i + 2 < length) value |= bytes[i + 2];
    out += kBase64Alphabet[(value >> 18) & 63];
    out += kBase64Alphabet[(value >> 12) & 63];
    out += i + 1 < length ? kBase64Alphabet[(value >> 6) & 63] : '=';
    out += i + 2 < length ? kBase64Alphabet[value & 63] : '=';
  }
  return true;
}

bool util_getUserFolderPath(std::string& out) {
  std::string home;
  if (ProcessUser(nullptr, &home)) out = home;
  return true;
}

bool utilGetUserFolderPath(std::string& out) {
  auto user = platform::GetConsoleUser();
  if (user && !user->home.empty()) {
    out = user->home;
    return true;
  }
  return util_getUserFolderPath(out);
}

bool utilGetUserAppDataFolder(std::string& out) {
  std::string home;
  if (!ProcessUser(nullptr, &home) || home.empty()) {
    Logger::getInstance()->logWarn(kNativeUtilsTag,
                                   "Failed in finding location information  in utilGetUserAppDataFolder error:%d",
                                   errno);
    return false;
  }
  std::string folder = home + kUserAppSupportFolder;
  struct stat info {};
  if (!utilCreateDirectoryPathWithAttributes(folder.c_str(), kAllOnes, kAllOnes, 0700) ||
      stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Logger::getInstance()->logWarn(kNativeUtilsTag,
                                   "Failed in finding location information  in utilGetUserAppDataFolder error:%d",
                                   errno);
    return false;
  }
  out = folder;
  return true;
}

bool utilGetMCFPath(std::string& out) {
  out = platform::Rooted(kLocalAppSupportFolder) + kCommonFolderName;
  return true;
}

bool utilRemoveFileSpec(std::string& path) { return quil::removeLastPathComponent(path); }

bool util_getVolumePath(const std::string& path, std::string& volume) {
  if (path.empty() || path[0] != '/') {
    Logger::getInstance()->logError(kNativeUtilsTag, kVolumePathError);
    return false;
  }
  // The nearest existing ancestor stands for a path that does not exist yet.
  std::string existing = path;
  struct stat info {};
  while (stat(existing.c_str(), &info) != 0) {
    if ((errno != ENOENT && errno != ENAMETOOLONG && errno != ENOTDIR) || existing == "/") {
      Logger::getInstance()->logError(kNativeUtilsTag, kVolumePathError);
      return false;
    }
    existing = ParentOf(existing);
  }
  // The mount point is the highest ancestor on the same device.
  const dev_t device = info.st_dev;
  std::string mount = existing;
  while (mount != "/") {
    std::string parent = ParentOf(mount);
    struct stat parentInfo {};
    if (stat(parent.c_str(), &parentInfo) != 0 || parentInfo.st_dev != device) break;
    mount = parent;
  }
  volume = mount;
  return true;
}

bool utilCharStr2HexStr(const unsigned char* bytes, char* text, int length) {
  if (text == nullptr) return true;
  text[0] = '\0';
  if (bytes == nullptr) return true;
  for (int i = 0; i < length; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    text[2 * i + 2] = '\0';
  }
  return true;
}

void utilHexStr2CharStr(const char* text, unsigned char* bytes, int length) {
  if (text == nullptr || bytes == nullptr) return;
  for (int i = 0; i < length; ++i) {
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      int digit = HexDigitValue(text[2 * i + k]);
      if (digit < 0) break;
      value = (value << 4) + static_cast<unsigned>(digit);
    }
    bytes[i] = static_cast<unsigned char>(value);
  }
}

bool utilGetHardDiskSerialNumber(std::vector<std::string>& serials, bool /*unused*/) {
  std::ifstream file(platform::Rooted(kMachineIdFile));
  std::string id;
  if (!file || !std::getline(file, id)) return false;
  while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return false;
  serials.push_back(id);
  return true;
}

bool utilGetUserName(std::string& out) {
  std::string name;
  if (!ProcessUser(&name, nullptr) || name.empty()) {
    Logger::getInstance()->logWarn(kPreferencesTag, "failed in getting logon user name");
    return false;
  }
  out = name;
  return true;
}

int setFileAttributesToDefault(std::string& path) {
  if (path.empty()) {
    Logger::getInstance()->logInfo(kPreferencesTag, "Invalid arguments to setFileAttributesToDefault");
    return -1;
  }
  if (!utilFileExitsAtPath(path)) {
    Logger::getInstance()->logInfo(kPreferencesTag, "File Path :%s does not exist", path.c_str());
    return 0;
  }
  if (chmod(path.c_str(), 0644) != 0) {
    Logger::getInstance()->logInfo(kPreferencesTag, "Failed to set default attributes for File :%s error:%d ",
                                   path.c_str(), errno);
    return -1;
  }
  return 0;
}
