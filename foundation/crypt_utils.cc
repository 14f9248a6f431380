#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1  // MD5 lives in CryptoPP::Weak

#include "foundation/crypt_utils.h"

#include <cryptopp/base64.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/integer.h>
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/log_route.h"
#include "foundation/shared_constants.h"
#include "platform/code_signature.h"
#include "platform/file_status.h"

namespace QUILUtils {
namespace {

constexpr char kClassName[] = "CryptUtils";

// The maker's organisation as a signer names it, after case, commas and periods are dropped.
constexpr const char* kMakerSignerNames[] = {"morva systems incorporated", "morva systems inc", "morva inc"};

// Sampling of getFilebuffer: files below `below` bytes take samples of `sample` bytes every `stride` bytes.
// Part of the signed format: changing a value changes every file digest.
struct SamplingRow {
  uint64_t below;
  uint64_t sample;
  uint64_t stride;
};
constexpr uint64_t kWholeFileLimit = 1048576;
constexpr SamplingRow kSampling[] = {
    {10485760, 4096, 102400},
    {104857600, 4096, 1024000},
    {UINT64_MAX, 4096, 10240000},
};

// The signed configuration's verification key (RSA 3072, exponent 17). The private half is the maker's and is
// held outside the repository.
constexpr unsigned char kSignedConfigModulus[384] = {
    0xa4, 0x9e, 0x32, 0x99, 0xf6, 0x1f, 0xd9, 0xe9, 0xcb, 0x33, 0xcb, 0x7a, 0xf9, 0x11, 0xd1, 0x9d,
    0x0b, 0xe9, 0x98, 0x2b, 0x5f, 0x7e, 0xdc, 0x6a, 0x56, 0xbf, 0x43, 0x5e, 0x49, 0xcf, 0xca, 0xdc,
    0x9e, 0x89, 0x15, 0x49, 0xa8, 0x5a, 0x05, 0x38, 0xe8, 0x11, 0xe8, 0x94, 0x13, 0x01, 0x15, 0x6c,
    0x40, 0x20, 0xb2, 0x90, 0xc4, 0x4c, 0xbf, 0x5d, 0xe1, 0x05, 0xb5, 0x95, 0xf4, 0x71, 0x32, 0x4b,
    0x21, 0x6f, 0x58, 0x5c, 0xf5, 0x8f, 0xb6, 0x83, 0x58, 0x67, 0x4f, 0xe0, 0xcc, 0x53, 0xfb, 0x77,
    0x0c, 0x20, 0x06, 0xd2, 0xb2, 0xc3, 0xcb, 0x94, 0x53, 0xe2, 0xdd, 0x2a, 0xd6, 0xa9, 0x0b, 0x45,
    0x0c, 0x43, 0xc7, 0xeb, 0x5f, 0x1c, 0xb1, 0x9e, 0x50, 0xca, 0x35, 0xd2, 0x09, 0xbb, 0x5a, 0x0a,
    0x4e, 0x07, 0x2e, 0x13, 0x38, 0xec, 0x66, 0x7c, 0x5f, 0xab, 0x22, 0x25, 0x6a, 0x96, 0x0c, 0xdf,
    0x9e, 0x13, 0xa1, 0xd5, 0x38, 0xc7, 0xca, 0x27, 0x55, 0xd9, 0x6f, 0xe4, 0x8f, 0x85, 0x46, 0xb3,
    0xe5, 0xd5, 0x11, 0xc1, 0xda, 0x40, 0x07, 0xd0, 0xef, 0x92, 0x2d, 0xdb, 0x47, 0x7a, 0x43, 0xea,
    0xff, 0x5a, 0xcc, 0xcd, 0xa7, 0x80, 0xa4, 0xf9, 0x69, 0xb4, 0xd6, 0x5a, 0x56, 0x8c, 0xfb, 0x57,
    0xfc, 0x0c, 0x18, 0x0f, 0x5a, 0xc8, 0x8a, 0xc4, 0xde, 0x17, 0x02, 0xe0, 0x5e, 0x3f, 0x4d, 0x73,
    0x13, 0xb3, 0x97, 0x72, 0x8a, 0xfd, 0x30, 0xed, 0x42, 0xb0, 0xf3, 0xde, 0xf9, 0x03, 0xa7, 0x57,
    0xb9, 0xe6, 0xdd, 0x6e, 0x68, 0x43, 0x4f, 0xbe, 0x28, 0x9c, 0xde, 0x3a, 0x5d, 0xf2, 0x83, 0x26,
    0xf5, 0x3e, 0x05, 0x17, 0x01, 0x5b, 0x42, 0x96, 0xd0, 0x00, 0xaf, 0x03, 0xde, 0x69, 0x29, 0x4a,
    0x55, 0xb0, 0x6a, 0x7d, 0x0c, 0xd9, 0x2d, 0xf0, 0xb1, 0x8f, 0xad, 0x8f, 0x4e, 0x48, 0xfa, 0xbb,
    0x71, 0x6d, 0x16, 0x7b, 0xc3, 0x96, 0x26, 0xcd, 0x13, 0xdf, 0xb2, 0x4d, 0xa7, 0x31, 0xc8, 0x16,
    0xc0, 0x64, 0xcb, 0x27, 0xa3, 0x9f, 0x9e, 0x1e, 0x95, 0x96, 0xb9, 0x81, 0xb7, 0x7f, 0xb2, 0x2f,
    0xd3, 0xce, 0xe8, 0xd9, 0x2e, 0x3b, 0x7e, 0xad, 0x8b, 0x33, 0x7f, 0x8e, 0x66, 0x10, 0xba, 0xe0,
    0x0b, 0x68, 0xca, 0x4b, 0xf2, 0x05, 0x6f, 0x25, 0x2e, 0xde, 0xac, 0xba, 0x01, 0x37, 0xaa, 0x0e,
    0xce, 0x46, 0x57, 0x3f, 0xb9, 0x19, 0x4e, 0xc4, 0xd1, 0xc2, 0xa2, 0x7f, 0x1b, 0x89, 0x9a, 0x4e,
    0xa4, 0x36, 0x4e, 0xc2, 0xea, 0xba, 0x97, 0xe8, 0x5a, 0xec, 0xe4, 0xa8, 0x57, 0xdb, 0x48, 0xcb,
    0x14, 0xac, 0x26, 0x66, 0x1e, 0x18, 0x93, 0xc9, 0x9f, 0xa1, 0x43, 0x6d, 0xf4, 0xde, 0x17, 0x31,
    0x62, 0xae, 0x24, 0x88, 0x09, 0x77, 0x7f, 0xec, 0xc0, 0x66, 0x81, 0x06, 0xfa, 0xfb, 0x80, 0xcb,
};
constexpr unsigned char kSignedConfigExponent[1] = {0x11};

std::mutex g_keyMutex;
std::vector<unsigned char> g_testModulus;   // guarded by g_keyMutex
std::vector<unsigned char> g_testExponent;  // guarded by g_keyMutex

using PSSRVerifier = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier;
using PSSRSigner = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer;

template <typename Hash>
int Digest(const void* data, uint64_t length, unsigned char*& out, uint32_t& outLength) {
  Hash hash;
  out = new unsigned char[Hash::DIGESTSIZE + 1]();
  const auto* bytes = static_cast<const CryptoPP::byte*>(data);
  // Crypto++ takes size_t lengths; feed in chunks so any 64-bit length is hashed whole.
  while (length > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
    hash.Update(bytes, chunk);
    bytes += chunk;
    length -= chunk;
  }
  hash.Final(out);
  outLength = Hash::DIGESTSIZE;
  return 0;
}

std::string Normalised(const std::string& name) {
  std::string result;
  for (char c : name) {
    if (c == ',' || c == '.') continue;
    result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return result;
}

// The DER inside a PEM text (the Base64 between the BEGIN and END lines), and whether it was PKCS#1.
bool PemToDer(const std::string& pem, std::string& der, bool& pkcs1) {
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string::npos) return false;
  size_t bodyStart = pem.find('\n', begin);
  size_t end = pem.find("-----END ", begin);
  if (bodyStart == std::string::npos || end == std::string::npos || end < bodyStart) return false;
  pkcs1 = pem.compare(begin, 31, "-----BEGIN RSA PRIVATE KEY-----") == 0;
  der.clear();
  CryptoPP::StringSource(pem.substr(bodyStart, end - bodyStart), true,
                         new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
  return !der.empty();
}

bool LoadPrivateKey(const std::string& pem, CryptoPP::RSA::PrivateKey& key) {
  try {
    std::string der;
    bool pkcs1 = false;
    if (!PemToDer(pem, der, pkcs1)) return false;
    CryptoPP::StringSource source(der, true);
    if (pkcs1) {
      CryptoPP::ByteQueue queue;
      source.TransferTo(queue);
      key.BERDecodePrivateKey(queue, false, queue.MaxRetrievable());
    } else {
      key.Load(source);
    }
    return true;
  } catch (const CryptoPP::Exception& e) {
    LogMessage(nullptr, quil::QUIL_LOG_WARN, kClassName, "Cannot load the private key: %s", e.what());
    return false;
  }
}

std::vector<unsigned char> IntegerBytes(const CryptoPP::Integer& value) {
  std::vector<unsigned char> bytes(value.MinEncodedSize());
  value.Encode(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

int CryptUtils::getHash(const void* data, uint64_t length, unsigned char*& out, uint32_t& outLength) {
  return Digest<CryptoPP::Weak::MD5>(data, length, out, outLength);
}

int CryptUtils::getSHAHash(const void* data, uint64_t length, unsigned char*& out, uint32_t& outLength) {
  return Digest<CryptoPP::SHA256>(data, length, out, outLength);
}

std::string CryptUtils::getSHA1Hash(std::string text) {
  // Native strings are UTF-8 already.
  std::string hex;
  CryptoPP::SHA1 hash;
  CryptoPP::StringSource(text, true,
                         new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true)));
  return hex;
}

int CryptUtils::getFilebuffer(const std::string& path, uint64_t& fileSize, unsigned char*& buffer,
                              uint64_t& bufferSize) {
  buffer = nullptr;
  bufferSize = 0;
  fileSize = 0;
  const std::optional<struct stat> info = platform::StatusOf(path);
  if (!info || !S_ISREG(info->st_mode) || info->st_size <= 0) return 4;
  const uint64_t size = static_cast<uint64_t>(info->st_size);

  uint64_t sample = size;
  uint64_t stride = size;
  if (size >= kWholeFileLimit) {
    const SamplingRow* row = std::find_if(std::begin(kSampling), std::end(kSampling),
                                          [size](const SamplingRow& r) { return size < r.below; });
    sample = row->sample;
    stride = row->stride;
  }
  const uint64_t samples = size / stride + (size >= kWholeFileLimit ? 1 : 0);
  const uint64_t total = sample * samples;

  // A file that exists but cannot be opened is reported, rather than hashed as zeros.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return 4;
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[total + 1]());
  for (uint64_t i = 0; i < samples; ++i) {
    if (fseeko(file.get(), static_cast<off_t>(i * stride), SEEK_SET) != 0) return 4;
    // A short read at the end of the file leaves the rest of the sample zero.
    std::fread(bytes.get() + i * sample, 1, sample, file.get());
    if (std::ferror(file.get())) return 4;
  }
  fileSize = size;
  bufferSize = total;
  buffer = bytes.release();
  return 0;
}

int CryptUtils::CheckSignature(CryptData& data) {
  if (data.modulus == nullptr || data.exponent == nullptr || data.length == 0 || data.signature.empty()) {
    return kSignatureBadInput;
  }
  if (data.type != kCryptTypeFile && data.type != kCryptTypeBufferMD5 && data.type != kCryptTypeBufferSHA256) {
    return kSignatureBadInput;
  }
  try {
    unsigned char* digest = nullptr;
    uint32_t digestLength = 0;
    if (data.type == kCryptTypeFile) {
      uint64_t fileSize = 0;
      unsigned char* sampled = nullptr;
      uint64_t sampledSize = 0;
      int status = getFilebuffer(data.path, fileSize, sampled, sampledSize);
      if (status != 0) return status;
      if (sampled == nullptr) return kSignatureFileUnreadable;
      getHash(sampled, sampledSize, digest, digestLength);
      delete[] sampled;
      if (fileSize != data.length) {
        delete[] digest;
        return kSignatureSizeMismatch;
      }
    } else {
      if (data.length > data.data.size()) return kSignatureBadInput;  // never read past the buffer
      if (data.type == kCryptTypeBufferSHA256) {
        getSHAHash(data.data.data(), data.length, digest, digestLength);
      } else {
        getHash(data.data.data(), data.length, digest, digestLength);
      }
    }
    std::unique_ptr<unsigned char[]> digestHolder(digest);

    CryptoPP::RSA::PublicKey key;
    key.Initialize(CryptoPP::Integer(data.modulus, data.modulusLength),
                   CryptoPP::Integer(data.exponent, data.exponentLength));
    PSSRVerifier verifier(key);

    std::string signature;
    CryptoPP::StringSource(data.signature, true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));

    CryptoPP::SecByteBlock recovered(verifier.MaxRecoverableLength());
    CryptoPP::DecodingResult result = verifier.RecoverMessage(
        recovered, nullptr, 0, reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size());
    if (!result.isValidCoding) return kSignatureNotValid;
    if (result.messageLength != digestLength || std::memcmp(recovered.data(), digest, digestLength) != 0) {
      return kSignatureDigestMismatch;
    }
    return kSignatureValid;
  } catch (const CryptoPP::Exception&) {
    return kSignatureCryptoError;
  }
}

void CryptUtils::GetCANameChain(const std::string& path, std::string& out) {
  // Failure shows only as an unchanged out string; the callers log it.
  platform::CodeSignatureResult result = platform::VerifyCodeSignature(path);
  if (result.status != platform::CodeSignatureStatus::kValid) return;
  for (const std::string& name : result.authorities) {
    if (!out.empty()) out += kKeyValueSeparator;
    out += name;
  }
}

int CryptUtils::GetFileDSCANameChain(const std::string& path, std::string& out) {
  out.clear();
  GetCANameChain(path, out);
  return out.empty() ? 1 : 0;
}

bool CryptUtils::VerifyMorvaChainCertificate(const std::string& chain) {
  // Only the signer (the first name) counts, and only as a whole name.
  std::string signer = Normalised(chain.substr(0, chain.find(kKeyValueSeparator)));
  return std::any_of(std::begin(kMakerSignerNames), std::end(kMakerSignerNames),
                     [&signer](const char* name) { return signer == name; });
}

CryptUtils::PublicKey CryptUtils::SignedConfigVerificationKey() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  if (!g_testModulus.empty()) {
    return {g_testModulus.data(), g_testModulus.size(), g_testExponent.data(), g_testExponent.size()};
  }
  return {kSignedConfigModulus, sizeof(kSignedConfigModulus), kSignedConfigExponent, sizeof(kSignedConfigExponent)};
}

