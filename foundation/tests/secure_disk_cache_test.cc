/*
 * Checks a disk cache that keeps a body, a cookie and a salted SHA-1 in three files of one folder,
 * and hands the body back while the stored hash still matches. The fixture writes two salt words
 * to a sandbox file and points the cache class at it before each test. Tests then write through
 * the cache, inspect or alter the files directly, and read through the cache again. The salt path
 * and the running executable's path are process-wide settings, so a change to them has to be
 * undone before the next test.
 */
#include "foundation/secure_disk_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/running_executable.h"
#include "testsupport/sandbox.h"

namespace {

namespace fs = std::filesystem;
using QUILUtils::SecureDiskCache;

// A file that cannot be opened reads as an empty string, just like an empty file, so tests that
// must prove absence ask fs::exists instead.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the caller's next step reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class SecureDiskCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.folder().empty());
    // The words the installer ships in its bundle resources.
    WriteFile(folder_.Join("salt.txt"), "Plink\nQZR\n");
    SecureDiskCache::SetSaltFileForTesting(folder_.Join("salt.txt"));
  }
  void TearDown() override { SecureDiskCache::SetSaltFileForTesting(""); }

  testsupport::Sandbox folder_;
};

TEST_F(SecureDiskCacheTest, RoundTrip) {
  struct Case {
    std::string data;
    std::string cookie;
    const char* hash;  // SHA-1 of "Plink" + data + "QZR"
  } cases[] = {
      {R"({"products":[1]})", "etag-1", "DA2737102FE5F0E9EFA3A82D351813E818609263"},
      {std::string("a\0b", 3), std::string("\0", 1), "57382876249E69858D5D3EFF2E6CFB96F6683EA9"},
      {"", "", "8E83E89F2DC4AC1FA9AE34E19051F2B3DB3FF1ED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string base = folder_.Join("cache/products");
    SecureDiskCache cache(base);
    cache.writeCacheFile(c.data, c.cookie);
    EXPECT_EQ(ReadFile(base + "/_data"), c.data);
    EXPECT_EQ(ReadFile(base + "/_metadata"), c.hash);
    EXPECT_EQ(ReadFile(base + "/_cookie"), c.cookie);
    EXPECT_EQ(cache.generateSecretHash(c.data), c.hash);

    std::string data = "stale";
    std::string cookie = "stale";
    // A new object does the read, so the result has to come from the files and not from anything
    // the writer kept in memory.
    EXPECT_TRUE(SecureDiskCache(base).readCacheFile(data, cookie));
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(cookie, c.cookie);
  }
}

TEST_F(SecureDiskCacheTest, SecondWriteReplacesEverything) {
  const std::string base = folder_.Join("cache");
  SecureDiskCache cache(base);
  // The first body and cookie are longer than the second, so a write without truncation would
  // leave their tails behind.
  cache.writeCacheFile("first data that is longer", "first cookie");
  cache.writeCacheFile("second", "");
  EXPECT_EQ(ReadFile(base + "/_data"), "second");
  EXPECT_EQ(ReadFile(base + "/_cookie"), "");
  std::string data;
  std::string cookie;
  EXPECT_TRUE(cache.readCacheFile(data, cookie));
  EXPECT_EQ(data, "second");
}

TEST_F(SecureDiskCacheTest, TamperingIsDetected) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;  // nullptr removes the file
  } cases[] = {
      {"data changed", "_data", R"({"products":[2]})"},
      {"data extended", "_data", R"({"products":[1]} )"},
      {"hash changed", "_metadata", "DA2737102FE5F0E9EFA3A82D351813E818609264"},
      {"hash lower-cased", "_metadata", "da2737102fe5f0e9efa3a82d351813e818609263"},
      {"hash removed", "_metadata", nullptr},
      {"data removed", "_data", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = folder_.Join("cache");
    SecureDiskCache cache(base);
    // Writing the three files again undoes the previous row's damage, including a removed file, so
    // each row tests a single change.
    cache.writeCacheFile(R"({"products":[1]})", "etag");
    const std::string path = base + "/" + c.file;
    if (c.content == nullptr) {
      fs::remove(path);
    } else {
      WriteFile(path, c.content);
    }
    std::string data = "untouched";
    std::string cookie = "untouched";
    EXPECT_FALSE(cache.readCacheFile(data, cookie)) << c.name;
    EXPECT_EQ(data, "untouched") << c.name;
  }
}

