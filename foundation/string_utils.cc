/*
 * Converts, encodes, splits and compares text without keeping state between calls. Functions that
 * rewrite their argument build the result in a local string and assign it last, so a failed URL
 * conversion leaves the caller's text alone. Version handling is layered: SplitStrings cuts the
 * text at dots, the number readers turn pieces into integers, and the comparisons walk those from
 * left to right. GetVersionAsArray stands outside the namespace but is called from within it and
 * calls back into it.
 */
#include "foundation/string_utils.h"

#include <uuid/uuid.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "foundation/internal/utf8.h"
#include "foundation/log_route.h"

namespace StringUtils {

bool IsValidUTF8(const std::string& text) { return QUILUtils::internal::IsValidUTF8(text); }

namespace {

constexpr char kTag[] = "StringUtils";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kEncodeInvalidArguments[] = "Invalid arguments to utilEncodeDataInBase64.";
constexpr char kDecodeInvalidArguments[] = "Invalid arguments to utilDecodeBase64Data.";
constexpr char kDecodeFailed[] = "Failed to decode from base 64.";
// Besides letters and digits these stay unescaped in URL encoding.
constexpr char kURLUnreserved[] = "-_.!~*'()";

std::string Format(const char* format, auto value) {
  // snprintf returns the length the full text needs, not what fitted, so the result must stay
  // below 64 characters. The integer formats used here need at most 20, as in
  // "-9223372036854775808".
  char buffer[64];
  int n = std::snprintf(buffer, sizeof(buffer), format, value);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // GetURLDecodedString relies on the negative value to tell a non-hex character from the digit 0.
  return -1;
}

// A character of the decoder's range: '0' (48) to 'z' (122), '+' and '/'. The punctuation inside the range and
// "=" decode as 0.
bool CountsInBase64(unsigned char c) { return (c >= 48 && c <= 122) || c == '+' || c == '/'; }

unsigned int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

bool NativeToUTF8(const char* text, std::string& out, void*) {
  out = text ? text : "";
  return true;
}
bool NativeToUTF8(const std::string& text, std::string& out, void*) {
  out = text;
  return true;
}
bool UTF8ToNative(const char* text, std::string& out, void*) {
  out = text ? text : "";
  return true;
}
bool UTF8ToNative(const std::string& text, std::string& out, void*) {
  out = text;
  return true;
}
std::string NativeToUTF8(const std::string& text, void*) { return text; }
std::string UTF8ToNative(const std::string& text, void*) { return text; }

long long UTF8ToLong(const std::string& text, void*) { return std::atoll(text.c_str()); }
int NativeStringToInt(const std::string& text, void*) { return std::atoi(text.c_str()); }

long long NativeStringToLong(const std::string& text, void*) {
  if (text.empty()) return 0;
  std::istringstream stream(text);
  // The stream reads decimal unless told otherwise, so "0x1F" gives 31 while "010" gives 10, not
  // octal 8.
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) stream >> std::hex;
  long long value = 0;
  stream >> value;
  // An out-of-range number also sets the fail state and so gives 0, not the largest value;
  // trailing text does not, so "12abc" gives 12.
  if (stream.fail()) return 0;
  return value;
}

bool IntToNativeString(int value, std::string& out, void*) {
  out = Format("%d", value);
  return true;
}
std::string IntToNativeString(int value) { return Format("%d", value); }
std::string IntToUTF8(int value) { return Format("%d", value); }
bool LongToNativeString(long long value, std::string& out) {
  out = Format("%lld", value);
  return true;
}
std::string LongToUTF8(long value) { return Format("%ld", value); }

bool DoubleToNativeString(double value, std::string& out) {
  // "%f" of a large double needs more than a small buffer.
  int n = std::snprintf(nullptr, 0, "%f", value);
  if (n < 0) return false;
  std::string text(static_cast<size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  out = text;
  return true;
}

bool GUIDString(std::string& out) {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // Room for 36 characters and the NUL that uuid_unparse_upper appends; the NUL is not copied to
  // the result.
  char text[37];
  uuid_unparse_upper(uuid, text);
  out.assign(text, 36);
  return true;
}

bool IsGUIDString(const std::string& text) {
  std::string digits = text;
  // Braces are dropped only as a pair around exactly 36 characters; a single brace leaves a wrong
  // length and fails the next test.
  if (digits.size() == 38 && digits.front() == '{' && digits.back() == '}') digits = digits.substr(1, 36);
  if (digits.size() != 36) return false;
  for (size_t i = 0; i < digits.size(); ++i) {
    // The dashes follow groups of 8, 4, 4 and 4 digits: 8, 8+1+4 = 13, then 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? digits[i] != '-' : std::isxdigit(static_cast<unsigned char>(digits[i])) == 0) return false;
  }
  return true;
}

std::string GetLastErrorString(int error) {
  // errno is copied before anything else runs, since later library calls may change it; callers
  // using the default must likewise call this straight after the failure.
  if (error == -1) error = errno;
  return "Error " + Format("%d", error) + " " + std::strerror(error);
}

std::string ToLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only ASCII bytes are mapped: lead and continuation bytes of UTF-8 are 0x80 or above, so "ÄB"
    // becomes "Äb".
    if (u < 0x80) c = static_cast<char>(std::tolower(u));
  }
  return out;
}

