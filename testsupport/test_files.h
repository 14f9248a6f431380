// Whole-file writes and reads for tests, a way to make a read-only tree (an unpacked volume) removable, and copies
// of our programs that another user can run.
//
// Thread rules: plain functions; any thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace testsupport {

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Gives the owner full rights on every folder below `root` (links not followed).
inline void MakeTreeWritable(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
}

// A copy of `program` in `folder` (made when missing) that every user may run (0755), or "" when it cannot be made.
// A test that runs one of our programs as another user starts the copy: the build folder may lie in a folder only
// its owner can enter (a clone in a home that is 0700), where the other user reaches nothing.
inline std::string CopyProgramForOtherUsers(const std::filesystem::path& program, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(folder, error);
  const fs::path copy = folder / program.filename();
  if (!fs::copy_file(program, copy, fs::copy_options::overwrite_existing, error)) return "";
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec, error);
  return error ? "" : copy.string();
}

}  // namespace testsupport
