// Where a stand-in library loaded by path was installed, asked from inside it. The verified loader maps a sealed
// copy whose name is "/memfd:<installed path>" (" (deleted)" may follow); a library loaded by plain dlopen has
// its own path. Stand-ins read their scenario and write their record beside the installed file.
//
// Thread rules: no state; any thread.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace stand_in {

// The name the module holding `address` (any function of the module) was mapped under; "" when unknown.
inline std::string ModuleMappedName(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// The installed file of that module: the path its sealed copy is named after, or the name it was mapped under.
inline std::string ModuleInstalledFile(const void* address) {
  constexpr char kMemfdPrefix[] = "/memfd:";
  constexpr char kDeletedSuffix[] = " (deleted)";
  std::string path = ModuleMappedName(address);
  if (path.empty()) return "";
  char target[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string link(target, static_cast<size_t>(length));
    if (link.rfind(kMemfdPrefix, 0) == 0) {
      link = link.substr(sizeof kMemfdPrefix - 1);
      const size_t suffix = link.rfind(kDeletedSuffix);
      if (suffix != std::string::npos && suffix + sizeof kDeletedSuffix - 1 == link.size()) link.resize(suffix);
      path = link;
    }
  }
  return path;
}

// The folder of that installed file; "" when unknown.
inline std::string ModuleInstalledFolder(const void* address) {
  const std::string path = ModuleInstalledFile(address);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace stand_in
