/*
 * Opens a URL in a browser chosen by its display name. The name is looked up in a fixed table, the
 * table's executables are searched for in fixed folders, and the first hit is launched with the
 * URL as its only argument. Each step that fails has its own result code, so the order of the
 * checks decides which one a caller sees.
 */
#include "platform/named_application.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/process_launcher.h"
#include "platform/system_root.h"

namespace platform {
namespace {

struct NamedApplication {
  const char* name;
  std::vector<const char*> executables;  // in order of preference
};

const std::vector<NamedApplication>& Applications() {
  static const std::vector<NamedApplication> table = {
      {"Google Chrome", {"google-chrome", "google-chrome-stable"}},
      {"Firefox", {"firefox", "firefox-esr"}},
      {"Safari", {}},
      {"Opera", {"opera"}},
      {"Seamonkey", {"seamonkey"}},
  };
  return table;
}

constexpr const char* kSearchFolders[] = {"/usr/bin", "/usr/local/bin", "/snap/bin"};

bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  // Folders can carry execute permission too, hence the regular-file test; stat follows links, so
  // a link to a program counts.
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

const NamedApplication* Lookup(const std::string& applicationName) {
  for (const NamedApplication& application : Applications()) {
    if (applicationName == application.name) return &application;
  }
  return nullptr;
}

}  // namespace

std::string FindNamedApplicationExecutable(const std::string& applicationName) {
  const NamedApplication* application = Lookup(applicationName);
  if (application == nullptr) return std::string();
  for (const char* executable : application->executables) {
    // Executable order outranks folder order: google-chrome in /snap/bin wins over
    // google-chrome-stable in /usr/bin.
    for (const char* folder : kSearchFolders) {
      const std::string candidate = Rooted(std::string(folder) + "/" + executable);
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return std::string();
}

int OpenUrlInNamedApplication(const std::string& applicationName, const std::string& url) {
  // A URL must never reach the browser as one of its options.
  if (!IsOpenableTarget(url)) return kNamedApplicationNotOpenable;
  // Looked up separately because the search returns empty in both cases; Safari passes here with
  // no executables and ends as missing.
  if (Lookup(applicationName) == nullptr) return kNamedApplicationUnknown;
  const std::string executable = FindNamedApplicationExecutable(applicationName);
  if (executable.empty()) return kNamedApplicationMissing;
  return LaunchForConsoleUser(executable, {url}).started ? kNamedApplicationStarted : kNamedApplicationNotStarted;
}

}  // namespace platform
