// Text operations shared by the whole system: native/UTF-8 conversions (identities on this platform), numbers to
// and from text, GUID strings, Base64, URL percent-encoding, gzip decompression of web responses, splitting,
// joining and replacing, package and dotted versions, URL query parameters and error texts.
//
// Thread rules: stateless free functions; safe from any thread. Functions that take a trailing logger pointer
// (a quil::AbstractLogger*, may be null) log with the tag "StringUtils". Nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/shared_constants.h"

namespace StringUtils {

// A four-part package version, compared field by field: major, minor, patch, build.
struct PackageVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  int64_t build = 0;
};

// Native and UTF-8 strings are the same bytes here; a null text gives an empty string.
bool NativeToUTF8(const char* text, std::string& out, void* logger = nullptr);
bool NativeToUTF8(const std::string& text, std::string& out, void* logger = nullptr);
bool UTF8ToNative(const char* text, std::string& out, void* logger = nullptr);
bool UTF8ToNative(const std::string& text, std::string& out, void* logger = nullptr);
std::string NativeToUTF8(const std::string& text, void* logger = nullptr);
std::string UTF8ToNative(const std::string& text, void* logger = nullptr);
// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsValidUTF8(const std::string& text);

// Leading decimal integer by atoll (UTF8ToLong) and atoi (NativeStringToInt) rules; 0 when there is none.
long long UTF8ToLong(const std::string& text, void* logger = nullptr);
int NativeStringToInt(const std::string& text, void* logger = nullptr);
// Hexadecimal when the text begins with "0x" or "0X", decimal otherwise; 0 when nothing can be read.
long long NativeStringToLong(const std::string& text, void* logger = nullptr);

bool IntToNativeString(int value, std::string& out, void* logger = nullptr);
std::string IntToNativeString(int value);
std::string IntToUTF8(int value);
bool LongToNativeString(long long value, std::string& out);
std::string LongToUTF8(long value);
bool DoubleToNativeString(double value, std::string& out);  // "%f"

// A new random UUID: 36 upper-case hexadecimal characters in 8-4-4-4-12 groups.
bool GUIDString(std::string& out);
// True for GUIDString's form: "8-4-4-4-12" hexadecimal digits, with or without braces around them.
bool IsGUIDString(const std::string& text);

// "Error <n> <strerror text>"; -1 takes the current errno.
std::string GetLastErrorString(int error = -1);

// Byte-wise case mapping of the default locale; multi-byte UTF-8 sequences stay intact.
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);

// Appends the standard padded Base64 form of the bytes to `out`; false for null data or length 0.
bool EncodeDataInBase64(const unsigned char* data, int length, std::string& out, void* logger = nullptr);
bool EncodeDataInBase64(const char* data, int length, std::string& out, void* logger = nullptr);
// Decodes the text up to its NUL, skipping characters outside the Base64 range. On success sets `outLength` and,
// when there are bytes and `out` is not null, *out = new unsigned char[outLength] (the caller deletes with
// delete[]).
bool DecodeBase64Data(const char* text, int length, unsigned char** out, int& outLength, void* logger = nullptr);

// Percent-encodes the UTF-8 text in place; false (unchanged) when it is not valid UTF-8.
bool GetURLEncodedString(std::string& text);
// Replaces every %XX escape by its byte; false (unchanged) when the result is not valid UTF-8. "+" stays "+".
bool GetURLDecodedString(std::string& text);

// The text with &, <, >, " and ' written as entities: safe as XML element text and attribute values.
std::string XmlEscaped(const std::string& text);

// The most a gzip body may decode to: a few compressed bytes can ask for gigabytes.
struct GunzipLimits {
  size_t maxOutputBytes = size_t{64} << 20;
};

// Decompresses gzip data (the gzip format only). True only when the whole stream was decoded to its end; corrupt,
// truncated and non-gzip data, and a stream that decodes to more than `maxOutputBytes`, give false and leave
// `out` empty. An empty input gives an empty output and true.
bool GunzipString(const std::string& compressed, std::string& out);
bool GunzipString(const std::string& compressed, std::string& out, size_t maxOutputBytes);

// Replaces every occurrence of `search`, left to right, without rescanning inserted text.
void Replace(std::string& text, const std::string& search, const std::string& replacement);
// Clears `out` and fills it with the pieces between separators (empty pieces count); returns their number.
int SplitStrings(std::vector<std::string>& out, const std::string& text, const std::string& separator);
std::string CombineStrings(const std::vector<std::string>& pieces, const std::string& separator);

// Sets the fields from the first four "."-separated pieces (atoi rules); missing pieces keep their values.
bool GetPackageVersionFromPackageVersionString(const std::string& text, PackageVersion& version);
int ComparePackageVersion(const PackageVersion& a, const PackageVersion& b);
// Compares the dotted number lists; when one is a prefix of the other the longer one is higher.
int CompareNumericalVersionStrings(const std::string& a, const std::string& b);

// Fills `params` from the URL's query (after the first "?", pieces split on "&", then on "="); no decoding.
// False for an empty URL.
bool GetURLQueryParamsList(const std::string& url, std::map<std::string, std::string>& params);

}  // namespace StringUtils

// One number per "."-separated piece of the text, each read with StringUtils::NativeStringToLong.
std::vector<long long> GetVersionAsArray(const std::string& text);
