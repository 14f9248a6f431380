/*
 * Makes certificates and P-256 keys with OpenSSL for tests and hands them out as PEM text. Create
 * builds an authority that signs itself and keeps its key and certificate until the destructor;
 * Issue signs server certificates with them, and SelfSigned needs no authority. All three go
 * through MakeCertificate, which returns a certificate the caller must free, or null. Failure
 * shows as a null authority or a TestCertificate left as constructed.
 */
#include "testsupport/test_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace testsupport {
namespace {

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, which has no terminating NUL, so the text is
  // copied by length before the BIO is freed.
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both certificates because "hash" is computed from the subject's public key
  // and "keyid" is taken from the issuer. The subject's key must therefore be set before those
  // extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

std::string AltNames(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    unsigned char buffer[16];
    bool ip = inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
    if (!list.empty()) list += ",";
    list += (ip ? "IP:" : "DNS:") + name;
  }
  return list;
}

// A certificate for `subjectKey`, signed by `issuerKey` as `issuer` (itself when null).
X509* MakeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
                      const std::vector<std::string>& names, std::chrono::seconds notBefore,
                      std::chrono::seconds notAfter) {
  X509* cert = X509_new();
  // Versions count from 0, so 2 stands for X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial number fits in 16 bytes of DER; otherwise a leading zero
  // byte would be needed to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Both times are seconds relative to now, and a negative value lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(notAfter.count()));
  X509_set_pubkey(cert, subjectKey);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // The name is copied, so for a self-signed certificate the common name must already have been
  // added above.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  bool ok = true;
  if (isCa) {
    ok = AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert, signer, NID_ext_key_usage, "serverAuth") &&
         (names.empty() || AddExtension(cert, signer, NID_subject_alt_name, AltNames(names)));
  }
  // An authority gets this identifier too, and the "keyid" of the certificates it issues refers to
  // it.
  ok = ok && AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer) ok = ok && AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
  // Signing comes last because the signature covers all fields and extensions set before.
  // X509_sign returns the signature's size, or 0 on failure.
  if (!ok || X509_sign(cert, issuerKey, EVP_sha256()) == 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

std::unique_ptr<TestCertificateAuthority> TestCertificateAuthority::Create(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return nullptr;
  X509* cert =
      MakeCertificate(commonName, key, nullptr, key, true, {}, -std::chrono::hours(1), std::chrono::hours(24 * 30));
  if (cert == nullptr) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  std::unique_ptr<TestCertificateAuthority> ca(new TestCertificateAuthority());
  ca->key_ = key;
  ca->cert_ = cert;
  ca->certificatePem_ = ToPem(cert);
  return ca;
}

TestCertificateAuthority::~TestCertificateAuthority() {
  // The certificate holds its own reference to the public key, so it and the key are freed
  // separately.
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

bool TestCertificateAuthority::WriteCertificate(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << certificatePem_;
  // Flushing first brings out write errors that buffering would hide; a file that could not be
  // opened gives false as well.
  return static_cast<bool>(out.flush());
}

// Each call makes a new key, and the first name doubles as the common name. Times of -2 hours and
// -1 hour give a certificate that has already expired.
TestCertificate TestCertificateAuthority::Issue(const std::vector<std::string>& names, std::chrono::seconds notBefore,
                                                std::chrono::seconds notAfter, bool includeCa) const {
  TestCertificate result;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return result;
  X509* cert = MakeCertificate(names.empty() ? "leaf" : names[0], key, static_cast<X509*>(cert_),
                               static_cast<EVP_PKEY*>(key_), false, names, notBefore, notAfter);
  if (cert != nullptr) {
    // The server's own certificate goes first and its issuer after it, the order in which TLS
    // sends a chain.
    result.certificatePem = ToPem(cert) + (includeCa ? certificatePem_ : std::string());
    result.keyPem = ToPem(key);
    X509_free(cert);
  }
  EVP_PKEY_free(key);
  return result;
}

// Signed with its own key but marked as no authority, so a client that trusts only a test
// authority finds no chain to it. It is valid for 24 hours from now.
TestCertificate TestCertificateAuthority::SelfSigned(const std::vector<std::string>& names) {
  TestCertificate result;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return result;
  X509* cert = MakeCertificate(names.empty() ? "self" : names[0], key, nullptr, key, false, names,
                               -std::chrono::hours(1), std::chrono::hours(24));
  if (cert != nullptr) {
    result.certificatePem = ToPem(cert);
    result.keyPem = ToPem(key);
    X509_free(cert);
  }
  EVP_PKEY_free(key);
  return result;
}

}  // namespace testsupport