void CryptUtils::SetSignedConfigVerificationKeyForTesting(std::vector<unsigned char> modulus,
                                                          std::vector<unsigned char> exponent) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_testModulus = std::move(modulus);
  g_testExponent = std::move(exponent);
}

bool CryptUtils::SignMessageWithRecovery(const std::string& message, const std::string& privateKeyPem,
                                         std::string& signatureBase64) {
  CryptoPP::RSA::PrivateKey key;
  if (!LoadPrivateKey(privateKeyPem, key)) return false;
  try {
    CryptoPP::AutoSeededRandomPool random;
    PSSRSigner signer(key);
    if (message.size() > signer.MaxRecoverableLength()) return false;
    CryptoPP::SecByteBlock signature(signer.MaxSignatureLength());
    auto accumulator = std::unique_ptr<CryptoPP::PK_MessageAccumulator>(signer.NewSignatureAccumulator(random));
    signer.InputRecoverableMessage(*accumulator, reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                   message.size());
    size_t length = signer.Sign(random, accumulator.release(), signature);
    signatureBase64.clear();
    CryptoPP::StringSource(signature.data(), length, true,
                           new CryptoPP::Base64Encoder(new CryptoPP::StringSink(signatureBase64), false));
    return true;
  } catch (const CryptoPP::Exception& e) {
    LogMessage(nullptr, quil::QUIL_LOG_WARN, kClassName, "Signing failed: %s", e.what());
    return false;
  }
}

bool CryptUtils::SignFileDigest(const std::string& path, const std::string& privateKeyPem, uint64_t& fileSize,
                                std::string& signatureBase64) {
  unsigned char* sampled = nullptr;
  uint64_t sampledSize = 0;
  if (getFilebuffer(path, fileSize, sampled, sampledSize) != 0) return false;
  unsigned char* digest = nullptr;
  uint32_t digestLength = 0;
  getHash(sampled, sampledSize, digest, digestLength);
  delete[] sampled;
  std::string message(reinterpret_cast<char*>(digest), digestLength);
  delete[] digest;
  return SignMessageWithRecovery(message, privateKeyPem, signatureBase64);
}

bool CryptUtils::PublicKeyOf(const std::string& privateKeyPem, std::vector<unsigned char>& modulus,
                             std::vector<unsigned char>& exponent) {
  CryptoPP::RSA::PrivateKey key;
  if (!LoadPrivateKey(privateKeyPem, key)) return false;
  modulus = IntegerBytes(key.GetModulus());
  exponent = IntegerBytes(key.GetPublicExponent());
  return true;
}

}  // namespace QUILUtils