TEST_F(SecureDiskCacheTest, OtherSaltWordsGiveOtherHashes) {
  SecureDiskCache cache(folder_.Join("cache"));
  cache.writeCacheFile("data", "cookie");
  WriteFile(folder_.Join("other-salt.txt"), "Plonk\r\nQZR\r\n");
  SecureDiskCache::SetSaltFileForTesting(folder_.Join("other-salt.txt"));
  // The stored hash was made with the first pair of words. The same object now gives another one,
  // so the salt is not fixed when the cache object is built.
  EXPECT_NE(cache.generateSecretHash("data"), ReadFile(folder_.Join("cache/_metadata")));
  std::string data;
  std::string cookie;
  EXPECT_FALSE(cache.readCacheFile(data, cookie));
}

TEST_F(SecureDiskCacheTest, NoSaltWritesNothing) {
  // One name is never created, the other file has a first word but no second line. Either way
  // there is no pair to hash with, the hash comes back empty and the write leaves no file.
  for (const char* salt : {"missing.txt", "one-line.txt"}) {
    WriteFile(folder_.Join("one-line.txt"), "Plink");
    SecureDiskCache::SetSaltFileForTesting(folder_.Join(salt));
    const std::string base = folder_.Join(std::string("cache-") + salt);
    SecureDiskCache cache(base);
    EXPECT_EQ(cache.generateSecretHash("data"), "") << salt;
    cache.writeCacheFile("data", "cookie");
    EXPECT_FALSE(fs::exists(base + "/_data")) << salt;
    EXPECT_FALSE(fs::exists(base + "/_metadata")) << salt;
    EXPECT_FALSE(fs::exists(base + "/_cookie")) << salt;
  }
}

TEST_F(SecureDiskCacheTest, SaltComesFromTheRunningBundle) {
  // The installer's shipped resource, in a bundle that the test pretends to run from.
  const std::string bundle = folder_.Join("Install.app");
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::create_directories(bundle + "/Contents/Resources");
  WriteFile(bundle + "/Contents/MacOS/Install", "");
  fs::copy_file(std::string(INSTALLER_APP_RESOURCES_DIR) + "/secure_disk_cache_salt.txt",
                bundle + "/Contents/Resources/secure_disk_cache_salt.txt");
  platform::SetRunningExecutablePathForTesting(bundle + "/Contents/MacOS/Install");
  // From here the words must come from the bundle: Contents/MacOS/Install leads to
  // Contents/Resources. The hash expected below is the one RoundTrip expects for an empty body, so
  // the shipped file must hold the fixture's two words.
  SecureDiskCache::SetSaltFileForTesting("");
  SecureDiskCache cache(folder_.Join("cache"));
  EXPECT_EQ(cache.generateSecretHash(""), "8E83E89F2DC4AC1FA9AE34E19051F2B3DB3FF1ED");  // SHA-1 of "PlinkQZR"
  fs::remove(bundle + "/Contents/Resources/secure_disk_cache_salt.txt");
  EXPECT_EQ(cache.generateSecretHash(""), "");
  // TearDown resets the salt path but not this one, which would otherwise point later tests at
  // this bundle.
  platform::SetRunningExecutablePathForTesting("");
}

TEST_F(SecureDiskCacheTest, Paths) {
  SecureDiskCache plain("/var/cache/x");
  SecureDiskCache slashed("/var/cache/x/");
  EXPECT_EQ(plain.dataPath(), "/var/cache/x/_data");
  EXPECT_EQ(plain.metadataPath(), "/var/cache/x/_metadata");
  EXPECT_EQ(plain.cookiePath(), "/var/cache/x/_cookie");
  EXPECT_EQ(slashed.dataPath(), plain.dataPath());
  EXPECT_EQ(slashed.metadataPath(), plain.metadataPath());
  EXPECT_EQ(slashed.cookiePath(), plain.cookiePath());
  // An empty base gives empty paths and not "/_data", which would name a file in the root folder.
  SecureDiskCache empty("");
  EXPECT_EQ(empty.dataPath(), "");
  EXPECT_EQ(empty.metadataPath(), "");
  EXPECT_EQ(empty.cookiePath(), "");
}

}  // namespace
