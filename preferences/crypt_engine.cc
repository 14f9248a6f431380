/*
 * Encrypts and decrypts texts with AES in CBC mode, hashes texts, and derives the keys for this
 * from key material and the user's name. A cipher context takes one operation at a time: reset,
 * input, key, IV, then the run; the first error sticks and makes the later steps return false.
 * CryptEngine drives such a context and turns its errors into log lines and CE_ codes, and
 * initialize must succeed before encrypt or decrypt. The contexts are members used without a lock,
 * so one engine serves one thread at a time; just the list of disk serials is shared and locked.
 */
#include "preferences/crypt_engine.h"

// Must stand before the Crypto++ headers: md5.h offers MD5 under CryptoPP::Weak, the name used
// below, only when this is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <mutex>

#include "foundation/logger.h"
#include "foundation/native_utils.h"
#include "foundation/string_utils.h"
#include "preferences/key_material.h"
#include "preferences/machine_signature.h"

namespace {

constexpr char kEngineTag[] = "CryptEngine";
constexpr char kStoreTag[] = "QPM";
// Length in bytes of a derived key, which selects AES-256; it is also half the 64 hex digits of a
// SHA-256 digest.
constexpr size_t kKeyLength = 32;

constexpr char kNoPlainText[] = "No valid Plain String Length";
constexpr char kNoKeyLength[] = "No valid Key Length";
constexpr char kNoCipherText[] = "No valid Encrypted String Length";
constexpr char kNothingSet[] = "You need to set key and/or plain text";
constexpr char kHexConversionFailed[] = "failed in char to hex conversion";
constexpr char kNoIv[] = "No valid initialisation vector";
constexpr char kNotText[] = "Decrypted data is not a text";
constexpr char kNoHashInput[] = "No plain text specified";
constexpr char kBadHash[] = "Bad Hash encrypt";

// An empty list means that no serials have been read yet; once filled, it is kept for the whole
// process.
std::mutex g_serialMutex;
std::vector<std::string> g_hddSerialNumList;  // guarded by g_serialMutex

bool IsUpperHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string ToUpperHex(const std::string& bytes) {
  // The one extra character is cut off again below, so 16 bytes give exactly 32 digits. They have
  // to be upper-case, because setCipher refuses lower-case ones on the way back.
  std::string text(bytes.size() * 2 + 1, '\0');
  utilCharStr2HexStr(reinterpret_cast<const unsigned char*>(bytes.data()), text.data(),
                     static_cast<int>(bytes.size()));
  text.resize(bytes.size() * 2);
  return text;
}

// The store keeps UTF-8 texts without zero bytes; anything else came out of the wrong key.
bool IsStoredText(const std::string& text) {
  return text.find('\0') == std::string::npos && StringUtils::IsValidUTF8(text);
}

// `format` must hold exactly one %s, which `detail` fills.
void Warn(const char* tag, const char* format, const std::string& detail) {
  Logger::getInstance()->logWarn(tag, format, detail.c_str());
}

}  // namespace

// ---- cipher context ----

void CE_CipherData::reset() {
  error = false;
  errorMessage.clear();
  key.clear();
  plain.clear();
  cipher.clear();
  iv.clear();
  encrypted = decrypted = ivGiven = false;
  // The defaults suit encryption, with hex digits as output. decrypt changes both flags after its
  // reset, since a reset would undo them.
  outputRaw = 0;
  inputRaw = 1;
}

void CE_CipherData::fail(const std::string& message) {
  // The first message is kept, so the log names the cause and not a later consequence.
  if (error) return;
  error = true;
  errorMessage = message;
}

bool CE_CipherData::setPlain(const std::string& text) {
  if (error) return false;
  // Going through c_str() cuts the text at its first zero byte: "ab", a zero and "cd" keep just
  // "ab", and a text that starts with a zero counts as empty.
  plain = std::string(text.c_str());
  if (plain.empty()) fail(kNoPlainText);
  return !error;
}