std::string ToUpper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) c = static_cast<char>(std::toupper(u));
  }
  return out;
}

bool EncodeDataInBase64(const unsigned char* data, int length, std::string& out, void* logger) {
  if (data == nullptr || length <= 0) {
    QUILUtils::LogMessage(logger, quil::QUIL_LOG_WARN, kTag, "%s", kEncodeInvalidArguments);
    return false;
  }
  const size_t n = static_cast<size_t>(length);
  // Existing text in the output is kept. Each started group of three bytes takes four characters:
  // 4 bytes need (4+2)/3*4 = 8.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    unsigned int v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // One byte left over gives two characters and "==", so "M" becomes "TQ=="; two left over give
  // three and "=", so "Ma" becomes "TWE=".
  if (n - i == 1) {
    unsigned int v = data[i] << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    unsigned int v = (data[i] << 16) | (data[i + 1] << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return true;
}

bool EncodeDataInBase64(const char* data, int length, std::string& out, void* logger) {
  return EncodeDataInBase64(reinterpret_cast<const unsigned char*>(data), length, out, logger);
}

bool DecodeBase64Data(const char* text, int length, unsigned char** out, int& outLength, void* logger) {
  // The length is tested for 0 and not used again; the loop stops at the NUL, so the text must be
  // NUL-terminated.
  if (text == nullptr || length == 0) {
    QUILUtils::LogMessage(logger, quil::QUIL_LOG_WARN, kTag, "%s", kDecodeInvalidArguments);
    return false;
  }
  std::string bytes;
  unsigned char group[4];
  int count = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!CountsInBase64(c)) continue;
    group[count++] = c;
    if (count < 4) continue;
    count = 0;
    // Padding may fill only the last place or the last two: "TWE=" and "TQ==" pass, while "T==="
    // and "TQ=x" fail.
    if (group[0] == '=' || group[1] == '=' || (group[2] == '=' && group[3] != '=')) {
      QUILUtils::LogMessage(logger, quil::QUIL_LOG_WARN, kTag, "%s", kDecodeFailed);
      return false;
    }
    // "=" counts as 0 here and the bytes it stands for are dropped below: "TQ==" gives 0x4D0000,
    // of which only 0x4D is kept.
    unsigned int v = (Base64Value(group[0]) << 18) | (Base64Value(group[1]) << 12) | (Base64Value(group[2]) << 6) |
                     Base64Value(group[3]);
    bytes += static_cast<char>((v >> 16) & 0xFF);
    if (group[2] != '=') bytes += static_cast<char>((v >> 8) & 0xFF);
    if (group[3] != '=') bytes += static_cast<char>(v & 0xFF);
  }
  // One to three characters left over mean an incomplete group, so unpadded text such as "TQ" is
  // rejected.
  if (count != 0) {
    QUILUtils::LogMessage(logger, quil::QUIL_LOG_WARN, kTag, "%s", kDecodeFailed);
    return false;
  }
  outLength = static_cast<int>(bytes.size());
  // When nothing was decoded, as for text of line breaks only, the call succeeds with length 0 and
  // leaves *out untouched; a caller that deletes it must set it to null beforehand.
  if (!bytes.empty() && out != nullptr) {
    *out = new unsigned char[bytes.size()];
    std::memcpy(*out, bytes.data(), bytes.size());
  }
  return true;
}

