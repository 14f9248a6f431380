// The signing tool end to end: what it writes verifies with the installer's own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/crypt_utils.h"
#include "platform/code_signature.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_signing_authority.h"

namespace {

namespace fs = std::filesystem;
using QUILUtils::CryptUtils;

// An unopenable file reads as an empty string, so a missing output shows up as a failed comparison
// in the test, not as an error here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary destroyed at the end of its statement, so the content is flushed and
// the file closed before a tool run reads it.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A plain text search for the first opening and first closing tag; a tag with attributes is not
// found and gives "". For "FileSize" in "<FileSize>76</FileSize>", begin moves from 0 to 10, end
// is 12, and "76" comes back.
std::string Element(const std::string& xml, const std::string& name) {
  size_t begin = xml.find("<" + name + ">");
  size_t end = xml.find("</" + name + ">");
  if (begin == std::string::npos || end == std::string::npos) return "";
  begin += name.size() + 2;
  return xml.substr(begin, end - begin);
}

TEST(LumeraSignTest, SignsTheConfigurationForCheckSignature) {
  testsupport::Sandbox folder;
  const std::string key = folder.Join("config-key.pem");
  // The exponent is given explicitly so that the check further down can expect exactly one byte,
  // 17.
  ASSERT_TRUE(testsupport::RunQuietly("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                  "rsa_keygen_bits:3072", "-pkeyopt", "rsa_keygen_pubexp:17", "-out",
                                                  key}));
  const std::string config = folder.Join("Z3Config.xml");
  WriteFile(config, "<Z3Config><config><namespace name=\"zeph.bootstrapper\"/></config></Z3Config>\n");
  ASSERT_TRUE(testsupport::RunQuietly(LUMERA_SIGN_PATH, {"sign-config", "--key", key, config}));

  const std::string sig = ReadFile(folder.Join("Z3Config.sig"));
  // Stops the test when the element is missing or wrong, so std::stoull below gets a number and
  // does not throw.
  ASSERT_EQ(Element(sig, "FileSize"), std::to_string(fs::file_size(config)));
  std::vector<unsigned char> modulus;
  std::vector<unsigned char> exponent;
  ASSERT_TRUE(CryptUtils::PublicKeyOf(ReadFile(key), modulus, exponent));
  // 3072 bits / 8 = 384 bytes, so the modulus must come without an extra leading zero byte.
  EXPECT_EQ(modulus.size(), 384u);
  EXPECT_EQ(exponent, std::vector<unsigned char>{17});
  CryptUtils::CryptData data;
  data.path = config;
  data.length = std::stoull(Element(sig, "FileSize"));
  data.signature = Element(sig, "CheckSum");
  // These are pointers into the two vectors, which must stay alive and unresized until
  // CheckSignature returns.
  data.modulus = modulus.data();
  data.modulusLength = modulus.size();
  data.exponent = exponent.data();
  data.exponentLength = exponent.size();
  EXPECT_EQ(CryptUtils::CheckSignature(data), CryptUtils::kSignatureValid);
}

TEST(LumeraSignTest, SignsAndVerifiesBundlesAndFiles) {
  testsupport::Sandbox folder;
  testsupport::TestSigningAuthority authority(folder.Join("ca"), "Tool Test Root");
  ASSERT_TRUE(authority.ok());
  platform::SigningIdentity identity = authority.Issue("Morva Systems Incorporated", true);
  WriteFile(folder.Join("signer.key"), identity.privateKeyPem);
  WriteFile(folder.Join("signer.pem"), identity.certificatePem);
  WriteFile(folder.Join("chain.pem"), identity.chainPem);
  WriteFile(folder.Join("root.pem"), authority.rootPem());
  WriteFile(folder.Join("Install.app/Contents/MacOS/Install"), "binary");
  WriteFile(folder.Join("libproduct.so"), "library");

  // Runs the same round trip on a folder bundle and on a single file, since their signatures are
  // stored in different places: inside the bundle, but beside the file.
  for (const std::string& target : {folder.Join("Install.app"), folder.Join("libproduct.so")}) {
    ASSERT_TRUE(testsupport::RunQuietly(LUMERA_SIGN_PATH, {"sign", "--key", folder.Join("signer.key"), "--cert",
                                                           folder.Join("signer.pem"), "--chain",
                                                           folder.Join("chain.pem"), target}))
        << target;
    EXPECT_TRUE(testsupport::RunQuietly(LUMERA_SIGN_PATH, {"verify", "--anchor", folder.Join("root.pem"), target}));
    EXPECT_FALSE(testsupport::RunQuietly(LUMERA_SIGN_PATH, {"verify", target}));  // not the installer's root
  }
  EXPECT_TRUE(fs::exists(folder.Join("Install.app/Contents/_CodeSignature/CodeResources.p7s")));
  EXPECT_TRUE(fs::exists(folder.Join("libproduct.so.p7s")));
  // The tool got the test root through --anchor; the next check runs in the test process, which
  // needs the same root set here first. The expected names run from the signer up to the root.
  platform::SetCodeSigningTrustAnchorsForTesting(authority.rootPem());
  EXPECT_EQ(platform::VerifyCodeSignature(folder.Join("Install.app")).authorities,
            (std::vector<std::string>{"Morva Systems Incorporated", "Test Intermediate", "Tool Test Root"}));
  platform::SetCodeSigningTrustAnchorsForTesting("");

  // Signing without a key and certificate must fail, and so must an unknown command, even though
  // the target file exists.
  EXPECT_FALSE(testsupport::RunQuietly(LUMERA_SIGN_PATH, {"sign", folder.Join("libproduct.so")}));
  EXPECT_FALSE(testsupport::RunQuietly(LUMERA_SIGN_PATH, {"frobnicate", folder.Join("libproduct.so")}));
}

}  // namespace
