/*
 * Computes a segment's digest and its hexadecimal text. getSignatureStringOfData obtains the raw
 * bytes from getSignatureOfData, then has getHashValueInHex write them into a local buffer, and
 * logs which of the two steps failed.
 */
#include "package_manager/md5_validator.h"

#include <cstring>
#include <memory>

#include "download_engine/logger_bridge.h"
#include "foundation/crypt_utils.h"
#include "foundation/tagged_log.h"

namespace morva::PackageDownloadManager {
namespace {

const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent("", LoggerBridge::HandedOverLogger);

constexpr unsigned kDigestLength = 16;
// Two hexadecimal characters per digest byte plus the terminating zero: 2 * 16 + 1 = 33.
constexpr unsigned kHexCapacity = 2 * kDigestLength + 1;
constexpr char kDigestFailed[] = "Failed in calling getSignatureStringOfData";
constexpr char kHexFailed[] = "Failed in calling getHashValueInHex";

}  // namespace

bool MD5Validator::getSignatureOfData(const unsigned char* data, unsigned length, unsigned char* digest,
                                      unsigned long* digestLength) {
  unsigned char* hash = nullptr;
  uint32_t hashLength = 0;
  QUILUtils::CryptUtils::getHash(data, length, hash, hashLength);
  // Takes over the buffer from getHash before the length is checked, so it is released on the
  // failure return as well.
  std::unique_ptr<unsigned char[]> owned(hash);
  if (hash == nullptr || hashLength < kDigestLength) return false;
  std::memcpy(digest, hash, kDigestLength);
  if (digestLength != nullptr) *digestLength = kDigestLength;
  return true;
}

bool MD5Validator::getSignatureStringOfData(unsigned char* data, unsigned length, std::string& signature) {
  unsigned char digest[kDigestLength] = {};
  unsigned long digestLength = 0;
  if (!getSignatureOfData(data, length, digest, &digestLength)) {
    Log(quil::QUIL_LOG_ERROR, kDigestFailed);
    return false;
  }
  char hex[kHexCapacity] = {};
  if (!getHashValueInHex(digest, kDigestLength, hex, kHexCapacity)) {
    Log(quil::QUIL_LOG_ERROR, kHexFailed);
    return false;
  }
  // Assigned only after both steps succeeded; on failure the caller's string keeps its former
  // content.
  signature = hex;
  return true;
}

}  // namespace morva::PackageDownloadManager