bool CE_CipherData::setCipher(const std::string& text) {
  if (error) return false;
  if (text.empty()) {
    fail(kNoCipherText);
    return false;
  }
  // Raw input is taken without a check of its form. Hex input must decode to whole 16-byte blocks:
  // 32 digits make one block, while 48 digits make 24 bytes and are refused.
  if (inputRaw != 0) {
    cipher = text;
    return true;
  }
  // Whole blocks of upper-case hexadecimal digits, nothing else.
  if (text.size() % 2 != 0 || !IsUpperHex(text) || (text.size() / 2) % CryptoPP::AES::BLOCKSIZE != 0) {
    fail(kHexConversionFailed);
    return false;
  }
  cipher.assign(text.size() / 2, '\0');
  utilHexStr2CharStr(text.c_str(), reinterpret_cast<unsigned char*>(cipher.data()), static_cast<int>(cipher.size()));
  return true;
}

bool CE_CipherData::setKey(const std::string& keyBytes) {
  if (error) return false;
  // This is a coarse test. AES takes 16, 24 or 32 bytes, so an 8-byte key passes here and fails in
  // the run, where Crypto++ throws and the handler records the error.
  if (keyBytes.empty() || keyBytes.size() % 8 != 0) {
    fail(kNoKeyLength);
    return false;
  }
  key = keyBytes;
  return true;
}

bool CE_CipherData::setIv(const std::string& ivBytes) {
  if (error) return false;
  // CBC needs an IV of exactly one block. Callers without key material pass an empty one, which
  // ends here.
  if (ivBytes.size() != CryptoPP::AES::BLOCKSIZE) {
    fail(kNoIv);
    return false;
  }
  iv = ivBytes;
  ivGiven = true;
  return true;
}

bool CE_CipherData::runEncryption() {
  if (error) return false;
  if (key.empty() || plain.empty() || !ivGiven) {
    fail(kNothingSet);
    return false;
  }
  try {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption;
    encryption.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                            reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
    std::string raw;
    // The source pumps all its input in the constructor, and it owns and deletes the filter and
    // sink made with new. The default padding adds 1 to 16 bytes: 15 bytes of text give one block,
    // 16 bytes give two, or 64 hex digits.
    CryptoPP::StringSource(plain, true,
                           new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(raw)));
    cipher = outputRaw == 0 ? ToUpperHex(raw) : raw;
  } catch (const std::exception& e) {
    fail(e.what());
    return false;
  }
  encrypted = true;
  return true;
}

bool CE_CipherData::runDecryption() {
  if (error) return false;
  if (key.empty() || cipher.empty() || !ivGiven) {
    fail(kNothingSet);
    return false;
  }
  try {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
    decryption.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                            reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
    std::string raw;
    // The filter throws when the padding is wrong, as it mostly is after a wrong key. `raw` is
    // local, so `plain` is not touched then.
    CryptoPP::StringSource(cipher, true,
                           new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(raw)));
    plain = raw;
  } catch (const std::exception& e) {
    fail(e.what());
    return false;
  }
  decrypted = true;
  return true;
}

// ---- hash context ----

struct CE_HashData {
  bool error = false;
  std::string errorMessage;
  std::string input, hash;
  bool finalised = false;
  int outputRaw = 0;
  int inputRaw = 1;
  std::unique_ptr<CryptoPP::HashTransformation> hasher;

  // Takes ownership of `h`, which must not be null because reset() uses it.
  explicit CE_HashData(CryptoPP::HashTransformation* h) : hasher(h) {}
  void reset() {
    error = false;
    errorMessage.clear();
    input.clear();
    hash.clear();
    finalised = false;
    // Drops input left from an update that was never finalised, so it cannot leak into the next
    // digest.
    hasher->Restart();
  }
  void fail(const std::string& message) {
    if (error) return;
    error = true;
    errorMessage = message;
  }
};

// ---- engine ----

CryptEngine::CryptEngine(CE_EncryptionType type, const std::string& key)
    : type(type),
      key(key),
      sha256(std::make_unique<CE_HashData>(new CryptoPP::SHA256)),
      md5(std::make_unique<CE_HashData>(new CryptoPP::Weak::MD5)) {}

