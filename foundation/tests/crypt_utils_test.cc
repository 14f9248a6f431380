/*
 * Checks the digests, the sampled file buffers, the signature check and the signer-chain check of
 * CryptUtils against known answers. The digest and buffer tests call it directly and compare the
 * result with standard vectors or with a byte pattern computed from the file offset. The signature
 * tests make RSA keys with the openssl command, sign a digest with one of them, and hand
 * CheckSignature a record that holds the signature, the public key and the file or data to check.
 * The chain tests sign small files under a root made for the test; that root has to be installed
 * as trust anchor before a chain can be read.
 */
#include "foundation/crypt_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/code_signature.h"
#include "testsupport/log_capture.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_signing_authority.h"

namespace {

using QUILUtils::CryptUtils;

// Writes the high four bits of each byte first, in lower case: 0xd4 becomes "d4". The SHA-1 text
// comes from CryptUtils in upper case and does not pass through here.
std::string Hex(const unsigned char* bytes, uint32_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint32_t i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// call already sees the content. Truncation keeps the tail of a longer earlier content from
// surviving.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The byte at offset p of the pattern files below.
unsigned char PatternByte(uint64_t p) { return static_cast<unsigned char>((p * 7 + p / 4096) % 251 + 1); }

// A file of size bytes: the pattern in full, or (sparse) the pattern only in the blocks at the given offsets.
void WritePatternFile(const std::string& path, uint64_t size, const std::vector<uint64_t>& sparseBlocks = {}) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Sets the size before anything is written, so ranges left out in the sparse form read as zero
  // and the file still has its full length.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  // The pattern runs from 1 to 251 and is never 0, so file data can be told from a hole or from
  // padding. Offset 0 gives 1; offset 4096 gives (28672 + 1) % 251 + 1 = 60, so neighbouring
  // blocks differ too.
  auto writeRange = [fd](uint64_t from, uint64_t to) {
    std::vector<unsigned char> bytes(to - from);
    for (uint64_t p = from; p < to; ++p) bytes[p - from] = PatternByte(p);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(from)), static_cast<ssize_t>(bytes.size()));
  };
  if (sparseBlocks.empty()) {
    writeRange(0, size);
  } else {
    // The minimum keeps a block near the end from growing the file past size. An offset must not
    // lie beyond size, because the length to - from is unsigned.
    for (uint64_t offset : sparseBlocks) writeRange(offset, std::min(size, offset + 4096));
  }
  close(fd);
}

