/*
 * Checks the 32-character machine signature, built from a 4-character prefix and two 14-character
 * halves, one from the hardware address and one from the machine id. The sandbox provides both
 * sources, so a test can take either away and compare with fixed texts.
 */
#include "preferences/machine_signature.h"

#include <gtest/gtest.h>

#include <cctype>

#include "preferences/tests/store_sandbox.h"

namespace {

using qpmtest::StoreSandbox;

// First 14 Base64 characters of the signature MD5 of each source text.
constexpr char kAddressHalf[] = "q88UAgGPb0Capr";    // "0a1b2c3d4e5f"
constexpr char kMachineIdHalf[] = "Wz4YhEGkfdUiVc";  // "0123456789abcdef0123456789abcdef"
// Fills the half of whichever source is missing while the other is present.
constexpr char kEmptyHalf[] = "3aCBcgX4z7bQtM";      // "EmptyValue"

std::string Signature() {
  char out[33];
  // The filler makes a missing terminator or an unwritten character show up.
  memset(out, 'z', sizeof(out));
  EXPECT_TRUE(qpm::GenerateMachineSignature(out));
  EXPECT_EQ(out[32], '\0');
  return out;
}

TEST(MachineSignatureTest, HalvesComeFromTheAddressAndTheMachineId) {
  struct Case {
    const char* name;
    bool address;
    bool machineId;
    std::string expected;
  };
  const Case cases[] = {
      {"both sources", true, true, std::string("AQ7M") + kAddressHalf + kMachineIdHalf},
      {"no address", false, true, std::string("AQ7M") + kEmptyHalf + kMachineIdHalf},
      {"no machine id", true, false, std::string("AQ7M") + kAddressHalf + kEmptyHalf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case brings back the source that the case before removed.
    StoreSandbox inner;
    if (!c.address) inner.address.address.reset();
    if (!c.machineId) std::filesystem::remove(inner.root + "/etc/machine-id");
    EXPECT_EQ(Signature(), c.expected);
    EXPECT_EQ(Signature(), c.expected);  // stable across runs
  }
}

TEST(MachineSignatureTest, WithoutEitherSourceItIsRandomDigits) {
  StoreSandbox sandbox;
  sandbox.address.address.reset();
  std::filesystem::remove(sandbox.root + "/etc/machine-id");
  const std::string signature = Signature();
  ASSERT_EQ(signature.size(), 32u);
  EXPECT_EQ(signature.substr(0, 4), "ZR0N");
  // The digits are random, so the form is checked and not a value; the different prefix marks such
  // a signature.
  for (char c : signature.substr(4)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << signature;
}

TEST(MachineSignatureTest, AddressTextAndDigitCharacters) {
  StoreSandbox sandbox;
  // Bytes below 0x10 must keep their leading zero: 0x0F gives "0f".
  sandbox.address.address = platform::HardwareAddress{0xAB, 0x00, 0x0F, 0xF0, 0x12, 0xFF};
  char text[20];
  ASSERT_TRUE(qpm::GetPrimaryMACAddressText(text));
  EXPECT_STREQ(text, "ab000ff012ff");
  // Values outside 0 to 15 give 'U' instead of reading past the digits.
  const std::pair<int, char> digits[] = {{0, '0'}, {9, '9'}, {10, 'A'}, {15, 'F'}, {16, 'U'}, {-1, 'U'}};
  for (const auto& [value, expected] : digits) EXPECT_EQ(qpm::HexDigitChar(value), expected) << value;
  std::string base64;
  const unsigned char bytes[] = {0xFF, 0x00, 0x10, 0x20};
  // Three bytes make four characters and the one left over makes two plus "==", 8 in total.
  EXPECT_EQ(qpm::Base64EncodeBytes(bytes, 4, base64), 8u);
  EXPECT_EQ(base64, "/wAQIA==");
}

}  // namespace