CryptEngine::~CryptEngine() = default;

// Material set here takes precedence over the stored one from the next call on. A key already
// derived is not derived again, though the IV does change.
void CryptEngine::setKeyMaterial(const qpm::KeyMaterial& material) { material_ = material; }

std::optional<qpm::KeyMaterial> CryptEngine::keyMaterial() const {
  return material_ ? material_ : qpm::ReadKeyMaterial();
}

bool CryptEngine::initialize(CE_EncryptionType newType, const std::string& newKey) {
  // checkReady accepts AES_CBC alone, so the default has to be mapped to it here.
  type = newType == CE_ENCRYPTION_DEFAULT ? CE_ENCRYPTION_AES_CBC : newType;
  // An empty `newKey` keeps a key given earlier; one is derived only when there is none at all.
  if (!newKey.empty()) key = newKey;
  if (key.empty() && !generateKey(key)) {
    Logger::getInstance()->logWarn(kEngineTag, "Failed in key generation");
    return false;
  }
  initialized = true;
  return true;
}

int CryptEngine::checkReady(const std::string& input, const char* verb, const char* noun) const {
  if (input.empty()) {
    Logger::getInstance()->logWarn(kEngineTag, "invalid arguments to cryptEngine %s", verb);
    return CE_NO_INPUT;
  }
  if (!initialized) {
    Logger::getInstance()->logWarn(kEngineTag, "CryptEngine is not initialized...");
    return CE_NOT_READY;
  }
  if (key.empty()) {
    Logger::getInstance()->logWarn(kEngineTag, "key should be set before proceeding for %s...", noun);
    return CE_NO_KEY;
  }
  // The type is tested last, so an unsupported type is reported only for non-empty input on an
  // initialised engine with a key.
  return type == CE_ENCRYPTION_AES_CBC ? CE_OK : CE_UNSUPPORTED_TYPE;
}

int CryptEngine::encrypt(const std::string& plain, std::string& out) {
  if (int ready = checkReady(plain, "encrypt", "encryption"); ready != CE_OK) {
    // The input comes back unchanged, so the return code alone tells the caller that nothing was
    // encrypted.
    if (ready == CE_UNSUPPORTED_TYPE) out = plain;
    return ready;
  }
  const std::optional<qpm::KeyMaterial> material = keyMaterial();
  cipher.reset();
  if (!cipher.setPlain(plain)) {
    Warn(kEngineTag, "While encrypting ...failed to set plain string  error: %s", cipher.errorMessage);
    return CE_NOT_READY;
  }
  // Without key material the IV is empty, setIv fails, and the caller gets CE_NOT_READY.
  if (!cipher.setKey(key) || !cipher.setIv(material ? material->iv : "")) {
    Warn(kEngineTag, "While encrypting ...failed to set key  error: %s", cipher.errorMessage);
    return CE_NOT_READY;
  }
  if (!cipher.runEncryption()) {
    Warn(kEngineTag, "Failed to encrypt data  error: %s", cipher.errorMessage);
    return CE_ENCRYPT_FAILED;
  }
  out = cipher.cipher;
  return CE_OK;
}

int CryptEngine::decrypt(const std::string& cipherHex, std::string& out) {
  if (int ready = checkReady(cipherHex, "decrypt", "decryption"); ready != CE_OK) {
    if (ready == CE_UNSUPPORTED_TYPE) out = cipherHex;
    return ready;
  }
  const std::optional<qpm::KeyMaterial> material = keyMaterial();
  cipher.reset();
  cipher.outputRaw = 1;
  cipher.inputRaw = 0;
  if (!cipher.setCipher(cipherHex)) {
    Warn(kEngineTag, "While decrypting ...failed to set encrypt key  error: %s", cipher.errorMessage);
    return CE_NOT_READY;
  }
  if (!cipher.setKey(key) || !cipher.setIv(material ? material->iv : "")) {
    Warn(kEngineTag, "While decrypting ...failed to set key  error: %s", cipher.errorMessage);
    return CE_NOT_READY;
  }
  // Wrong keys can yield valid padding by chance, so the result must also be a text. The comma
  // expression records the message for the log and then yields true to enter the branch.
  if (!cipher.runDecryption() || (!IsStoredText(cipher.plain) && (cipher.fail(kNotText), true))) {
    Warn(kEngineTag, "Failed in error: %s", cipher.errorMessage);
    return CE_DECRYPT_FAILED;
  }
  out = cipher.plain;
  return CE_OK;
}

