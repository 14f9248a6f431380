/*
 * Signs files and bundles in a temporary folder under a throwaway test root, changes something,
 * and checks which status verification gives and which certificate names it reports. The fixture
 * installs its root as the process-wide trust anchor before a test and takes it out afterwards, so
 * a test that swaps the anchors does not disturb the next. A plain file carries its signature
 * beside it with the suffix .p7s; a bundle carries one signed manifest that also answers for the
 * files inside. Tables of cases sign afresh, apply one change and compare the status. The last
 * test puts a fake in place of the real verification for the length of a scope.
 */
#include "platform/code_signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fakes/code_signature_fake.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_signing_authority.h"

namespace {

namespace fs = std::filesystem;
using platform::CodeSignatureStatus;

// Creates missing parent folders, so callers can name nested paths at once, and truncates, so a
// shorter text leaves no old tail. The stream is a temporary: it is flushed and closed when the
// statement ends, before the caller signs or verifies the file.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Binary mode keeps signature bytes as they are. A file that cannot be opened gives an empty
// string, not an error, so callers that compare two reads have to check that the first was not
// empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tests that share one root authority. The anchors are process-wide, so they are set here and not
// in the test bodies; a failed assertion in SetUp skips the body, but TearDown still runs.
class CodeSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.folder().empty());
    ASSERT_TRUE(authority_.ok());
    platform::SetCodeSigningTrustAnchorsForTesting(authority_.rootPem());
  }
  void TearDown() override { platform::SetCodeSigningTrustAnchorsForTesting(""); }

  // A small bundle: an executable, a resource, a nested folder and a link.
  std::string MakeBundle() {
    // The path is the same for the whole test. A second call needs the old bundle removed first,
    // because create_symlink throws when the link already exists.
    const std::string bundle = folder_.Join("Tool.app");
    // The literal is split because a hex escape takes every hex digit that follows it: written in
    // one piece, the E of ELF would become part of the escape.
    WriteFile(bundle + "/Contents/MacOS/Tool", "\x7f" "ELF binary");
    WriteFile(bundle + "/Contents/Resources/main.html", "<html></html>");
    WriteFile(bundle + "/Contents/Resources/en.lproj/strings.txt", "hello");
    WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
    fs::create_symlink("MacOS/Tool", bundle + "/Contents/current");
    return bundle;
  }

  // Declared before authority_, whose initializer asks it for a folder. Members are destroyed in
  // reverse order, so the folder also outlives the authority.
  testsupport::Sandbox folder_;
  testsupport::TestSigningAuthority authority_{folder_.Join("ca"), "Test Root"};
};

