// Shared pieces of the process entry's tests: the sandbox whose root the built installer meets at the real paths
// (testsupport/private_root.h), bundle copies with a bundle configuration, and waiting for a file to show a text.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/string_utils.h"
#include "platform/code_signature.h"
#include "platform/user_database.h"
#include "testsupport/build_signing.h"
#include "testsupport/private_root.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace entrytest {

namespace fs = std::filesystem;

// The bundle configuration (the bundle resource "config.xml") with a product code.
inline std::string BundleConfig(const std::string& sapCode) {
  return "<config><sapCode>" + sapCode + "</sapCode><productName>Lumera Demo</productName></config>\n";
}

// A sandbox for runs of the built executable: the root is the temporary folder and the console user is the test's
// own user with its home where the program meets it (<root> + its home).
inline testsupport::Sandbox::Options PrivateRootSandbox() {
  std::optional<platform::ConsoleUser> self = platform::LookUpUserById(geteuid());
  std::string home = testsupport::PrivateRootHome();
  while (!home.empty() && home.front() == '/') home.erase(0, 1);
  return testsupport::Sandbox::Options().User(self ? self->name : "tester").Ids(geteuid(), getegid()).HomeFolder(home);
}

// Copies the built bundle to <root>/<at> (a folder ending in "Install.app") with the bundle configuration; the
// executable's path as the program meets it. A bundle the build signed is signed again after the change, with the
// same authority, so that the privileged helper still takes its executable for the installer.
inline std::string PlaceBundle(const testsupport::Sandbox& sandbox, const std::string& at, const std::string& config) {
  const fs::path bundle = sandbox.Path(at);
  fs::create_directories(bundle.parent_path());
  fs::copy(INSTALLER_BUNDLE_DIR, bundle, fs::copy_options::recursive);
  if (!config.empty()) {
    testsupport::WriteFile(bundle / "Contents/Resources/config.xml", config);
    if (fs::exists(bundle / platform::kBundleSignatureFolder)) {
      std::string error;
      EXPECT_TRUE(platform::SignBundle(bundle.string(), testsupport::BuildSigningIdentity(), error)) << error;
    }
  }
  return at + "/Contents/MacOS/Install";
}

// True when a line of the log was written by `component` and holds `text` (lines join their fields with " | ").
inline bool LogHas(const std::string& log, const std::string& component, const std::string& text) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find(" | " + component + " | ") != std::string::npos && line.find(text) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

// A fresh temporary-copy folder name, as the workflow names them.
inline std::string GuidName() {
  std::string guid;
  StringUtils::GUIDString(guid);
  return guid;
}

// Waits until `done` answers true, asking again whenever `folder` sees one of the inotify `events`, at most `limit`.
template <typename Done>
bool WaitForFolderEvents(const fs::path& folder, uint32_t events, std::chrono::milliseconds limit, Done done) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) return false;
  inotify_add_watch(watch, folder.c_str(), events);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = done();
  while (!found && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{watch, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0))) > 0) {
      char buffer[4096];
      ssize_t n = read(watch, buffer, sizeof buffer);
      (void)n;
    }
    found = done();
  }
  close(watch);
  return found;
}

// Waits until the file holds `text` (woken by changes in its folder), at most `limit`; true when it does.
inline bool WaitForFileText(const fs::path& file, const std::string& text,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  fs::create_directories(file.parent_path());
  return WaitForFolderEvents(file.parent_path(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE, limit, [&] {
    std::error_code error;
    return fs::exists(file, error) && testsupport::ReadFile(file).find(text) != std::string::npos;
  });
}

// Waits until nothing is at the path any more (woken by changes in its parent folder), at most `limit`.
inline bool WaitUntilGone(const fs::path& path, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return WaitForFolderEvents(path.parent_path(), IN_DELETE | IN_MOVED_FROM, limit, [&] {
    std::error_code error;
    return !fs::exists(fs::symlink_status(path, error));
  });
}

}  // namespace entrytest
