// A tamper-evident disk cache: one blob of data in a cache folder, with a secret hash of it and a caller's cookie.
// Files: "<base>/_data" (the bytes), "<base>/_metadata" (40 upper-case hex characters of SHA-1 over the leading
// salt word, the data and the trailing salt word) and "<base>/_cookie" (the cookie bytes).
//
// The salt words are a resource of the installer bundle, Contents/Resources/secure_disk_cache_salt.txt: the leading
// word on the first line, the trailing word on the second. Without a readable salt file no hash is made and
// nothing is written.
//
// Thread rules: no locking; one thread writes a cache folder at a time. The salt file is replaced (tests) before
// other threads use caches. Ownership: the object holds only the three paths.
#pragma once

#include <string>

namespace QUILUtils {

class SecureDiskCache {
 public:
  explicit SecureDiskCache(const std::string& basePath);
  ~SecureDiskCache();
  SecureDiskCache(const SecureDiskCache&) = delete;
  SecureDiskCache& operator=(const SecureDiskCache&) = delete;

  // Replaces the cache content: the metadata first, then (only when that was written) the data and the cookie.
  void writeCacheFile(const std::string& data, const std::string& cookie);
  // The secret hash of data; empty when the salt words cannot be read.
  std::string generateSecretHash(const std::string& data);
  // Reads the cache back: true only when the data's secret hash equals the stored metadata.
  bool readCacheFile(std::string& data, std::string& cookie);

  const std::string& dataPath() const { return dataPath_; }
  const std::string& metadataPath() const { return metadataPath_; }
  const std::string& cookiePath() const { return cookiePath_; }

  // Tests only: reads the salt words from this file instead of the bundle's resource; "" restores the resource.
  static void SetSaltFileForTesting(const std::string& path);

 private:
  std::string dataPath_;
  std::string metadataPath_;
  std::string cookiePath_;
};

}  // namespace QUILUtils
