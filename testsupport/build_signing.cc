/*
 * Reads the build's signing files from INSTALLER_TEST_SIGNING_DIR and hands them to the platform's
 * code signing. The scoped object sets the trust anchors in its constructor and resets them in its
 * destructor, so what it covers must run within its lifetime. A signed file is placed together
 * with its detached signature.
 */
#include "testsupport/build_signing.h"

#include <filesystem>

#include "platform/file_bytes.h"

namespace testsupport {
namespace fs = std::filesystem;

namespace {

std::string SigningFile(const char* name) { return std::string(INSTALLER_TEST_SIGNING_DIR) + "/" + name; }

std::string ReadOrEmpty(const std::string& path) {
  std::string text;
  return platform::ReadFileBytes(path, text) ? text : std::string();
}

}  // namespace

std::string BuildSigningRootPath() { return SigningFile("root.pem"); }

platform::SigningIdentity BuildSigningIdentity() {
  platform::SigningIdentity identity;
  identity.privateKeyPem = ReadOrEmpty(SigningFile("signer.key"));
  identity.certificatePem = ReadOrEmpty(SigningFile("signer.pem"));
  return identity;
}

ScopedBuildSigningTrust::ScopedBuildSigningTrust() {
  const std::string root = ReadOrEmpty(BuildSigningRootPath());
  // An unreadable root and an empty one count the same; the destructor then leaves the anchors
  // alone too.
  ok_ = !root.empty();
  if (ok_) platform::SetCodeSigningTrustAnchorsForTesting(root);
}

ScopedBuildSigningTrust::~ScopedBuildSigningTrust() {
  if (ok_) platform::SetCodeSigningTrustAnchorsForTesting("");
}

bool PlaceSignedFile(const std::string& builtFile, const std::string& destination) {
  std::error_code ec;
  fs::create_directories(fs::path(destination).parent_path(), ec);
  // A folder that already exists sets no error, so ec is tested rather than the returned bool.
  if (ec) return false;
  const auto options = fs::copy_options::overwrite_existing;
  return fs::copy_file(builtFile, destination, options, ec) &&
         fs::copy_file(builtFile + platform::kDetachedSignatureSuffix,
                       destination + platform::kDetachedSignatureSuffix, options, ec);
}

}  // namespace testsupport