// The 56-byte input matters for its length: with the padding byte and the 8-byte length field it
// needs 65 bytes, one more than a 64-byte block, so the digest has to run over a second block.
TEST(CryptUtilsDigestTest, KnownVectors) {
  struct Case {
    std::string input;
    const char* md5;
    const char* sha256;
    const char* sha1;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    unsigned char* out = nullptr;
    uint32_t length = 0;
    // Fatal on failure, because the lines below read through out. The array belongs to the caller,
    // who frees it before out is used again for the SHA-256 digest.
    ASSERT_EQ(CryptUtils::getHash(c.input.data(), c.input.size(), out, length), 0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(Hex(out, length), c.md5);
    EXPECT_EQ(out[16], 0);  // one zero byte past the digest
    delete[] out;
    ASSERT_EQ(CryptUtils::getSHAHash(c.input.data(), c.input.size(), out, length), 0);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(Hex(out, length), c.sha256);
    EXPECT_EQ(out[32], 0);
    delete[] out;
    EXPECT_EQ(CryptUtils::getSHA1Hash(c.input), c.sha1);
  }
}

// In these cases a file below 1 MiB comes back whole, and a larger one as 4096 bytes at every
// stride, with the stride ten times longer from 10 MiB and again from 100 MiB. The number of
// samples is size / stride + 1: 1048576 / 102400 is 10, which makes 11, and 104857599 / 1024000 is
// 102, which makes 103.
TEST(CryptUtilsFileBufferTest, SamplesBySize) {
  testsupport::Sandbox folder;
  struct Case {
    uint64_t size;
    uint64_t sample;
    uint64_t stride;
    uint64_t samples;
    bool sparse;
  } cases[] = {
      {1, 1, 1, 1, false},
      {1048575, 1048575, 1048575, 1, false},  // just below 1 MiB: whole
      {1048576, 4096, 102400, 11, false},     // 1 MiB: 11 samples, 45,056 bytes
      {2048000, 4096, 102400, 21, false},     // a multiple of the stride: the last sample lies past the end
      {10485760, 4096, 1024000, 11, true},
      {104857599, 4096, 1024000, 103, true},
      {104857600, 4096, 10240000, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = folder.Join("sized-" + std::to_string(c.size));
    std::vector<uint64_t> blocks;
    // The big files get the pattern just where a sample is due. A sample read from a wrong offset
    // would mostly meet zeros and fail the comparison below.
    if (c.sparse) {
      for (uint64_t i = 0; i < c.samples; ++i) blocks.push_back(i * c.stride);
    }
    WritePatternFile(path, c.size, blocks);
    uint64_t fileSize = 0;
    uint64_t bufferSize = 0;
    unsigned char* buffer = nullptr;
    ASSERT_EQ(CryptUtils::getFilebuffer(path, fileSize, buffer, bufferSize), 0) << c.size;
    // Takes ownership at once, since a failing ASSERT further down leaves the test early.
    std::unique_ptr<unsigned char[]> holder(buffer);
    EXPECT_EQ(fileSize, c.size);
    // Must hold before the loops below, which index the buffer up to this size.
    ASSERT_EQ(bufferSize, c.sample * c.samples) << c.size;
    // One zero byte follows the samples and is not counted in bufferSize.
    EXPECT_EQ(buffer[bufferSize], 0);
    for (uint64_t i = 0; i < c.samples; ++i) {
      for (uint64_t j = 0; j < c.sample; ++j) {
        const uint64_t offset = i * c.stride + j;
        // Samples keep their full length past the end of the file and are filled with zeros there.
        // In the 2048000 case sample 20 starts at 20 * 102400 = 2048000, so all its 4096 bytes are
        // zero.
        const unsigned char expected = offset < c.size ? PatternByte(offset) : 0;
        ASSERT_EQ(buffer[i * c.sample + j], expected) << "size " << c.size << " sample " << i << " byte " << j;
      }
    }
  }
}

// A missing file, an empty file and a folder give the same status 4, so a caller cannot tell an
// empty file from an absent one by it.
TEST(CryptUtilsFileBufferTest, UnreadableFiles) {
  testsupport::Sandbox folder;
  WriteFile(folder.Join("empty"), "");
  for (const std::string& path : {folder.Join("missing"), folder.Join("empty"), folder.folder()}) {
    uint64_t fileSize = 1;
    uint64_t bufferSize = 1;
    // Starts as a non-null pointer to show that the call itself clears it. It points at a local
    // variable and must never be freed.
    unsigned char* buffer = reinterpret_cast<unsigned char*>(&fileSize);
    EXPECT_EQ(CryptUtils::getFilebuffer(path, fileSize, buffer, bufferSize), 4) << path;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(bufferSize, 0u);
  }
}

// An RSA key pair made for the test, in PEM, with its public half.
struct TestKey {
  // Empty when the key could not be made or read; the fixture checks this before a test runs.
  std::string pem;
  // The raw bytes that signature records point into, so a key has to outlive the records made from
  // it.
  std::vector<unsigned char> modulus;
  std::vector<unsigned char> exponent;
};

// Makes a 2048-bit key with the openssl command. By default genpkey writes the PKCS#8 form of PEM;
// with pkcs1 set, genrsa -traditional writes the PKCS#1 form, so that PublicKeyOf and the signing
// methods meet both.
TestKey MakeKey(const testsupport::Sandbox& folder, const std::string& name, bool pkcs1 = false) {
  TestKey key;
  const std::string path = folder.Join(name + ".pem");
  bool made = pkcs1 ? testsupport::RunQuietly("openssl", {"genrsa", "-traditional", "-out", path, "2048"})
                    : testsupport::RunQuietly("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                          "rsa_keygen_bits:2048", "-out", path});
  if (!made) return key;
  key.pem = ReadFile(path);
  // A key whose public half cannot be extracted is reported in the same way as one that was never
  // made.
  if (!CryptUtils::PublicKeyOf(key.pem, key.modulus, key.exponent)) key.pem.clear();
  return key;
}

// Holds two unrelated key pairs: records are checked against key_, and otherKey_ supplies a
// signature that is well formed but foreign. GoogleTest builds a new fixture for every test, so
// both keys are made anew each time.
class CheckSignatureTest : public ::testing::Test {
 protected:
  // The keys are made by member initialisers, which cannot stop a test. A fatal failure here keeps
  // the test body from running without keys.
  void SetUp() override {
    ASSERT_FALSE(key_.pem.empty());
    ASSERT_FALSE(otherKey_.pem.empty());
  }

  // Fills in the type and the public key; path or data, length and signature are left to the
  // caller. The key is borrowed by pointer, not copied.
  CryptUtils::CryptData Record(int32_t type, const TestKey& key) {
    CryptUtils::CryptData data;
    data.type = type;
    data.modulus = key.modulus.data();
    data.modulusLength = key.modulus.size();
    data.exponent = key.exponent.data();
    data.exponentLength = key.exponent.size();
    return data;
  }

  // Signs the bytes as given, without hashing them. Callers pass a digest, and can therefore also
  // pass one of the wrong kind or length. EXPECT is used because ASSERT does not compile in a
  // function that returns a value.
  std::string Sign(const std::string& message, const TestKey& key) {
    std::string signature;
    EXPECT_TRUE(CryptUtils::SignMessageWithRecovery(message, key.pem, signature));
    return signature;
  }

  // Returns the 16 raw bytes, not hex text. The string is built with an explicit length, so zero
  // bytes within the digest survive.
  static std::string Md5(const std::string& text) {
    unsigned char* out = nullptr;
    uint32_t length = 0;
    CryptUtils::getHash(text.data(), text.size(), out, length);
    std::string digest(reinterpret_cast<char*>(out), length);
    delete[] out;
    return digest;
  }

  // Declared before the keys because members are initialised in this order and MakeKey writes its
  // PEM files into this folder.
  testsupport::Sandbox folder_;
  TestKey key_ = MakeKey(folder_, "key");
  TestKey otherKey_ = MakeKey(folder_, "other", true);
};

// Signs a 30-byte file once, then varies the content, the stated length or the signature from case
// to case. The changed content is also 30 bytes long, so it passes the size comparison and is
// caught by the digest.
TEST_F(CheckSignatureTest, SignedFile) {
  const std::string path = folder_.Join("Z3Config.xml");
  const std::string content = "<Z3Config><config/></Z3Config>";
  WriteFile(path, content);
  uint64_t statedSize = 0;
  std::string signature;
  ASSERT_TRUE(CryptUtils::SignFileDigest(path, key_.pem, statedSize, signature));
  ASSERT_EQ(statedSize, content.size());
  std::string otherSignature;
  uint64_t ignored = 0;
  // Signs the same file, so that this signature differs from the good one in nothing but the key.
  ASSERT_TRUE(CryptUtils::SignFileDigest(path, otherKey_.pem, ignored, otherSignature));

  // Two of the results depend on the order of the checks: a stated length of zero is bad input
  // rather than a size mismatch, and an empty file counts as unreadable although its size differs
  // from the stated one as well.
  struct Case {
    const char* name;
    std::string content;  // what the file holds at check time
    uint64_t length;
    std::string signature;
    int expected;
  } cases[] = {
      {"good", content, statedSize, signature, CryptUtils::kSignatureValid},
      {"one byte longer than stated", content + " ", statedSize, signature, CryptUtils::kSignatureSizeMismatch},
      {"stated size wrong", content, statedSize + 1, signature, CryptUtils::kSignatureSizeMismatch},
      {"content changed", "<Z3Config><config/></Z3Confix>", statedSize, signature,
       CryptUtils::kSignatureDigestMismatch},
      {"signed with another key", content, statedSize, otherSignature, CryptUtils::kSignatureNotValid},
      {"empty signature", content, statedSize, "", CryptUtils::kSignatureBadInput},
      {"length zero", content, 0, signature, CryptUtils::kSignatureBadInput},
      {"empty file", "", statedSize, signature, CryptUtils::kSignatureFileUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, because an earlier case may have left other content in the file.
    WriteFile(path, c.content);
    CryptUtils::CryptData data = Record(CryptUtils::kCryptTypeFile, key_);
    data.path = path;
    data.length = c.length;
    data.signature = c.signature;
    EXPECT_EQ(CryptUtils::CheckSignature(data), c.expected) << c.name;
  }
}

// The file does not exist throughout, so getting kSignatureBadInput instead of
// kSignatureFileUnreadable shows that the record was rejected before the file was opened.
TEST_F(CheckSignatureTest, InputChecksComeFirst) {
  CryptUtils::CryptData data = Record(CryptUtils::kCryptTypeFile, key_);
  data.path = folder_.Join("missing");
  data.length = 10;
  EXPECT_EQ(CryptUtils::CheckSignature(data), CryptUtils::kSignatureBadInput);  // empty signature, no file read
  // Any well-formed signature will do here; what it signs is never compared, as there is no file
  // to compare it with.
  data.signature = Sign(Md5("x"), key_);
  EXPECT_EQ(CryptUtils::CheckSignature(data), CryptUtils::kSignatureFileUnreadable);

  // Each copy starts from the record that got as far as the file and breaks one field, so the
  // result can be put down to that field.
  CryptUtils::CryptData noKey = data;
  noKey.modulus = nullptr;
  EXPECT_EQ(CryptUtils::CheckSignature(noKey), CryptUtils::kSignatureBadInput);
  CryptUtils::CryptData noExponent = data;
  noExponent.exponent = nullptr;
  EXPECT_EQ(CryptUtils::CheckSignature(noExponent), CryptUtils::kSignatureBadInput);
  CryptUtils::CryptData unknownType = data;
  unknownType.type = 2;
  EXPECT_EQ(CryptUtils::CheckSignature(unknownType), CryptUtils::kSignatureBadInput);
}

TEST_F(CheckSignatureTest, SignedBuffers) {
  // The explicit length keeps the zero byte and what follows it: 13 bytes, the zero, then 8 bytes
  // make 22. Built from the literal alone, the string would end after "segment bytes".
  const std::string payload("segment bytes\0and more", 22);
  unsigned char* sha = nullptr;
  uint32_t shaLength = 0;
  CryptUtils::getSHAHash(payload.data(), payload.size(), sha, shaLength);
  const std::string sha256(reinterpret_cast<char*>(sha), shaLength);
  delete[] sha;

  // type says which digest the check computes, while signedMessage is what the signature really
  // holds. The length selects how much of the data is hashed: 7 covers just "segment" and is
  // valid, while 23 exceeds the 22 bytes there are and is bad input. A recovered digest has to
  // match in length as well, so 15 correct bytes out of 16 are a mismatch.
  struct Case {
    const char* name;
    int32_t type;
    uint64_t length;
    std::string signedMessage;
    int expected;
  } cases[] = {
      {"md5", CryptUtils::kCryptTypeBufferMD5, payload.size(), Md5(payload), CryptUtils::kSignatureValid},
      {"sha-256", CryptUtils::kCryptTypeBufferSHA256, payload.size(), sha256, CryptUtils::kSignatureValid},
      {"md5 of a prefix", CryptUtils::kCryptTypeBufferMD5, 7, Md5(payload.substr(0, 7)), CryptUtils::kSignatureValid},
      {"sha-256 signed, md5 asked", CryptUtils::kCryptTypeBufferMD5, payload.size(), sha256,
       CryptUtils::kSignatureDigestMismatch},
      {"digest cut short", CryptUtils::kCryptTypeBufferMD5, payload.size(), Md5(payload).substr(0, 15),
       CryptUtils::kSignatureDigestMismatch},
      {"length beyond the data", CryptUtils::kCryptTypeBufferMD5, payload.size() + 1, Md5(payload),
       CryptUtils::kSignatureBadInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CryptUtils::CryptData data = Record(c.type, key_);
    data.data = payload;
    data.length = c.length;
    data.signature = Sign(c.signedMessage, key_);
    EXPECT_EQ(CryptUtils::CheckSignature(data), c.expected) << c.name;
  }
}

// A comparison that treats the recovered digest as a C string would stop at a leading zero byte
// and accept any other digest that starts with zero. The forged cases would then pass as valid.
TEST_F(CheckSignatureTest, DigestWithLeadingZeroIsComparedWhole) {
  // Find a text whose MD5 starts with a zero byte.
  std::string text;
  // About one text in 256 has such a digest, so the search is short. It has no upper bound and
  // ends at the first hit.
  for (int i = 0;; ++i) {
    text = "text " + std::to_string(i);
    if (Md5(text)[0] == '\0') break;
  }
  std::string forged = Md5(text);
  // The exclusive or with a non-zero value is sure to change the byte. Position 5 lies behind the
  // leading zero, where a comparison that stops early would not look.
  forged[5] = static_cast<char>(forged[5] ^ 0x55);
  const std::pair<std::string, int> cases[] = {
      {Md5(text), CryptUtils::kSignatureValid},
      {forged, CryptUtils::kSignatureDigestMismatch},
      {std::string(16, '\0'), CryptUtils::kSignatureDigestMismatch},
  };
  for (const auto& [message, expected] : cases) {
    CryptUtils::CryptData data = Record(CryptUtils::kCryptTypeBufferMD5, key_);
    data.data = text;
    data.length = text.size();
    data.signature = Sign(message, key_);
    EXPECT_EQ(CryptUtils::CheckSignature(data), expected);
  }
}

// A cut or unreadable signature just has to be refused, with no particular status fixed. A zero
// modulus has its exact result, because it is non-null and has a length, and so gets through the
// input checks and fails in the RSA step.
TEST_F(CheckSignatureTest, MalformedKeysAndSignatures) {
  CryptUtils::CryptData data = Record(CryptUtils::kCryptTypeBufferMD5, key_);
  data.data = "abc";
  data.length = 3;
  data.signature = Sign(Md5("abc"), key_);
  // The unchanged record has to be valid first; otherwise the failures below would prove nothing
  // about the field each one changes.
  ASSERT_EQ(CryptUtils::CheckSignature(data), CryptUtils::kSignatureValid);

  CryptUtils::CryptData truncated = data;
  truncated.signature = data.signature.substr(0, data.signature.size() / 2);
  EXPECT_NE(CryptUtils::CheckSignature(truncated), CryptUtils::kSignatureValid);
  CryptUtils::CryptData noise = data;
  noise.signature = "!!!!";
  EXPECT_NE(CryptUtils::CheckSignature(noise), CryptUtils::kSignatureValid);
  const unsigned char zero[1] = {0};
  CryptUtils::CryptData zeroModulus = data;
  zeroModulus.modulus = zero;
  zeroModulus.modulusLength = 1;
  EXPECT_EQ(CryptUtils::CheckSignature(zeroModulus), CryptUtils::kSignatureCryptoError);
}

TEST_F(CheckSignatureTest, SignedConfigurationKey) {
  CryptUtils::PublicKey builtIn = CryptUtils::SignedConfigVerificationKey();
  // 384 bytes are 3072 bits.
  EXPECT_EQ(builtIn.modulusLength, 384u);
  EXPECT_EQ(builtIn.exponentLength, 1u);
  EXPECT_NE(builtIn.modulus[0] & 0x80, 0);  // a full 3072-bit modulus

  const std::string path = folder_.Join("Z3Config.xml");
  WriteFile(path, "<Z3Config/>");
  uint64_t size = 0;
  std::string signature;
  ASSERT_TRUE(CryptUtils::SignFileDigest(path, key_.pem, size, signature));
  // Fetches the key anew on every call, so the same lambda sees first the built-in key, then the
  // one set for testing. The type keeps its CryptData default, so a valid result also shows that
  // this default checks a file.
  auto check = [&]() {
    CryptUtils::PublicKey key = CryptUtils::SignedConfigVerificationKey();
    CryptUtils::CryptData data;
    data.path = path;
    data.length = size;
    data.signature = signature;
    data.modulus = key.modulus;
    data.modulusLength = key.modulusLength;
    data.exponent = key.exponent;
    data.exponentLength = key.exponentLength;
    return CryptUtils::CheckSignature(data);
  };
  EXPECT_NE(check(), CryptUtils::kSignatureValid);  // the built-in key did not sign it
  CryptUtils::SetSignedConfigVerificationKeyForTesting(key_.modulus, key_.exponent);
  EXPECT_EQ(check(), CryptUtils::kSignatureValid);
  // Empty vectors bring the built-in key back. Left out, the test key would stay in force for code
  // that runs later in this process.
  CryptUtils::SetSignedConfigVerificationKeyForTesting({}, {});
  // Compares the pointers, not the bytes: the same built-in array is handed out again.
  EXPECT_EQ(CryptUtils::SignedConfigVerificationKey().modulus, builtIn.modulus);
}

// The names in a chain are separated by "{|}" with the signer first, and just that first name
// decides. It has to match as a whole, in any letter case: a longer name, a leading space or an
// empty first entry fails, and so does the right name in second place.
TEST(CryptUtilsChainTest, VerifyMorvaChainCertificateNeedsTheExactSigner) {
  struct Case {
    const char* chain;
    bool expected;
  } cases[] = {
      {"Morva Systems Incorporated{|}Morva Root", true},
      {"MORVA SYSTEMS INCORPORATED", true},
      {"Morva Systems, Inc.{|}Root", true},
      {"Morva Inc.", true},
      {"", false},
      {"Morva Systems Incorporated Evil Ltd{|}Root", false},
      {"Not Morva Inc", false},
      {"Evil{|}Morva Systems Incorporated{|}Root", false},
      {"Morva{|}Systems Inc", false},
      {"{|}Morva Inc", false},
      {" Morva Inc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CryptUtils::VerifyMorvaChainCertificate(c.chain), c.expected) << c.chain;
}

// Provides a root authority of its own and makes it the trust anchor for the length of a test, so
// files signed through authority_ verify without any real certificate.
class CodeSigningChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(authority_.ok());
    platform::SetCodeSigningTrustAnchorsForTesting(authority_.rootPem());
  }
  void TearDown() override { platform::SetCodeSigningTrustAnchorsForTesting(""); }

  // Returns the path of a new signed file. The counter gives libcore1.so, libcore2.so and so on,
  // so one table can hold several signed files without overwriting any. The content need not be a
  // real library to be signed.
  std::string SignedLibrary(const platform::SigningIdentity& identity) {
    const std::string path = folder_.Join("libcore" + std::to_string(++count_) + ".so");
    WriteFile(path, "library");
    std::string error;
    EXPECT_TRUE(platform::SignFile(path, identity, error)) << error;
    return path;
  }

  // Must stay ahead of authority_, whose initialiser asks this folder for a path.
  testsupport::Sandbox folder_;
  testsupport::TestSigningAuthority authority_{folder_.Join("ca"), "Morva Test Root"};
  int count_ = 0;
};

TEST_F(CodeSigningChainTest, TrustsOnlyVerifiedFilesOfTheMaker) {
  // Its root is never made a trust anchor, so the right signer name under it must still fail.
  testsupport::TestSigningAuthority stranger(folder_.Join("stranger"), "Stranger Root");
  ASSERT_TRUE(stranger.ok());
  // status and trusted answer different questions. Status 0 says that the signature leads to a
  // trusted root, whoever signed; "Other Vendor" gets 0 as well. A caller needs the name check on
  // top of it. The chain lists the signer, then an intermediate if there is one, then the root.
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string chain;
    bool trusted;
  } cases[] = {
      {"maker", SignedLibrary(authority_.Issue("Morva Systems Incorporated", true, "Morva Code Signing")), 0,
       "Morva Systems Incorporated{|}Morva Code Signing{|}Morva Test Root", true},
      {"maker with comma", SignedLibrary(authority_.Issue("Morva Systems, Inc.")), 0,
       "Morva Systems, Inc.{|}Morva Test Root", true},
      {"wrong signer", SignedLibrary(authority_.Issue("Other Vendor")), 0, "Other Vendor{|}Morva Test Root", false},
      {"name only contains the maker's", SignedLibrary(authority_.Issue("Morva Systems Incorporated Reseller")), 0,
       "Morva Systems Incorporated Reseller{|}Morva Test Root", false},
      {"maker only as intermediate", SignedLibrary(authority_.Issue("Other Vendor", true, "Morva Inc")), 0,
       "Other Vendor{|}Morva Inc{|}Morva Test Root", false},
      {"untrusted root", SignedLibrary(stranger.Issue("Morva Systems Incorporated")), 1, "", false},
      {"missing", folder_.Join("absent.so"), 1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shows that an old value does not survive a failed call. The chain is then empty, which the
    // name check refuses, so a failure cannot pass for a trusted file.
    std::string chain = "stale";
    EXPECT_EQ(CryptUtils::GetFileDSCANameChain(c.path, chain), c.status) << c.name;
    EXPECT_EQ(chain, c.chain) << c.name;
    EXPECT_EQ(CryptUtils::VerifyMorvaChainCertificate(chain), c.trusted) << c.name;
  }
}

TEST_F(CodeSigningChainTest, TamperedFileHasNoChain) {
  const std::string path = SignedLibrary(authority_.Issue("Morva Systems Incorporated"));
  std::string chain;
  ASSERT_EQ(CryptUtils::GetFileDSCANameChain(path, chain), 0);
  // Same length as the signed content, one byte different.
  WriteFile(path, "librarx");
  {
    // A failed check shows only in the result; the caller is the one to log it.
    testing_log::LogCapture log;
    EXPECT_EQ(CryptUtils::GetFileDSCANameChain(path, chain), 1);
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(chain, "");

  // GetCANameChain appends to what is there.
  WriteFile(path, "library");
  // Putting the original bytes back made the earlier signature hold again, without signing anew.
  // The separator comes before the first name too, so text already in out stays apart from the
  // signer.
  std::string out = "before";
  CryptUtils::GetCANameChain(path, out);
  EXPECT_EQ(out, "before{|}Morva Systems Incorporated{|}Morva Test Root");
}

}  // namespace
