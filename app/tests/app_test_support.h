// Shared pieces of the application-core tests: a logger that records what the application logs, a relocated
// system root with the project's disk-image tool, and image building.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/crypt_utils.h"
#include "foundation/log_route.h"
#include "foundation/string_utils.h"
#include "platform/disk_image_tool.h"
#include "testsupport/recording_logger.h"
#include "testsupport/relocated_root.h"
#include "testsupport/sandbox.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"

namespace apptest {

// The application's lines, recorded with their tag as component.
using RecordingAppLogger = testing_log::RecordingLogger;

// The test sandbox with the project's disk-image tool working inside its root (testsupport/relocated_root.h).
class RelocatedRoot : public testsupport::RelocatedRoot {
 public:
  explicit RelocatedRoot(testsupport::Sandbox::Options options = testsupport::Sandbox::Options())
      : testsupport::RelocatedRoot(DISKIMAGE_TOOL_PATH, std::move(options)) {}
};

using testsupport::StringPlist;

// Base64 of the bytes.
inline std::string Base64(const std::string& bytes) {
  std::string out;
  StringUtils::EncodeDataInBase64(bytes.data(), static_cast<int>(bytes.size()), out);
  return out;
}

// A private key of the signed configuration, made once per test process, whose public half is installed as
// the verification key. Returns the PEM file's path.
inline const std::string& SignedConfigKeyFile() {
  static testsupport::ScopedTempFolder folder;
  static const std::string path = [] {
    const std::string key = folder.Join("config-key.pem");
    if (!testsupport::RunQuietly("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072",
                                             "-pkeyopt", "rsa_keygen_pubexp:17", "-out", key})) {
      return std::string();
    }
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> exponent;
    if (!QUILUtils::CryptUtils::PublicKeyOf(testsupport::ReadFile(key), modulus, exponent)) return std::string();
    QUILUtils::CryptUtils::SetSignedConfigVerificationKeyForTesting(modulus, exponent);
    return key;
  }();
  return path;
}

// Writes Z3Config.xml with the given properties into the folder and signs it with the test key.
inline bool WriteSignedConfig(const std::string& folder, const std::string& properties) {
  const std::string config = folder + "/Z3Config.xml";
  testsupport::WriteFile(config, "<Z3Config><config><namespace name=\"zeph.bootstrapper\">" + properties +
                                     "</namespace><namespace name=\"other\"><property name=\"sapCode\">NO"
                                     "</property></namespace></config></Z3Config>\n");
  const std::string& key = SignedConfigKeyFile();
  return !key.empty() && testsupport::RunQuietly(LUMERA_SIGN_PATH, {"sign-config", "--key", key, config});
}

}  // namespace apptest