bool GetURLEncodedString(std::string& text) {
  if (!QUILUtils::internal::IsValidUTF8(text)) return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The 0x80 test keeps the locale from letting non-ASCII bytes through as letters: "é" becomes
    // "%C3%A9". "/" and "&" are escaped too, so pass single URL components, not whole URLs.
    if (std::isalnum(c) && c < 0x80) {
      out += ch;
    } else if (c != 0 && std::strchr(kURLUnreserved, ch) != nullptr) {
      // strchr also matches the terminating NUL, so the c != 0 test is what sends a NUL byte to
      // the escape branch as "%00".
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  text = out;
  return true;
}

std::string XmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so inserted entities are not escaped again, but text
  // that is already escaped is: "&amp;" becomes "&amp;amp;".
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

bool GetURLDecodedString(std::string& text) {
  if (text.empty()) return true;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands. Decoded bytes are not scanned
    // again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Checked on the whole result because one character may span several escapes: "%C3%A9" is valid,
  // "%C3" alone is not.
  if (!QUILUtils::internal::IsValidUTF8(out)) return false;
  text = out;
  return true;
}

bool GunzipString(const std::string& compressed, std::string& out) {
  return GunzipString(compressed, out, GunzipLimits{}.maxOutputBytes);
}

bool GunzipString(const std::string& compressed, std::string& out, size_t maxOutputBytes) {
  out.clear();
  if (compressed.empty()) return true;
  z_stream stream{};
  // 15 selects the largest window and adding 16 makes zlib accept the gzip wrapper only.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
  const size_t inputSize = compressed.size();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  int result = Z_OK;
  std::string buffer;
  size_t produced = 0;
  size_t inputLeft = inputSize;
  try {
    // With a limit of 10 and 8 input bytes the buffer starts at 8 and grows to min(12, 11) = 11.
    // Output of exactly 10 bytes reaches the stream's end and passes; an 11th byte breaks the loop
    // or fails the final test.
    buffer.resize(std::min(inputSize, maxOutputBytes));
    while (true) {
      if (produced == buffer.size()) {
        // Grow by half the input, or by half the buffer once that is larger, so that highly compressed data does
        // not regrow the buffer thousands of times; never past the limit, and one byte over it shows the stream
        // wants more.
        if (produced > maxOutputBytes) break;
        const size_t grown = buffer.size() + std::max<size_t>({inputSize / 2, buffer.size() / 2, 1});
        buffer.resize(std::min(grown, maxOutputBytes + 1));
      }
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data() + produced);
      // zlib counts in 32 bits, so larger buffers are offered in chunks. next_in is not set again
      // because inflate advances it; next_out is, because resize may move the buffer.
      stream.avail_out = static_cast<uInt>(std::min<size_t>(buffer.size() - produced, UINT32_MAX));
      const uInt inputChunk = static_cast<uInt>(std::min<size_t>(inputLeft, UINT32_MAX));
      stream.avail_in = inputChunk;
      const uInt outputChunk = stream.avail_out;
      result = inflate(&stream, Z_PARTIAL_FLUSH);
      produced += outputChunk - stream.avail_out;
      inputLeft -= inputChunk - stream.avail_in;
      // Truncated input ends here as well: once inflate can make no progress it returns
      // Z_BUF_ERROR, not Z_OK.
      if (result != Z_OK) break;
    }
  } catch (const std::bad_alloc&) {
    // Handled as a result code so that inflateEnd below still frees zlib's state.
    result = Z_MEM_ERROR;
  }
  if (inflateEnd(&stream) != Z_OK) return false;
  if (result != Z_STREAM_END || produced > maxOutputBytes) return false;
  out.assign(buffer.data(), produced);
  return true;
}

