// Digests and trust checks: MD5, SHA-1 and SHA-256 digests, the sampled digest of large files, the RSA signature
// check with message recovery (PSS-R, SHA-1, MGF1) of signed files and buffers, and the code-signing authority
// chain of executables and libraries before the system loads or runs them.
//
// Thread rules: every operation is re-entrant and holds no shared state, except the signed configuration's
// verification key, which a test replaces before other threads read it.
// Ownership: digest and sample buffers are new[] arrays owned by the caller (release with delete[]).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QUILUtils {

class CryptUtils {
 public:
  // What CheckSignature verifies.
  enum CryptType : int32_t {
    kCryptTypeFile = 0,          // the sampled MD5 digest of the file at path
    kCryptTypeBufferMD5 = 1,     // MD5 of the first length bytes of data
    kCryptTypeBufferSHA256 = 3,  // SHA-256 of the first length bytes of data
  };

  struct CryptData {
    int32_t type = kCryptTypeFile;
    std::string path;
    std::string data;
    // Buffers: bytes of data to hash. File: the size the signature file states; the real size must equal it.
    uint64_t length = 0;
    const unsigned char* modulus = nullptr;  // RSA public modulus, unsigned big-endian
    size_t modulusLength = 0;
    const unsigned char* exponent = nullptr;  // RSA public exponent, unsigned big-endian
    size_t exponentLength = 0;
    std::string signature;  // Base64
  };

  // An RSA public key as unsigned big-endian bytes; the pointers stay valid until the key is replaced.
  struct PublicKey {
    const unsigned char* modulus = nullptr;
    size_t modulusLength = 0;
    const unsigned char* exponent = nullptr;
    size_t exponentLength = 0;
  };

  // CheckSignature results.
  enum SignatureStatus : int {
    kSignatureValid = 0,
    kSignatureCryptoError = 1,     // malformed key or signature
    kSignatureBadInput = 2,        // key missing, length 0, empty signature, or an unknown type
    kSignatureNotValid = 3,        // no message could be recovered with this key
    kSignatureFileUnreadable = 4,  // missing, empty or unreadable file
    kSignatureSizeMismatch = 5,    // the file's size differs from the stated length
    kSignatureDigestMismatch = 6,  // a message was recovered but it is not the digest
  };

  // MD5 of length bytes: out is a new 17-byte zero-filled array holding the 16-byte digest. Returns 0.
  static int getHash(const void* data, uint64_t length, unsigned char*& out, uint32_t& outLength);
  // SHA-256 of length bytes: out is a new 33-byte zero-filled array holding the 32-byte digest. Returns 0.
  static int getSHAHash(const void* data, uint64_t length, unsigned char*& out, uint32_t& outLength);
  // Upper-case hexadecimal SHA-1 (40 characters) of the text's UTF-8 bytes.
  static std::string getSHA1Hash(std::string text);

  // The sampled content of a file: whole below 1 MiB, else 4096-byte samples at a stride that grows with the
  // size. Returns 0, or 4 when the file is missing, empty, cannot be opened or fails to read (buffer then null).
  static int getFilebuffer(const std::string& path, uint64_t& fileSize, unsigned char*& buffer,
                           uint64_t& bufferSize);

  // One of SignatureStatus.
  static int CheckSignature(CryptData& data);

  // Appends the authority chain of a validly signed file or bundle ("{|}"-joined subject names, signer first);
  // leaves out unchanged when nothing exists there or the signature does not verify up to the trust anchor.
  static void GetCANameChain(const std::string& path, std::string& out);
  // Empties out and fills it with GetCANameChain: 0 when a chain was found, 1 otherwise.
  static int GetFileDSCANameChain(const std::string& path, std::string& out);
  // True when the chain's signer is exactly the maker (case, commas and periods ignored). The chain must come
  // from GetFileDSCANameChain, which only yields chains that verified up to the installer's trust anchor.
  static bool VerifyMorvaChainCertificate(const std::string& chain);

  // The signed configuration's verification key (built in; a test may have replaced it).
  static PublicKey SignedConfigVerificationKey();
  // Tests only: installs another public key; two empty vectors restore the built-in one.
  static void SetSignedConfigVerificationKeyForTesting(std::vector<unsigned char> modulus,
                                                       std::vector<unsigned char> exponent);

  // Signing side, for the project's signing tool and test fixtures. The private key is PEM (PKCS#8 or PKCS#1).
  // Signs message with RSA PSS-R (SHA-1, MGF1) so that CheckSignature recovers it; false on a bad key or a
  // message too long for the key.
  static bool SignMessageWithRecovery(const std::string& message, const std::string& privateKeyPem,
                                      std::string& signatureBase64);
  // Signs the sampled MD5 digest of the file at path; fileSize is what the signature file states.
  static bool SignFileDigest(const std::string& path, const std::string& privateKeyPem, uint64_t& fileSize,
                             std::string& signatureBase64);
  // The public half of a PEM private key, as unsigned big-endian bytes.
  static bool PublicKeyOf(const std::string& privateKeyPem, std::vector<unsigned char>& modulus,
                          std::vector<unsigned char>& exponent);
};

}  // namespace QUILUtils
