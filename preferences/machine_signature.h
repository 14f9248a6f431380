// The machine signature: 32 characters that identify the machine, the source of the fallback preferences key.
// A 4-character format mark, then the first 14 Base64 characters of the signature MD5 of the primary Ethernet
// address (twelve lower-case hexadecimal digits), then the first 14 of the serial number's (the machine id). An
// unreadable source hashes as "EmptyValue"; with neither source a random signature (its own mark and 28 digits)
// stands in, different on every run.
//
// Thread rules: any thread; the random form reseeds the C library's generator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qpm {

// Fills out[0..31] and zero-terminates it; always true.
bool GenerateMachineSignature(char out[33]);

// Internals, public for tests.
bool GetPrimaryMACAddressText(char out[20]);
// The machine's primary Ethernet interfaces (platform/hardware_address.h); false when there is none.
bool FindPrimaryEthernetInterfaces(std::vector<std::string>& interfaces);
// The hardware address of the interfaces, the last one read winning; false when none could be read.
bool GetMACAddressFromInterfaces(const std::vector<std::string>& interfaces, uint8_t address[6]);
bool GetPlatformSerialNumberText(char out[33]);
void HashTextToBase64(const char* text, size_t length, std::string& out);
void GenerateRandomSignature(char out[33]);
char HexDigitChar(int value);
size_t Base64EncodeBytes(const unsigned char* bytes, size_t length, std::string& out);

inline constexpr char kSignatureEmptyValue[] = "EmptyValue";

}  // namespace qpm
