// A certificate authority made at run time for TLS tests: a P-256 CA certificate and leaf certificates it issues
// (or self-signed ones), all as PEM text, so no test depends on key material checked into the tree.
//
// Thread rules: an object is used by one thread at a time. Ownership: the CA owns its key; issued leaves are
// plain strings owned by the caller.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct TestCertificate {
  std::string certificatePem;  // the certificate, then any chain certificates the server should present
  std::string keyPem;          // PKCS#8 private key
};

class TestCertificateAuthority {
 public:
  // A new CA named `commonName`; nullptr when OpenSSL fails.
  static std::unique_ptr<TestCertificateAuthority> Create(const std::string& commonName);
  ~TestCertificateAuthority();

  const std::string& certificatePem() const { return certificatePem_; }
  // Writes the CA certificate to `path`; false on failure.
  bool WriteCertificate(const std::string& path) const;

  // A leaf for the given names ("127.0.0.1" and other IP texts become IP entries, the rest DNS entries), valid
  // from now + notBefore to now + notAfter. With includeCa the CA certificate follows the leaf in the chain.
  TestCertificate Issue(const std::vector<std::string>& names, std::chrono::seconds notBefore = -std::chrono::hours(1),
                        std::chrono::seconds notAfter = std::chrono::hours(24), bool includeCa = false) const;

  // A self-signed leaf for the given names, trusted by nobody.
  static TestCertificate SelfSigned(const std::vector<std::string>& names);

 private:
  TestCertificateAuthority() = default;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string certificatePem_;
};

}  // namespace testsupport
