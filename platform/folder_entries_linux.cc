/*
 * Walks the directory stream to its end, copying each name because readdir may overwrite its entry
 * on the next call.
 */
#include "platform/folder_entries.h"

#include <dirent.h>

#include <memory>

namespace platform {

std::optional<std::vector<std::string>> NamesInFolder(const std::string& folder) {
  // closedir runs on each return after a successful open.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

}  // namespace platform
