// Code signatures of executables, libraries and bundles, and the signing that produces them.
//
// Model: a signed file has a detached CMS (PKCS#7) signature beside it, "<file>.p7s". A signed bundle
// (X.app/Contents/...) has a manifest of its files' SHA-256 digests, Contents/_CodeSignature/CodeResources, with a
// detached CMS signature over it, Contents/_CodeSignature/CodeResources.p7s. A file inside a signed bundle without
// a signature of its own is checked through the bundle. Verification checks the CMS signature, every digest of
// the manifest (no file missing, changed or added) and the signer's certificate chain up to the trust anchor
// shipped with the installer. The authority chain is the list of subject common names from the signer to the root.
//
// Manifest: one line per entry, sorted by path: "file\t<sha-256 hex>\t<path>" or "link\t<target>\t<path>", paths
// relative to the bundle folder.
//
// Thread rules: VerifyCodeSignature and the signing calls may run on any thread. The service and the trust anchors
// are replaced (tests) before other threads use them; a replacement service is not owned.
#pragma once

#include <string>
#include <vector>

namespace platform {

inline constexpr char kDetachedSignatureSuffix[] = ".p7s";
inline constexpr char kBundleSignatureFolder[] = "Contents/_CodeSignature";
inline constexpr char kBundleManifestName[] = "CodeResources";

enum class CodeSignatureStatus {
  kValid,
  kNotFound,       // nothing at the path
  kUnsigned,       // no signature found for it
  kBadSignature,   // malformed signature, or it does not match the signed content
  kTampered,       // a manifest entry does not match the bundle's files
  kUntrusted,      // the signer's chain does not reach the trust anchor
};

struct CodeSignatureResult {
  CodeSignatureStatus status = CodeSignatureStatus::kUnsigned;
  std::vector<std::string> authorities;  // signer first, then issuers to the root; only when kValid
  std::string detail;                    // why it failed, for logs
};

class CodeSignatureService {
 public:
  virtual ~CodeSignatureService() = default;
  virtual CodeSignatureResult Verify(const std::string& path) = 0;
};

// Verifies the file or bundle at path with the current service.
CodeSignatureResult VerifyCodeSignature(const std::string& path);

// Verifies a detached signature (DER, the bytes of a ".p7s") over content already in memory, up to the trust
// anchors: for bytes that were copied where nobody can change them, so that what is checked is what is used.
CodeSignatureResult VerifyDetachedSignature(const std::string& content, const std::string& signatureDer);

// The service behind VerifyCodeSignature; nullptr restores the Linux one.
void SetCodeSignatureServiceForTesting(CodeSignatureService* service);

// Tests only: the PEM certificates the Linux verifier trusts as roots; "" restores the installer's anchor.
void SetCodeSigningTrustAnchorsForTesting(const std::string& pem);

// Who signs: the private key and certificate of the signer, plus intermediate certificates, all PEM.
struct SigningIdentity {
  std::string privateKeyPem;
  std::string certificatePem;
  std::string chainPem;  // may be empty
};

// Writes "<path>.p7s" for a single file. False (with error) on failure.
bool SignFile(const std::string& path, const SigningIdentity& identity, std::string& error);
// Writes the manifest and its signature into bundlePath's Contents/_CodeSignature, replacing earlier ones; a
// bundle that the same signer signed as its files are now is left untouched.
bool SignBundle(const std::string& bundlePath, const SigningIdentity& identity, std::string& error);

}  // namespace platform
