/*
 * Reads the system's description of itself from small text files and from uname. Each file has a
 * fallback path, tried in order, and the caller's output is written only once a file has been
 * accepted. The parsing and machine-name tests work on plain strings, so they need no access to
 * the system.
 */
#include <sys/utsname.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/os_info.h"
#include "platform/system_root.h"
#include "platform/file_bytes.h"

namespace platform {
namespace {

constexpr const char* kOsReleasePaths[] = {"/etc/os-release", "/usr/lib/os-release"};
constexpr const char* kMachineIdPaths[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
constexpr char kDefaultOsName[] = "Linux";

std::atomic<UnameSource*> g_uname{nullptr};

std::string Unquote(std::string value) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  // Only a matching pair is removed, and the length test keeps a lone quote from being taken as
  // both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Skips the backslash and keeps what follows it, so \" becomes a plain quote; a final
    // backslash stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

OsRelease ParseOsRelease(const std::string& text) {
  OsRelease release;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    // Blank lines, comments and lines without an equals sign are passed over rather than failing
    // the whole text.
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    // The split is at the first equals sign, so a value may contain more of them.
    const std::string value = Unquote(line.substr(equals + 1));
    if (key == "NAME") release.name = value;
    else if (key == "VERSION_ID") release.versionId = value;
    else if (key == "PRETTY_NAME") release.prettyName = value;
  }
  if (release.name.empty()) release.name = kDefaultOsName;
  return release;
}

bool ReadOsRelease(OsRelease& release) {
  for (const char* path : kOsReleasePaths) {
    std::string text;
    if (ReadFileBytes(Rooted(path), text)) {
      release = ParseOsRelease(text);
      return true;
    }
  }
  return false;
}

std::optional<UnameInfo> Uname() {
  if (UnameSource* source = g_uname.load()) return source->Read();
  utsname name{};
  if (uname(&name) != 0) return std::nullopt;
  return UnameInfo{name.machine, name.release};
}

void SetUnameSourceForTesting(UnameSource* source) { g_uname.store(source); }

bool IsArmMachine(const std::string& machine) {
  // The prefix test takes in names such as armv7l; aarch64 does not begin with "arm" and needs its
  // own comparison.
  return machine == "aarch64" || machine == "arm64" || machine.compare(0, 3, "arm") == 0;
}

bool Is32BitMachine(const std::string& machine) {
  // Matched by whole name, so any machine not listed, x86_64 and aarch64 included, counts as not
  // 32-bit.
  static const char* const k32Bit[] = {"i386", "i486", "i586", "i686", "armv6l", "armv7l", "armv8l", "arm"};
  for (const char* name : k32Bit) {
    if (machine == name) return true;
  }
  return false;
}

bool ReadMachineId(std::string& id) {
  for (const char* path : kMachineIdPaths) {
    std::string text;
    if (!ReadFileBytes(Rooted(path), text)) continue;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    bool valid = text.size() == 32;
    for (char c : text) valid = valid && std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c);
    // A malformed first file, for example an empty one, does not end the search; the second path
    // still gets its turn.
    if (!valid) continue;
    id = text;
    return true;
  }
  return false;
}

}  // namespace platform