// Checks both chain shapes. The authorities run from the signer's own name up to the root, with
// the intermediate between them when one issued the certificate.
TEST_F(CodeSignatureTest, SignedFileVerifiesWithItsAuthorityChain) {
  struct Case {
    bool viaIntermediate;
    std::vector<std::string> authorities;
  } cases[] = {
      {false, {"Morva Systems Incorporated", "Test Root"}},
      {true, {"Morva Systems Incorporated", "Test Intermediate", "Test Root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.authorities));
    // The flag becomes 0 or 1, giving lib0.so and lib1.so, so the second round does not meet the
    // first round's signature.
    const std::string file = folder_.Join("lib" + std::to_string(c.viaIntermediate) + ".so");
    // The explicit length keeps the zero byte and what follows: 13 + 1 + 9 = 23 bytes. Without it
    // the string would end after 13, and content with embedded zeros would go untested.
    WriteFile(file, std::string("library bytes\0with zero", 23));
    std::string error;
    ASSERT_TRUE(platform::SignFile(file, authority_.Issue("Morva Systems Incorporated", c.viaIntermediate), error))
        << error;
    platform::CodeSignatureResult result = platform::VerifyCodeSignature(file);
    EXPECT_EQ(result.status, CodeSignatureStatus::kValid) << result.detail;
    EXPECT_EQ(result.authorities, c.authorities);
  }
}

// Each case starts from a file that has just verified, so the new status comes from that case's
// change alone. A signature that no longer fits the bytes is kBadSignature, a missing one
// kUnsigned, a missing file kNotFound, and a sound one under a foreign root kUntrusted.
TEST_F(CodeSignatureTest, FileFailures) {
  const platform::SigningIdentity signer = authority_.Issue("Morva Systems Incorporated");
  testsupport::TestSigningAuthority stranger(folder_.Join("ca"), "Stranger Root");
  ASSERT_TRUE(stranger.ok());
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> spoil;
    CodeSignatureStatus expected;
  } cases[] = {
      {"appended byte", [](const std::string& f) { std::ofstream(f, std::ios::app) << "x"; },
       CodeSignatureStatus::kBadSignature},
      {"same size, one byte changed", [](const std::string& f) { WriteFile(f, "library bytez"); },
       CodeSignatureStatus::kBadSignature},
      {"garbage signature", [](const std::string& f) { WriteFile(f + ".p7s", "not a signature"); },
       CodeSignatureStatus::kBadSignature},
      {"signature removed", [](const std::string& f) { fs::remove(f + ".p7s"); }, CodeSignatureStatus::kUnsigned},
      {"file removed", [](const std::string& f) { fs::remove(f); }, CodeSignatureStatus::kNotFound},
      {"signed by an untrusted root",
       [&stranger](const std::string& f) {
         std::string error;
         // Signs over the first signature with a certificate of the same common name. The bytes
         // and the signature agree, so the root alone makes the difference: a matching name earns
         // no trust.
         platform::SignFile(f, stranger.Issue("Morva Systems Incorporated"), error);
       },
       CodeSignatureStatus::kUntrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder_.Join("library.so");
    // Restores the content, and the signing below replaces the signature file. Both are needed
    // because the path is reused and the case before may have damaged or removed either one.
    WriteFile(file, "library bytes");
    std::string error;
    ASSERT_TRUE(platform::SignFile(file, signer, error)) << error;
    ASSERT_EQ(platform::VerifyCodeSignature(file).status, CodeSignatureStatus::kValid);
    c.spoil(file);
    platform::CodeSignatureResult result = platform::VerifyCodeSignature(file);
    EXPECT_EQ(result.status, c.expected) << c.name << ": " << result.detail;
    // Names are reported for a valid signature alone. A caller that reads the names without the
    // status must not find a signer there.
    EXPECT_TRUE(result.authorities.empty()) << c.name;
  }
}

TEST_F(CodeSignatureTest, InstallerAnchorRejectsTestSigners) {
  const std::string file = folder_.Join("tool");
  WriteFile(file, "tool");
  std::string error;
  ASSERT_TRUE(platform::SignFile(file, authority_.Issue("Morva Systems Incorporated"), error)) << error;
  // Changes the anchors after signing, so the file and its signature stay the same and only the
  // trust differs. The test root no longer counts, hence kUntrusted and not kBadSignature.
  platform::SetCodeSigningTrustAnchorsForTesting("");
  EXPECT_EQ(platform::VerifyCodeSignature(file).status, CodeSignatureStatus::kUntrusted);
}

TEST_F(CodeSignatureTest, SigningNeedsMatchingKeyAndCertificate) {
  const std::string file = folder_.Join("tool");
  WriteFile(file, "tool");
  platform::SigningIdentity mixed = authority_.Issue("Morva Systems Incorporated");
  // The certificate stays the first signer's while the key belongs to a second certificate. Both
  // halves are well formed on their own, so signing has to compare them to notice.
  mixed.privateKeyPem = authority_.Issue("Someone Else").privateKeyPem;
  std::string error;
  EXPECT_FALSE(platform::SignFile(file, mixed, error));
  EXPECT_FALSE(error.empty());
  // A refused signing leaves no signature file behind, which a later verification would otherwise
  // pick up.
  EXPECT_FALSE(fs::exists(file + ".p7s"));
  EXPECT_FALSE(platform::SignBundle(folder_.Join("no-bundle"), mixed, error));
}

TEST_F(CodeSignatureTest, SignedBundleAndFilesInsideItVerify) {
  const std::string bundle = MakeBundle();
  std::string error;
  ASSERT_TRUE(platform::SignBundle(bundle, authority_.Issue("Morva Systems Incorporated", true), error)) << error;
  // The two inner files have no signature of their own here; they verify through the bundle that
  // encloses them and report the same authorities as the bundle itself.
  for (const std::string& path : {bundle, bundle + "/Contents/MacOS/Tool", bundle + "/Contents/Resources/main.html"}) {
    platform::CodeSignatureResult result = platform::VerifyCodeSignature(path);
    EXPECT_EQ(result.status, CodeSignatureStatus::kValid) << path << ": " << result.detail;
    EXPECT_EQ(result.authorities,
              (std::vector<std::string>{"Morva Systems Incorporated", "Test Intermediate", "Test Root"}));
  }
  // Signing again replaces the manifest and still verifies.
  WriteFile(bundle + "/Contents/Resources/added.txt", "new");
  // Without this second signing the added file would make the bundle kTampered. This signer comes
  // straight from the root, so the chain may change between signings too.
  ASSERT_TRUE(platform::SignBundle(bundle, authority_.Issue("Morva Systems Incorporated"), error)) << error;
  EXPECT_EQ(platform::VerifyCodeSignature(bundle).status, CodeSignatureStatus::kValid);
}

// A bundle its signer signed as it is now keeps its signature files untouched (what is made from the bundle need
// not be made again); a changed file, a file added or another signer signs it anew.
TEST_F(CodeSignatureTest, SigningAnUnchangedBundleAgainLeavesItsSignatureAsItWas) {
  const std::string bundle = MakeBundle();
  const std::string signature = bundle + "/" + platform::kBundleSignatureFolder + "/CodeResources.p7s";
  const platform::SigningIdentity signer = authority_.Issue("Morva Systems Incorporated");
  std::string error;
  ASSERT_TRUE(platform::SignBundle(bundle, signer, error)) << error;
  std::string before = ReadFile(signature);
  // An empty read would mean a wrong path, and then the comparisons below would say nothing about
  // the signature.
  ASSERT_FALSE(before.empty());
  struct Row {
    const char* name;
    std::function<void()> change;
    bool signedAgain;
    platform::SigningIdentity identity;
  };
  // Same name as signer but issued separately, so its key and certificate are its own. The row
  // that uses it shows that the name is not enough to count as the same signer.
  const platform::SigningIdentity other = authority_.Issue("Morva Systems Incorporated");
  // The rows build on each other: changes stay in the bundle and the last signer carries over. The
  // final row therefore expects no new signature for other, who signed in the row before.
  const Row rows[] = {
      {"nothing changed", [] {}, false, signer},
      {"a file changed", [&] { WriteFile(bundle + "/Contents/Resources/main.html", "<html>2</html>"); }, true, signer},
      {"a file added", [&] { WriteFile(bundle + "/Contents/Resources/added.txt", "new"); }, true, signer},
      {"another signer", [] {}, true, other},
      {"the same signer again", [] {}, false, other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    // Taken after the change and before signing, so a difference can come from SignBundle alone.
    const fs::file_time_type written = fs::last_write_time(signature);
    ASSERT_TRUE(platform::SignBundle(bundle, row.identity, error)) << error;
    const std::string after = ReadFile(signature);
    EXPECT_EQ(after != before, row.signedAgain);
    // Equal bytes could also come from writing the same signature again; the unchanged time shows
    // that the file was not written.
    if (!row.signedAgain) { EXPECT_EQ(fs::last_write_time(signature), written); }
    EXPECT_EQ(platform::VerifyCodeSignature(bundle).status, CodeSignatureStatus::kValid);
    // The next row compares with the latest signature, not with the first one.
    before = after;
  }
}

// The rows up to the replaced plist leave the manifest and its signature alone, so the contents
// disagree with a sound manifest: kTampered. The last two rows touch the manifest or its
// signature, and the status names that instead.
TEST_F(CodeSignatureTest, TamperedBundles) {
  const std::string manifest = "/Contents/_CodeSignature/CodeResources";
  struct Case {
    const char* name;
    std::function<void(const std::string& bundle)> spoil;
    CodeSignatureStatus expected;
  } cases[] = {
      {"file changed", [](const std::string& b) { WriteFile(b + "/Contents/MacOS/Tool", "patched"); },
       CodeSignatureStatus::kTampered},
      {"file added", [](const std::string& b) { WriteFile(b + "/Contents/MacOS/inject.so", "x"); },
       CodeSignatureStatus::kTampered},
      {"file removed", [](const std::string& b) { fs::remove(b + "/Contents/Resources/en.lproj/strings.txt"); },
       CodeSignatureStatus::kTampered},
      {"link retargeted",
       [](const std::string& b) {
         fs::remove(b + "/Contents/current");
         // The link's own target is part of what is signed, although no regular file in the bundle
         // has changed.
         fs::create_symlink("/bin/sh", b + "/Contents/current");
       },
       CodeSignatureStatus::kTampered},
      {"file replaced by a link",
       [](const std::string& b) {
         fs::remove(b + "/Contents/Info.plist");
         // The new link leads to a file that exists inside the bundle, so the path still resolves;
         // a signed regular file may still not turn into a link.
         fs::create_symlink("MacOS/Tool", b + "/Contents/Info.plist");
       },
       CodeSignatureStatus::kTampered},
      {"manifest edited to match a patched file",
       [manifest](const std::string& b) {
         WriteFile(b + "/Contents/MacOS/Tool", "patched");
         std::string text = ReadFile(b + manifest);
         // Overwrites the 64 characters in front of the tab and the path, the entry's field for
         // that file. Any edit breaks the signature over the manifest. Tool is patched as well,
         // yet the expected status is kBadSignature, so the signature takes precedence over the
         // contents. Were the entry not found, replace would throw.
         text.replace(text.find("\tContents/MacOS/Tool") - 64, 64, std::string(64, 'a'));
         WriteFile(b + manifest, text);
       },
       CodeSignatureStatus::kBadSignature},
      {"manifest signature removed", [manifest](const std::string& b) { fs::remove(b + manifest + ".p7s"); },
       CodeSignatureStatus::kUnsigned},
  };
  const platform::SigningIdentity signer = authority_.Issue("Morva Systems Incorporated");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left: added files would be signed as part of the new bundle, and
    // the old link would stop MakeBundle.
    fs::remove_all(folder_.Join("Tool.app"));
    const std::string bundle = MakeBundle();
    std::string error;
    ASSERT_TRUE(platform::SignBundle(bundle, signer, error)) << error;
    c.spoil(bundle);
    // No case touches main.html, yet it gets the bundle's status: a file inside is no better than
    // the bundle around it.
    for (const std::string& path : {bundle, bundle + "/Contents/Resources/main.html"}) {
      platform::CodeSignatureResult result = platform::VerifyCodeSignature(path);
      EXPECT_EQ(result.status, c.expected) << c.name << " " << path << ": " << result.detail;
      EXPECT_TRUE(result.authorities.empty());
    }
  }
}

TEST_F(CodeSignatureTest, ServiceCanBeReplaced) {
  {
    // The fake answers while it is in scope. The path need not exist on disk, and a path it was
    // not told about is kNotFound.
    platform::FakeCodeSignature fake;
    fake.SetValid("/opt/lib.so", {"Fake Signer", "Fake Root"});
    EXPECT_EQ(platform::VerifyCodeSignature("/opt/lib.so").authorities,
              (std::vector<std::string>{"Fake Signer", "Fake Root"}));
    EXPECT_EQ(platform::VerifyCodeSignature("/opt/other.so").status, CodeSignatureStatus::kNotFound);
  }
  const std::string file = folder_.Join("unsigned");
  WriteFile(file, "x");
  // The fake has gone out of scope. It knew nothing of this file and would have said kNotFound;
  // kUnsigned shows that the real check is back.
  EXPECT_EQ(platform::VerifyCodeSignature(file).status, CodeSignatureStatus::kUnsigned);
}

}  // namespace
