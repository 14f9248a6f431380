/*
 * Builds a 32-character text from two machine sources by hashing each one and keeping the start of
 * its Base64 form. GenerateMachineSignature drives the rest: it reads the address and the serial,
 * puts a fixed text in place of one missing source and turns to random digits when both are
 * missing. Results go into the caller's arrays, which have room for the terminating zero.
 */
#include "preferences/machine_signature.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/hardware_address.h"
#include "platform/os_info.h"
#include "preferences/signature_md5.h"

namespace qpm {
namespace {

// The format marks: the first character of the signature's mark is HexDigitChar(kMarkNumber).
constexpr int kMarkNumber = 10;
constexpr char kMarkRest[] = "Q7M";
constexpr char kRandomMark[] = "ZR0N";
constexpr size_t kSignatureLength = 32;
// The mark and two halves fill the signature: 4 + 14 + 14 = 32. A 16-byte digest encodes to 24
// characters, so the first 14 never reach the "=" padding.
constexpr size_t kHalfLength = 14;
constexpr size_t kRandomDigits = 28;
// The longest serial text taken: the machine id's 32 characters.
constexpr size_t kSerialMaxLength = 32;
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

char HexDigitChar(int value) {
  if (value >= 0 && value <= 9) return static_cast<char>('0' + value);
  if (value >= 10 && value <= 15) return static_cast<char>('A' + value - 10);
  return 'U';
}

// Bytes missing from the last group count as zero, and "=" replaces the characters they would have
// given. The single byte 0x4D gives indexes 19 and 16, hence "TQ==".
size_t Base64EncodeBytes(const unsigned char* bytes, size_t length, std::string& out) {
  out.clear();
  for (size_t i = 0; i < length; i += 3) {
    const unsigned b0 = bytes[i];
    const unsigned b1 = i + 1 < length ? bytes[i + 1] : 0;
    const unsigned b2 = i + 2 < length ? bytes[i + 2] : 0;
    out.push_back(kBase64Alphabet[b0 >> 2]);
    out.push_back(kBase64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
    out.push_back(i + 1 < length ? kBase64Alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=');
    out.push_back(i + 2 < length ? kBase64Alphabet[b2 & 0x3F] : '=');
  }
  return out.size();
}

void HashTextToBase64(const char* text, size_t length, std::string& out) {
  MD5Context context;
  MD5Init(context);
  MD5Update(context, reinterpret_cast<const uint8_t*>(text), length);
  uint8_t digest[16];
  MD5Final(digest, context);
  Base64EncodeBytes(digest, sizeof(digest), out);
}

bool FindPrimaryEthernetInterfaces(std::vector<std::string>& interfaces) {
  interfaces = platform::PrimaryEthernetInterfaces();
  return !interfaces.empty();
}

bool GetMACAddressFromInterfaces(const std::vector<std::string>& interfaces, uint8_t address[6]) {
  bool found = false;
  for (const std::string& name : interfaces) {
    const std::optional<platform::HardwareAddress> read = platform::InterfaceHardwareAddress(name);
    // An unreadable interface is skipped; `address` keeps the caller's bytes when none can be
    // read.
    if (!read) continue;
    std::memcpy(address, read->data(), read->size());
    found = true;
  }
  return found;
}

bool GetPrimaryMACAddressText(char out[20]) {
  std::vector<std::string> interfaces;
  if (!FindPrimaryEthernetInterfaces(interfaces)) return false;
  uint8_t address[6] = {};
  if (!GetMACAddressFromInterfaces(interfaces, address)) return false;
  std::snprintf(out, 20, "%02x%02x%02x%02x%02x%02x", address[0], address[1], address[2], address[3], address[4],
                address[5]);
  return true;
}

bool GetPlatformSerialNumberText(char out[33]) {
  std::string serial;
  if (!platform::ReadMachineId(serial)) return false;
  size_t begin = 0, end = serial.size();
  while (begin < end && IsBlank(serial[begin])) ++begin;
  while (end > begin && IsBlank(serial[end - 1])) --end;
  serial = serial.substr(begin, end - begin);
  // An overlong serial is refused, not cut, so the copy with its zero fits the 33 bytes of `out`.
  if (serial.empty() || serial.size() > kSerialMaxLength) return false;
  std::memcpy(out, serial.c_str(), serial.size() + 1);
  return true;
}

void GenerateRandomSignature(char out[33]) {
  std::memset(out, 0, kSignatureLength + 1);
  std::memcpy(out, kRandomMark, 4);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  size_t at = 4;
  while (at < 4 + kRandomDigits) {
    int value;
    do {
      value = std::rand();
    } while (value == 0);
    // Digits are taken from the low end, so 1203 is appended as "3021"; the last number is cut
    // once 28 digits are there.
    for (; value > 0 && at < 4 + kRandomDigits; value /= 10) out[at++] = static_cast<char>('0' + value % 10);
  }
}

// The mark fills positions 0 to 3, the address hash 4 to 17 and the serial hash 18 to 31. The
// first memset leaves the terminating zero at 32.
bool GenerateMachineSignature(char out[33]) {
  std::memset(out, 0, kSignatureLength + 1);
  char address[20] = {};
  char serial[33] = {};
  const bool haveAddress = GetPrimaryMACAddressText(address);
  const bool haveSerial = GetPlatformSerialNumberText(serial);
  if (!haveAddress) std::strcpy(address, kSignatureEmptyValue);
  if (!haveSerial) std::strcpy(serial, kSignatureEmptyValue);
  if (!haveAddress && !haveSerial) {
    GenerateRandomSignature(out);
    return true;
  }
  out[0] = HexDigitChar(kMarkNumber);
  std::memcpy(out + 1, kMarkRest, 3);
  std::string hash;
  HashTextToBase64(address, std::strlen(address), hash);
  std::memcpy(out + 4, hash.data(), kHalfLength);
  HashTextToBase64(serial, std::strlen(serial), hash);
  std::memcpy(out + 4 + kHalfLength, hash.data(), kHalfLength);
  return true;
}

}  // namespace qpm
