// Builds with the LOCAL environment sign Install.app with the build's test authority after everything that writes
// into it, so that its programs pass the checks of a development run (the helper's peer check, the verified
// loader) with the built-in trust anchors; release builds leave the bundle to the release signing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/code_signature.h"

namespace {

namespace fs = std::filesystem;

TEST(BundleSignatureTest, DevelopmentBuildsSignTheWholeBundleLast) {
  const std::string bundle = INSTALLER_BUNDLE_DIR;
  if (!INSTALLER_LOCAL_SERVICES_ENABLED) {
    EXPECT_FALSE(fs::exists(bundle + "/Contents/_CodeSignature"));
    return;
  }
  platform::SetCodeSigningTrustAnchorsForTesting("");
  // The bundle as a whole, a program of it through it, and the helper (signed on its own as well).
  for (const std::string& path : {bundle, std::string(INSTALL_EXECUTABLE),
                                  bundle + "/Contents/Resources/com.morva.mlm.installer.v2",
                                  bundle + "/Contents/Resources/local_services_ca.pem",
                                  bundle + "/Contents/Resources/config.xml"}) {
    SCOPED_TRACE(path);
    const platform::CodeSignatureResult result = platform::VerifyCodeSignature(path);
    EXPECT_EQ(result.status, platform::CodeSignatureStatus::kValid) << result.detail;
    EXPECT_EQ(result.authorities, (std::vector<std::string>{"Morva Systems Incorporated", "Installer Build Test Root"}));
  }
}

}  // namespace