int CryptEngine::getHashStringForType(CE_HashType hashType, const std::string& in, std::string& out) {
  if (in.empty()) Logger::getInstance()->logWarn(kEngineTag, "Invalid arguments to getHashStringForType");
  CE_HashData* context = hashType == CE_HASH_SHA256 ? sha256.get() : hashType == CE_HASH_MD5 ? md5.get() : nullptr;
  if (context == nullptr) {
    Logger::getInstance()->logWarn(kEngineTag, " Unsupported Hash type to getHashStringForType");
    return 0;
  }
  context->reset();
  if (in.empty()) {
    context->fail(kNoHashInput);
    Warn(kEngineTag, "While hashing ...failed to set plain string  error: %s", context->errorMessage);
    return 1;
  }
  context->input = in;
  try {
    context->hasher->Update(reinterpret_cast<const CryptoPP::byte*>(in.data()), in.size());
  } catch (const std::exception& e) {
    context->fail(e.what());
    Warn(kEngineTag, "While hashing ...failed to update string  error: %s", context->errorMessage);
    return 1;
  }
  try {
    // SHA-256 gives 32 bytes and so 64 digits, MD5 gives 16 bytes and 32 digits.
    std::string digest(context->hasher->DigestSize(), '\0');
    context->hasher->Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
    context->hash = ToUpperHex(digest);
    context->finalised = true;
  } catch (const std::exception& e) {
    context->fail(e.what());
    // Here, unlike after the earlier failures, `out` is overwritten, with a message and not a
    // digest; code 4 marks this.
    out = kBadHash;
    Warn(kEngineTag, "Failed to hash data  error: %s", context->errorMessage);
    return 4;
  }
  out = context->hash;
  return 0;
}

bool CryptEngine::jumbleStr(std::string& s) {
  // Swaps neighbours in pairs: "abcde" becomes "badce", the odd last character staying in place.
  // Doing it twice restores the text. Writing i + 1 < size, not i < size - 1, keeps an empty
  // string from wrapping around.
  for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
  return true;
}

bool CryptEngine::mergeArrays(std::string& a, std::string& b, std::string& out) {
  // Interleaves the halves: "abcd" and "xyz" give "ab", "x", "cd", "yz", so "abxcdyz"; an odd
  // length has its shorter half first. It appends, so `out` should start empty.
  const size_t halfA = a.size() / 2, halfB = b.size() / 2;
  out.append(a, 0, halfA);
  out.append(b, 0, halfB);
  out.append(a, halfA, std::string::npos);
  out.append(b, halfB, std::string::npos);
  return true;
}

