// CryptEngine: the preferences store's value cipher (AES in CBC mode with PKCS #7 padding, upper-case hexadecimal
// cipher text, one fixed initialisation vector), its SHA-256 and MD5 digests, and the derivation of the store's
// keys from the machine id, the machine signature or a fixed number, each mixed with the name of the store's user.
// Keys are 32-byte strings that may hold zero bytes; they are handled by length and never logged.
//
// Decryption fails (5) on padding that does not check out, and also on a plain text that is not UTF-8 or holds a
// zero byte: the store keeps UTF-8 texts, so such a result means the wrong key.
//
// Thread rules: an engine belongs to one thread (one per operation). The serial-number list is shared and guarded.
// Nothing is thrown: Crypto++ exceptions become error texts and result codes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preferences/key_material.h"

enum CE_EncryptionType { CE_ENCRYPTION_DEFAULT = 0, CE_ENCRYPTION_AES_CBC = 1 };
enum CE_HashType { CE_HASH_SHA256 = 1, CE_HASH_MD5 = 3 };

// Results of encrypt and decrypt.
enum CE_Result {
  CE_OK = 0,
  CE_NOT_READY = 1,  // not initialised, or the cipher context refused its input or key
  CE_NO_KEY = 2,
  CE_NO_INPUT = 3,
  CE_ENCRYPT_FAILED = 4,
  CE_DECRYPT_FAILED = 5,
  CE_UNSUPPORTED_TYPE = 6,
};

struct CE_CipherData {
  bool error = false;
  std::string errorMessage;
  std::string key, plain, cipher, iv;
  bool encrypted = false, decrypted = false, ivGiven = false;
  int outputRaw = 0;  // 0: the result becomes upper-case hexadecimal text
  int inputRaw = 1;   // 0: the input is upper-case hexadecimal text, decoded first

  // AES-CBC objects are made per run, keyed from `key` and `iv`.
  void reset();
  void fail(const std::string& message);
  bool setPlain(const std::string& text);   // a zero-terminated copy: ends at the first zero byte
  bool setCipher(const std::string& text);  // hexadecimal when inputRaw is 0
  bool setKey(const std::string& keyBytes);
  bool setIv(const std::string& ivBytes);
  bool runEncryption();
  bool runDecryption();
};

struct CE_HashData;

class CryptEngine {
 public:
  CryptEngine(CE_EncryptionType type, const std::string& key);
  ~CryptEngine();
  CryptEngine(const CryptEngine&) = delete;
  CryptEngine& operator=(const CryptEngine&) = delete;

  bool initialize(CE_EncryptionType type, const std::string& key);
  // The fixed key material to use (the store reads it once per process); an engine not given it reads the
  // resource whenever it needs it.
  void setKeyMaterial(const qpm::KeyMaterial& material);
  int encrypt(const std::string& plain, std::string& out);
  int decrypt(const std::string& cipherHex, std::string& out);
  int getHashStringForType(CE_HashType type, const std::string& in, std::string& out);

  bool generateKey(std::string& out);
  bool generateKey1(std::string& out, bool raw);
  bool generateKey2(std::string& out, bool raw);
  bool generateKeyInternal(std::string material, std::string& out);

  static bool GenerateHDSerialList();
  static bool jumbleStr(std::string& s);
  static bool mergeArrays(std::string& a, std::string& b, std::string& out);

  // Tests only: empties the serial-number list so that the next use reads it again.
  static void ResetSerialListForTesting();

 private:
  // The checks before a run: CE_OK, or the result to return (CE_UNSUPPORTED_TYPE: the input passes unchanged).
  int checkReady(const std::string& input, const char* verb, const char* noun) const;
  std::optional<qpm::KeyMaterial> keyMaterial() const;

  CE_EncryptionType type;
  std::string key;
  CE_CipherData cipher;
  std::unique_ptr<CE_HashData> sha256;
  std::unique_ptr<CE_HashData> md5;
  bool initialized = false;
  std::optional<qpm::KeyMaterial> material_;
};
