/*
 * Stores a data blob beside a salted SHA-1 of it and hands the blob back only while the two still
 * agree. Writing and reading both switch to the user who may change the folder, then go through
 * generateSecretHash, which fetches the salt words from disk on each call. That fetch happens
 * under the switched identity, so the acting user must be able to read the salt file too. The salt
 * location is one process-wide object shared by all caches, so a test override reaches existing
 * caches as well.
 */
#include "foundation/secure_disk_cache.h"

#include <fstream>
#include <sstream>

#include "foundation/bundle_resource.h"
#include "foundation/crypt_utils.h"
#include "foundation/file_utils.h"
#include "foundation/log_route.h"
#include "foundation/switch_to_login_user.h"
#include "platform/file_bytes.h"
#include "platform/user_identity.h"

namespace QUILUtils {
namespace {

constexpr char kClassName[] = "SecureDiskCache";
constexpr char kDataFileName[] = "_data";
constexpr char kMetadataFileName[] = "_metadata";
constexpr char kCookieFileName[] = "_cookie";
// Where the salt words lie inside the installer bundle.
BundleResource& SaltResource() {
  // Built on the first call and then kept, so a path set through SetSaltFileForTesting holds for
  // later reads.
  static BundleResource resource("secure_disk_cache_salt.txt");
  return resource;
}

std::string SaltFilePath() { return SaltResource().path(); }

// The leading and trailing salt words: the first two lines of the salt file (a trailing "\r" dropped).
bool ReadSaltWords(std::string& leading, std::string& trailing) {
  const std::string path = SaltFilePath();
  std::string text;
  if (path.empty() || !platform::ReadFileBytes(path, text)) {
    LogMessage(nullptr, quil::QUIL_LOG_WARN, kClassName, "Cannot read the cache salt file '%s'", path.c_str());
    return false;
  }
  std::istringstream lines(text);
  // A file holding just "abc" and a newline fails here, because nothing follows the first line; an
  // empty second line that ends in a newline is accepted as an empty word.
  if (!std::getline(lines, leading) || !std::getline(lines, trailing)) {
    LogMessage(nullptr, quil::QUIL_LOG_WARN, kClassName, "The cache salt file '%s' needs two lines", path.c_str());
    return false;
  }
  // getline strips only the "\n"; a "\r" left in a word would change the hash, so CRLF and LF
  // copies of the file would disagree.
  for (std::string* word : {&leading, &trailing}) {
    if (!word->empty() && word->back() == '\r') word->pop_back();
  }
  return true;
}

std::string JoinedPath(const std::string& base, const char* name) {
  // An empty base stays empty, so no path is formed from the bare file name.
  if (base.empty()) return "";
  std::string path = base;
  FileUtils::AppendPath(path, name);
  return path;
}

}  // namespace

SecureDiskCache::SecureDiskCache(const std::string& basePath)
    : dataPath_(JoinedPath(basePath, kDataFileName)),
      metadataPath_(JoinedPath(basePath, kMetadataFileName)),
      cookiePath_(JoinedPath(basePath, kCookieFileName)) {}

SecureDiskCache::~SecureDiskCache() = default;

void SecureDiskCache::writeCacheFile(const std::string& data, const std::string& cookie) {
  // The cache's folder is worked on with the rights of whoever can change it (the console user in the user's
  // folders), so a linked or swapped folder reaches nothing of root's.
  SwitchToLoginUser guard(platform::ActingUserForPath(dataPath_));
  // Returning before the deletions leaves the earlier cache files as they were.
  if (!guard.ok()) return;
  FileUtils::DeleteFileAtPath(dataPath_);
  FileUtils::DeleteFileAtPath(metadataPath_);
  FileUtils::DeleteFileAtPath(cookiePath_);
  // GetParentDirectory shortens its argument in place, so it works on a copy of the path.
  std::string folder = dataPath_;
  if (FileUtils::GetParentDirectory(folder)) FileUtils::CreateDirectoryAtPath(folder, false);

  // The hash goes first, so the cache never holds data without one.
  const std::string hash = generateSecretHash(data);
  if (hash.empty() || !FileUtils::CreateFileWithContentAtPath(metadataPath_, hash, nullptr, true)) return;
  // The result is not checked: if this write fails, readCacheFile finds no data to match the
  // metadata and returns false.
  FileUtils::CreateFileWithContentAtPath(dataPath_, data, nullptr, true);
  FileUtils::CreateFileWithContentAtPath(cookiePath_, cookie, nullptr, true);
}

std::string SecureDiskCache::generateSecretHash(const std::string& data) {
  std::string leading;
  std::string trailing;
  if (!ReadSaltWords(leading, trailing)) return "";
  return CryptUtils::getSHA1Hash(leading + data + trailing);
}

bool SecureDiskCache::readCacheFile(std::string& data, std::string& cookie) {
  SwitchToLoginUser guard(platform::ActingUserForPath(dataPath_));
  if (!guard.ok()) return false;
  std::string stored;
  std::string content;
  if (!platform::ReadFileBytes(metadataPath_, stored) || !platform::ReadFileBytes(dataPath_, content)) return false;
  const std::string expected = generateSecretHash(content);
  // The empty test matters: without salt words the hash is "", which would equal an empty metadata
  // file. The comparison is exact, so even an added newline in the metadata fails it.
  if (expected.empty() || expected != stored) {
    LogMessage(nullptr, quil::QUIL_LOG_WARN, kClassName, "Cache data at '%s' does not match its hash",
               dataPath_.c_str());
    return false;
  }
  // The caller's strings are first touched here, so a false return leaves them unchanged. The
  // cookie takes no part in the hash; clearing it first keeps old text from surviving when its
  // file cannot be read.
  data = content;
  cookie.clear();
  platform::ReadFileBytes(cookiePath_, cookie);
  return true;
}

void SecureDiskCache::SetSaltFileForTesting(const std::string& path) {
  SaltResource().setFileForTesting(path);
}

}  // namespace QUILUtils
