// Shared pieces of the process entry's tests: the sandbox whose root the built installer meets at the real paths
// (testsupport/private_root.h), bundle copies with a bundle configuration, and waiting for a file to show a text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/string_utils.h"
#include "platform/code_signature.h"
#include "platform/user_database.h"
#include "testsupport/build_signing.h"
#include "testsupport/file_waits.h"
#include "testsupport/log_checks.h"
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

// True when a line of the log was written by `component` and holds `text`.
inline bool LogHas(const std::string& log, const std::string& component, const std::string& text) {
  return testing_log::InstallerLogHas(log, component, text);
}

// A fresh temporary-copy folder name, as the workflow names them.
inline std::string GuidName() {
  std::string guid;
  StringUtils::GUIDString(guid);
  return guid;
}

using testsupport::WaitForFileText;
using testsupport::WaitUntilGone;

}  // namespace entrytest