// Merges the material with the user name, jumbles, encrypts, hashes and folds the result to 32
// bytes. Material "1234" and user "bob" merge to "12b34ob" and jumble to "213bo4b". Each step and
// its order shape the key: after a change, data encrypted under the earlier key can no longer be
// decrypted.
bool CryptEngine::generateKeyInternal(std::string material, std::string& out) {
  std::string userName;
  if (!utilGetUserName(userName)) {
    Logger::getInstance()->logWarn(kStoreTag, " Failed in getting user name while generating key");
    return false;
  }
  const std::optional<qpm::KeyMaterial> fixed = keyMaterial();
  if (!fixed) return false;
  std::string merged;
  mergeArrays(material, userName, merged);
  jumbleStr(merged);

  std::string derivationKey = fixed->derivationText;
  jumbleStr(derivationKey);
  // A separate context, so that deriving a key leaves the engine's own `cipher` alone.
  CE_CipherData context;
  if (!context.setPlain(merged)) {
    Warn(kEngineTag, "While encrypting ...failed to set plain string  error: %s", context.errorMessage);
    return false;
  }
  if (!context.setKey(derivationKey) || !context.setIv(fixed->iv)) {
    Warn(kEngineTag, "While encrypting ...failed to set key  error: %s", context.errorMessage);
    return false;
  }
  if (!context.runEncryption()) {
    Warn(kEngineTag, "Failed to encrypt data  error: %s", context.errorMessage);
    return false;
  }
  std::string hash;
  // The length test keeps the fold below within the 64 digits.
  if (getHashStringForType(CE_HASH_SHA256, context.cipher, hash) != 0 || hash.size() != 2 * kKeyLength) return false;
  std::string folded(kKeyLength, '\0');
  // XORs the character codes of the two halves, not the digits' values: 'A' (0x41) with '3' (0x33)
  // gives 0x72. Equal digits give a zero byte, so the key is binary and must be handled by its
  // size, never as a C string.
  for (size_t i = 0; i < kKeyLength; ++i) folded[i] = static_cast<char>(hash[i] ^ hash[i + kKeyLength]);
  jumbleStr(folded);
  out = folded;
  return true;
}

bool CryptEngine::GenerateHDSerialList() {
  // Held while the disks are read, so that two threads cannot fill the list at once.
  std::lock_guard<std::mutex> lock(g_serialMutex);
  if (!g_hddSerialNumList.empty()) return true;
  if (!utilGetHardDiskSerialNumber(g_hddSerialNumList, false) || g_hddSerialNumList.empty()) {
    // Drops whatever a failed read left behind, so the next call tries again.
    g_hddSerialNumList.clear();
    Logger::getInstance()->logWarn(kStoreTag, "Failed in key1 generation");
    return false;
  }
  return true;
}

void CryptEngine::ResetSerialListForTesting() {
  std::lock_guard<std::mutex> lock(g_serialMutex);
  g_hddSerialNumList.clear();
}

bool CryptEngine::generateKey1(std::string& out, bool raw) {
  std::string serial;
  // Called before the lock below is taken, because it locks the same mutex, which is not
  // recursive. Its result can be ignored: a failure leaves `serial` empty, and that is tested.
  GenerateHDSerialList();
  {
    std::lock_guard<std::mutex> lock(g_serialMutex);
    // The last serial is the one used, so the order of the list decides the key.
    if (!g_hddSerialNumList.empty()) serial = g_hddSerialNumList.back();
  }
  if (serial.empty()) {
    Logger::getInstance()->logWarn(kStoreTag, "Failed in key1 generation");
    return false;
  }
  if (raw) {
    out = serial;
    return true;
  }
  return generateKeyInternal(serial, out);
}

bool CryptEngine::generateKey2(std::string& out, bool raw) {
  // Room for 32 characters and a closing zero.
  char signature[33];
  if (!qpm::GenerateMachineSignature(signature) || signature[0] == '\0') {
    Logger::getInstance()->logWarn(kStoreTag, "Failed in getting GenerateMachineSignature");
    return false;
  }
  std::string material;
  if (!utilGetNativeStringFromArray(signature, material)) {
    Logger::getInstance()->logWarn(kStoreTag, "Unable to convert request code string to NativeString!");
    return false;
  }
  // `raw` hands out the material itself, before user name, cipher and hash come in.
  if (raw) {
    out = material;
    return true;
  }
  return generateKeyInternal(material, out);
}

bool CryptEngine::generateKey(std::string& out) {
  const std::optional<qpm::KeyMaterial> fixed = keyMaterial();
  if (!fixed) return false;
  // The key that initialize falls back to starts from defaultNumber, not from a disk serial or the
  // machine signature as in generateKey1 and generateKey2; the user name still goes in.
  return generateKeyInternal(fixed->defaultNumber, out);
}
