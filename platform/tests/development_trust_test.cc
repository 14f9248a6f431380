// Builds with the LOCAL environment trust the build's test signing root beside the maker's (a source the build
// generates); release builds trust the maker's root alone. Files of any other authority, and unsigned ones, are
// refused in both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/code_signature.h"
#include "testsupport/build_signing.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"

namespace {

namespace fs = std::filesystem;
using platform::CodeSignatureStatus;

// Used as an ordinary expression, not in an #if, so a build that does not define the macro fails
// to compile instead of quietly counting as a release build.
constexpr bool kLocalBuild = INSTALLER_LOCAL_SERVICES_ENABLED != 0;

// The generated file exists in local builds alone, so a release build has no test root to compile
// in. The test checks this in both directions.
TEST(DevelopmentTrustTest, TheGeneratedAnchorsHoldTheBuildsRootExactlyInBuildsWithTheLocalEnvironment) {
  ASSERT_EQ(fs::exists(INSTALLER_DEVELOPMENT_TRUST_ANCHORS), kLocalBuild);
  if (kLocalBuild) {
    const std::string root = testsupport::ReadFile(testsupport::BuildSigningRootPath());
    // Searching for an empty string succeeds at position 0 in any text, so the check below would
    // pass without a root if this one were missing.
    ASSERT_FALSE(root.empty());
    EXPECT_NE(testsupport::ReadFile(INSTALLER_DEVELOPMENT_TRUST_ANCHORS).find(root), std::string::npos);
  }
}

TEST(DevelopmentTrustTest, TheBuiltInAnchorsTakeTheBuildsSignaturesOnlyInBuildsWithTheLocalEnvironment) {
  testsupport::Sandbox sandbox;
  testsupport::TestSigningAuthority stranger(sandbox.Join("stranger"), "Stranger Root");
  ASSERT_TRUE(stranger.ok());
  struct Case {
    const char* name;
    platform::SigningIdentity signer;  // no key: left unsigned
    CodeSignatureStatus expected;
  };
  // The second signer bears the same name as the build's own, so that row passes or fails on the
  // root. Its expected status does not depend on the kind of build.
  const Case cases[] = {
      {"signed by the build's authority", testsupport::BuildSigningIdentity(),
       kLocalBuild ? CodeSignatureStatus::kValid : CodeSignatureStatus::kUntrusted},
      {"signed by another authority with the maker's name", stranger.Issue("Morva Systems Incorporated"),
       CodeSignatureStatus::kUntrusted},
      {"unsigned", {}, CodeSignatureStatus::kUnsigned},
  };
  platform::SetCodeSigningTrustAnchorsForTesting("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = sandbox.Join("library.so");
    // All rows use one file name and the same bytes. Without this the unsigned row would find the
    // signature of the row before and report kUntrusted. Removing a file that is not there is no
    // error.
    fs::remove(file + platform::kDetachedSignatureSuffix);
    testsupport::WriteFile(file, "library bytes");
    std::string error;
    if (!c.signer.privateKeyPem.empty()) {
      ASSERT_TRUE(platform::SignFile(file, c.signer, error)) << error;
    }
    const platform::CodeSignatureResult result = platform::VerifyCodeSignature(file);
    EXPECT_EQ(result.status, c.expected) << result.detail;
    // The names are compared for the accepted signature alone: signer first, then the build's
    // root, with no intermediate between them.
    if (c.expected == CodeSignatureStatus::kValid) {
      EXPECT_EQ(result.authorities,
                (std::vector<std::string>{"Morva Systems Incorporated", "Installer Build Test Root"}));
    }
  }
}

}  // namespace
