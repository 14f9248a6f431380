/*
 * Looks users up by id or name through the reentrant passwd calls. Both public functions wrap
 * their call in a lambda, and LookUp supplies the buffer, the retries and the conversion.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/user_database.h"

namespace platform {
namespace {

ConsoleUser FromEntry(const passwd& entry) {
  ConsoleUser user;
  user.name = entry.pw_name ? entry.pw_name : "";
  user.uid = entry.pw_uid;
  user.gid = entry.pw_gid;
  user.home = entry.pw_dir ? entry.pw_dir : "";
  return user;
}

template <typename Lookup>
std::optional<ConsoleUser> LookUp(Lookup lookup) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // ERANGE means the buffer was too small. From 16384 bytes it doubles at most six times, to
  // 1048576, where the loop gives up.
  while (lookup(&entry, buffer.data(), buffer.size(), &result) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr) return std::nullopt;
  // The entry's strings point into buffer, so they are copied before it goes.
  return FromEntry(entry);
}

}  // namespace

std::optional<ConsoleUser> LookUpUserById(uid_t uid) {
  return LookUp([uid](passwd* entry, char* buffer, size_t size, passwd** result) {
    return getpwuid_r(uid, entry, buffer, size, result);
  });
}

std::optional<ConsoleUser> LookUpUserByName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return LookUp([&name](passwd* entry, char* buffer, size_t size, passwd** result) {
    return getpwnam_r(name.c_str(), entry, buffer, size, result);
  });
}

}  // namespace platform
