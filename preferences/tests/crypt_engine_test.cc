/*
 * Pins down the encryption engine's text shuffles, digests, value encryption and key derivation.
 * The tests that encrypt or derive keys run in a StoreSandbox, which provides the user and the key
 * material. Encryption needs a usable key, given or derived, and then a call to initialize;
 * several tests leave out one of these and check the refusal.
 */
#include "preferences/crypt_engine.h"

#include <gtest/gtest.h>

#include "preferences/tests/store_sandbox.h"

namespace {

using qpmtest::StoreSandbox;

TEST(CryptEngineTest, TextShufflesFollowTheirRules) {
  struct Case {
    const char* name;
    std::string input;
    std::string jumbled;
  };
  // Neighbouring characters change places, and the last one of an odd length stays put: "abcde"
  // becomes "badce".
  const Case cases[] = {{"odd length", "abcde", "badce"}, {"even length", "abcdef", "badcfe"}, {"empty", "", ""},
                        {"one character", "a", "a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.input;
    EXPECT_TRUE(CryptEngine::jumbleStr(text));
    EXPECT_EQ(text, c.jumbled);
    // The swap is its own inverse, so a second call must bring the input back.
    CryptEngine::jumbleStr(text);
    EXPECT_EQ(text, c.input);
  }
  std::string a = "abcd", b = "xyz", out;
  // Pieces alternate while each input keeps its own order: ab, x, cd, yz.
  EXPECT_TRUE(CryptEngine::mergeArrays(a, b, out));
  EXPECT_EQ(out, "abxcdyz");
  std::string more = "pre:";
  CryptEngine::mergeArrays(a, b, more);
  EXPECT_EQ(more, "pre:abxcdyz");  // appends, never clears
}

TEST(CryptEngineTest, DigestsAreUpperCaseHex) {
  // Hashing needs neither a key nor a call to initialize.
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  std::string out;
  EXPECT_EQ(engine.getHashStringForType(CE_HASH_MD5, "abc", out), 0);
  EXPECT_EQ(out, "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(engine.getHashStringForType(CE_HASH_SHA256, "abc", out), 0);
  EXPECT_EQ(out, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  out = "kept";
  // A type of 2 returns 0 yet leaves the output as it was, so a result of 0 alone does not prove
  // that a digest was written.
  EXPECT_EQ(engine.getHashStringForType(static_cast<CE_HashType>(2), "abc", out), 0);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(engine.getHashStringForType(CE_HASH_SHA256, "", out), 1);
}

TEST(CryptEngineTest, ValuesRoundTripUnderTheirKeyOnly) {
  StoreSandbox sandbox;
  // Zero bytes at positions 1 and 23 would cut the key short if it were handled as a C string,
  // hence also the explicit length of 32.
  const std::string key("\x01\x00\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                        "\x10\x11\x12\x13\x14\x15\x16\x00\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                        32);
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, key);
  ASSERT_TRUE(engine.initialize(CE_ENCRYPTION_DEFAULT, ""));
  // The 16-character text fills exactly one block, the boundary case for padding; the others cover
  // a short text, SQL and quote characters, multi-byte UTF-8 and several blocks.
  for (const std::string& plain : std::vector<std::string>{"p", "it's -- ; \\ \"quoted\"", "Grüße 🌍", std::string(16, 'x'), std::string(100, 'y')}) {
    SCOPED_TRACE(plain);
    std::string cipher, back;
    ASSERT_EQ(engine.encrypt(plain, cipher), CE_OK);
    // A 16-byte block is written as 32 hexadecimal digits.
    EXPECT_EQ(cipher.size() % 32, 0u);
    EXPECT_EQ(cipher.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    ASSERT_EQ(engine.decrypt(cipher, back), CE_OK);
    EXPECT_EQ(back, plain);

    // Another key: the padding or the text check fails, never a wrong value.
    std::string otherKey = key;
    // Flips a single bit, the smallest difference two keys can have.
    otherKey[0] ^= 0x40;
    CryptEngine other(CE_ENCRYPTION_DEFAULT, otherKey);
    ASSERT_TRUE(other.initialize(CE_ENCRYPTION_DEFAULT, ""));
    std::string wrong;
    EXPECT_EQ(other.decrypt(cipher, wrong), CE_DECRYPT_FAILED);
  }
}

TEST(CryptEngineTest, RefusesBadInputsAndKeys) {
  StoreSandbox sandbox;
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, std::string(32, 'k'));
  std::string out;
  EXPECT_EQ(engine.encrypt("x", out), CE_NOT_READY);  // not initialised
  ASSERT_TRUE(engine.initialize(CE_ENCRYPTION_DEFAULT, ""));
  EXPECT_EQ(engine.encrypt("", out), CE_NO_INPUT);
  EXPECT_EQ(engine.decrypt("", out), CE_NO_INPUT);
  std::string cipher;
  ASSERT_EQ(engine.encrypt("value", cipher), CE_OK);
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text breaks one rule of the format. Adding "00" keeps whole bytes but not whole blocks,
  // and 16 digits are 8 bytes, half a block.
  const Case cases[] = {{"odd length", cipher.substr(1)},
                        {"lower case", std::string(cipher.size(), 'a')},
                        {"not hexadecimal", std::string(cipher.size(), 'G')},
                        {"not whole blocks", cipher + "00"},
                        {"half a block", cipher.substr(0, 16)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact code is left open; what counts is that the text is refused.
    EXPECT_NE(engine.decrypt(c.text, out), CE_OK);
  }
  // A 12-byte key still passes initialize; its length is refused when a value is encrypted.
  CryptEngine shortKey(CE_ENCRYPTION_DEFAULT, std::string(12, 'k'));
  ASSERT_TRUE(shortKey.initialize(CE_ENCRYPTION_DEFAULT, ""));
  EXPECT_EQ(shortKey.encrypt("value", out), CE_NOT_READY);  // "No valid Key Length"
}

TEST(CryptEngineTest, DerivedKeysAreFixedPerUserAndMaterial) {
  StoreSandbox sandbox;
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  std::string first, second, other;
  ASSERT_TRUE(engine.generateKeyInternal("material", first));
  ASSERT_TRUE(engine.generateKeyInternal("material", second));
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first, second);
  // Differs from the first material in the case of its last letter alone.
  ASSERT_TRUE(engine.generateKeyInternal("materiaL", other));
  EXPECT_NE(first, other);

  // The home folder stays the same, so the new key must come from the user's name or ids. Values
  // stored for one user are therefore unreadable with another user's key.
  sandbox.user.Set(platform::ConsoleUser{"someone", 4242, 4242, sandbox.home});
  ASSERT_TRUE(engine.generateKeyInternal("material", other));
  EXPECT_NE(first, other);

  // Without key material no key is derived, so an engine without a key cannot start.
  qpm::SetKeyMaterialFileForTesting(sandbox.root + "/absent");
  EXPECT_FALSE(engine.generateKeyInternal("material", other));
  CryptEngine keyless(CE_ENCRYPTION_DEFAULT, "");
  EXPECT_FALSE(keyless.initialize(CE_ENCRYPTION_DEFAULT, ""));
}

TEST(CryptEngineTest, DefaultKeyIsDerivedWhenNoneIsGiven) {
  StoreSandbox sandbox;
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  std::string defaultKey, cipher, back;
  ASSERT_TRUE(engine.generateKey(defaultKey));
  ASSERT_TRUE(engine.initialize(CE_ENCRYPTION_DEFAULT, ""));
  ASSERT_EQ(engine.encrypt("value", cipher), CE_OK);
  // Decrypting with the key from generateKey proves that the engine without a key had derived that
  // same one.
  CryptEngine explicitKey(CE_ENCRYPTION_DEFAULT, defaultKey);
  ASSERT_TRUE(explicitKey.initialize(CE_ENCRYPTION_DEFAULT, ""));
  ASSERT_EQ(explicitKey.decrypt(cipher, back), CE_OK);
  EXPECT_EQ(back, "value");
}

}  // namespace
