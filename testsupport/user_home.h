// A console user's home inside a test's temporary folder, as the elevated process meets it: every folder from the
// temporary folder down to the home searchable by all, the home itself the user's. Work in the home then runs
// with the user's rights only, as it does in production.
//
// Thread rules: plain function; any thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// Makes `home` (below `base`, created when missing) a home of uid/gid. Ownership needs root; without it the home
// stays the process's own, which is what a process that is not elevated sees anyway.
inline void MakeUserHome(const std::string& base, const std::string& home, uid_t uid, gid_t gid) {
  std::error_code ignored;
  std::filesystem::create_directories(home, ignored);
  for (std::filesystem::path level = home; ; level = level.parent_path()) {
    struct stat status{};
    if (stat(level.c_str(), &status) == 0) chmod(level.c_str(), (status.st_mode & 07777) | 0755);
    if (level.string().size() <= base.size() || level == level.parent_path()) break;
  }
  if (geteuid() == 0 && chown(home.c_str(), uid, gid) != 0) {
    // The home stays root's; the tests that need the user's ownership check it themselves.
  }
}

}  // namespace testsupport