void Replace(std::string& text, const std::string& search, const std::string& replacement) {
  // An empty search would match at the same place forever.
  if (search.empty()) return;
  std::string out;
  size_t from = 0;
  while (true) {
    size_t at = text.find(search, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += replacement;
    from = at + search.size();
  }
  // Each match moves the position forward by at least one, so 0 means there was none and the text
  // stays as it is.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = out;
}

int SplitStrings(std::vector<std::string>& out, const std::string& text, const std::string& separator) {
  // The text must not be an element of the output vector, because clearing destroys it before it
  // is read. Empty text gives no pieces, while "a,,b," split on "," gives four: "a", "", "b" and
  // "".
  out.clear();
  if (text.empty()) return 0;
  if (separator.empty()) {
    out.push_back(text);
    return 1;
  }
  size_t from = 0;
  while (true) {
    size_t at = text.find(separator, from);
    if (at == std::string::npos) {
      out.push_back(text.substr(from));
      break;
    }
    out.push_back(text.substr(from, at - from));
    from = at + separator.size();
  }
  return static_cast<int>(out.size());
}

std::string CombineStrings(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

bool GetPackageVersionFromPackageVersionString(const std::string& text, PackageVersion& version) {
  std::vector<std::string> pieces;
  SplitStrings(pieces, text, kDot);
  int64_t* fields[] = {&version.major, &version.minor, &version.patch, &version.build};
  // Pieces pass through int although the fields are 64-bit, so each number must fit an int. "12.3"
  // sets major and minor only, and an empty piece sets 0.
  for (size_t i = 0; i < pieces.size() && i < 4; ++i) *fields[i] = NativeStringToInt(pieces[i]);
  return true;
}

int ComparePackageVersion(const PackageVersion& a, const PackageVersion& b) {
  const int64_t left[] = {a.major, a.minor, a.patch, a.build};
  const int64_t right[] = {b.major, b.minor, b.patch, b.build};
  // The first differing field decides, by number and not by text, so 1.10 ranks above 1.9.
  for (int i = 0; i < 4; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}

int CompareNumericalVersionStrings(const std::string& a, const std::string& b) {
  const std::vector<long long> left = GetVersionAsArray(a);
  const std::vector<long long> right = GetVersionAsArray(b);
  const size_t common = std::min(left.size(), right.size());
  for (size_t i = 0; i < common; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  // Equal so far, so the count decides: "1.2" ranks below "1.2.0", and empty text, having no
  // numbers, below any version.
  if (left.size() < right.size()) return -1;
  if (left.size() > right.size()) return 1;
  return 0;
}

bool GetURLQueryParamsList(const std::string& url, std::map<std::string, std::string>& params) {
  if (url.empty()) return false;
  size_t question = url.find('?');
  // No query counts as success. The map is not cleared here or below, so entries from before the
  // call remain.
  if (question == std::string::npos) return true;
  std::vector<std::string> pieces;
  SplitStrings(pieces, url.substr(question + 1), "&");
  for (const std::string& piece : pieces) {
    std::vector<std::string> parts;
    // "b" without "=" is skipped, while "a=" stores an empty value. For a repeated name the last
    // value wins.
    if (SplitStrings(parts, piece, "=") < 2) continue;
    params[parts[0]] = parts[1];
  }
  return true;
}

}  // namespace StringUtils

std::vector<long long> GetVersionAsArray(const std::string& text) {
  std::vector<std::string> pieces;
  StringUtils::SplitStrings(pieces, text, kDot);
  std::vector<long long> numbers;
  numbers.reserve(pieces.size());
  // Pieces that are empty or hold no number count as 0, so "1..3" gives 1, 0, 3; empty text gives
  // an empty list.
  for (const std::string& piece : pieces) numbers.push_back(StringUtils::NativeStringToLong(piece));
  return numbers;
}
