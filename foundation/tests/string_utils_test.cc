/*
 * Runs StringUtils against tables of inputs and expected results, from base64 and number
 * conversion to URL escapes, gzip, splitting and versions. Small helpers wrap the calls: Encode
 * and Decode hide the raw buffers, while Gzip and GzipZeros build their input with zlib, so the
 * decoder is checked against another producer. Output strings often start with a marker such as
 * "stale" or "keep", which shows whether a call replaces, extends or leaves alone what the caller
 * passed in. Tests that expect log lines create a LogCapture before making the calls.
 */
#include "foundation/string_utils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "testsupport/log_capture.h"

namespace {

using testing_log::LogCapture;

// The encoder refuses zero bytes, so callers must pass at least one. A failed expectation does not
// stop the test; the string is returned as it stands.
std::string Encode(const std::string& bytes) {
  std::string out;
  EXPECT_TRUE(StringUtils::EncodeDataInBase64(bytes.data(), static_cast<int>(bytes.size()), out));
  return out;
}

// Decodes and returns the bytes, or nullopt on failure.
std::optional<std::string> Decode(const std::string& text) {
  unsigned char* buffer = nullptr;
  int length = -1;
  if (!StringUtils::DecodeBase64Data(text.c_str(), static_cast<int>(text.size()), &buffer, length)) {
    EXPECT_EQ(buffer, nullptr);
    return std::nullopt;
  }
  // On success the caller owns the array, and this pointer releases it with delete[] even if
  // building the string throws.
  std::unique_ptr<unsigned char[]> owned(buffer);
  return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
}

std::string Gzip(const std::string& data) {
  z_stream stream{};
  // 31 is zlib's largest window size, 15, plus 16 to ask for a gzip header and trailer instead of
  // the zlib ones.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // A single deflate call with Z_FINISH reports Z_STREAM_END only when the whole output fits, so
  // the buffer starts at an upper bound and is cut to total_out afterwards.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A gzip stream of `size` zero bytes, made without holding them all.
std::string GzipZeros(size_t size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char chunk[1 << 16];
  for (size_t left = size;;) {
    const size_t piece = std::min(left, zeros.size());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(piece);
    left -= piece;
    // The last piece must carry Z_FINISH, or the trailer would not be written. For 16 MiB the
    // sixteenth piece of 1 MiB brings left to 0; a size of 0 finishes at once with an empty piece.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full chunk means deflate may hold more output, so it is called again with a fresh chunk.
    // Room left over means this piece is used up and the next one may replace next_in.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(chunk);
      stream.avail_out = sizeof chunk;
      rc = deflate(&stream, flush);
      out.append(chunk, sizeof chunk - stream.avail_out);
    } while (stream.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  return out;
}

TEST(StringUtilsTest, Base64EncodesRfcVectorsAndAppends) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Encode(bytes), text) << text;
  // The encoder appends to the string, so a caller that reuses one must clear it first.
  std::string out = "x:";
  ASSERT_TRUE(StringUtils::EncodeDataInBase64("ab", 2, out));
  EXPECT_EQ(out, "x:YWI=");
}

TEST(StringUtilsTest, Base64EncodeRefusesEmptyInput) {
  LogCapture log;
  std::string out = "keep";
  EXPECT_FALSE(StringUtils::EncodeDataInBase64(static_cast<const char*>(nullptr), 3, out));
  EXPECT_FALSE(StringUtils::EncodeDataInBase64("abc", 0, out));
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_WARN, "Invalid arguments to utilEncodeDataInBase64."));
  EXPECT_EQ(log.lines()[0].className, "StringUtils");
}

TEST(StringUtilsTest, Base64DecodeTable) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"YWJj", "abc"},
      {"YW\nJ j", "abc"},           // blanks and line breaks are skipped
      {"YQ==YQ==", "aa"},           // padded groups one after the other
      {"YQ== YQ==", "aa"},
      {"YWI=", "ab"},
      {"Zm9v-YmFy", "foobar"},      // hyphen skipped
      {"YWJ", std::nullopt},        // three counted characters at the end
      {"=QQQ", std::nullopt},       // "=" in the first place
      {"Q=QQ", std::nullopt},       // "=" in the second place
      {"QQ=Q", std::nullopt},       // "=" in the third place needs one in the fourth
      {"AP8=", std::string("\0\xff", 2)},
  };
  // Padding closes a group, not the text. In "YQ==", Y is 24 and Q is 16, together 011000 010000;
  // the first eight bits are "a" and the last four are dropped. A second such group simply adds
  // another byte.
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(StringUtilsTest, Base64DecodeFailuresLog) {
  LogCapture log;
  EXPECT_EQ(Decode("YWJ"), std::nullopt);
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_WARN, "Failed to decode from base 64."));
  int length = 0;
  // A null buffer is allowed, as the length-only test shows, so these two calls are refused for
  // the null text and the zero length.
  EXPECT_FALSE(StringUtils::DecodeBase64Data(nullptr, 4, nullptr, length));
  EXPECT_FALSE(StringUtils::DecodeBase64Data("YWJj", 0, nullptr, length));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_WARN, "Invalid arguments to utilDecodeBase64Data."));
}

TEST(StringUtilsTest, Base64DecodeWithoutBufferGivesLengthOnly) {
  int length = -1;
  ASSERT_TRUE(StringUtils::DecodeBase64Data("YWJj", 4, nullptr, length));
  EXPECT_EQ(length, 3);
  unsigned char* buffer = nullptr;
  // Text with nothing to decode succeeds with length 0 and no array, unlike a zero-length
  // argument, which fails. Callers must therefore not take success to mean a non-null buffer.
  ASSERT_TRUE(StringUtils::DecodeBase64Data(" \n", 2, &buffer, length));  // nothing counted
  EXPECT_EQ(length, 0);
  EXPECT_EQ(buffer, nullptr);
}

TEST(StringUtilsTest, Base64RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Starts at 1 because Encode needs input. Lengths 1, 38 and 75 leave remainders 1, 2 and 0 on
  // division by 3, so two, one and no padding characters are each met.
  for (size_t n = 1; n <= bytes.size(); n += 37) EXPECT_EQ(Decode(Encode(bytes.substr(0, n))), bytes.substr(0, n));
}

TEST(StringUtilsTest, NumbersFromText) {
  // The two conversions differ on a hex prefix: the first reads decimal and stops at the "x" of
  // "0x10", giving 0, while the second gives 16. Text without a number gives 0 in both, so 0 does
  // not prove that a number was there.
  struct Case {
    const char* text;
    long long atollValue;
    long long streamValue;
  } cases[] = {
      {"  42abc", 42, 42}, {"-7", -7, -7},     {"+5", 5, 5},       {"abc", 0, 0},
      {"", 0, 0},          {"0x10", 0, 16},    {"0X1f", 0, 31},    {"9223372036854775807", 9223372036854775807LL,
                                                                    9223372036854775807LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringUtils::UTF8ToLong(c.text), c.atollValue) << c.text;
    EXPECT_EQ(StringUtils::NativeStringToLong(c.text), c.streamValue) << c.text;
    EXPECT_EQ(StringUtils::NativeStringToInt(c.text), static_cast<int>(std::atoi(c.text))) << c.text;
  }
}

TEST(StringUtilsTest, NumbersToText) {
  std::string out;
  ASSERT_TRUE(StringUtils::IntToNativeString(-12, out));
  EXPECT_EQ(out, "-12");
  EXPECT_EQ(StringUtils::IntToUTF8(7), "7");
  // The smallest value is written as a subtraction because 9223372036854775808 does not fit in a
  // long long before the minus sign is applied.
  ASSERT_TRUE(StringUtils::LongToNativeString(-9223372036854775807LL - 1, out));
  EXPECT_EQ(out, "-9223372036854775808");
  EXPECT_EQ(StringUtils::LongToUTF8(1234567890123L), "1234567890123");
  ASSERT_TRUE(StringUtils::DoubleToNativeString(1.5, out));
  EXPECT_EQ(out, "1.500000");
  // Large values keep plain notation with six decimals and no exponent. 1e20 has an exact double,
  // so the expected digits do not depend on rounding.
  ASSERT_TRUE(StringUtils::DoubleToNativeString(1e20, out));
  EXPECT_EQ(out, "100000000000000000000.000000");
}

TEST(StringUtilsTest, GuidsAreUpperCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string guid;
    ASSERT_TRUE(StringUtils::GUIDString(guid));
    ASSERT_EQ(guid.size(), 36u);
    for (size_t k = 0; k < guid.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(guid[k], '-');
      } else {
        // isxdigit accepts "a" to "f" as well, so the lower-case check is what enforces capitals.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(guid[k])) && !std::islower(guid[k])) << guid;
      }
    }
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(StringUtilsTest, LastErrorString) {
  EXPECT_EQ(StringUtils::GetLastErrorString(2), std::string("Error 2 ") + std::strerror(2));
  // With -1 the code comes from errno, which is set right before the call because other library
  // calls may change it.
  errno = EACCES;
  EXPECT_EQ(StringUtils::GetLastErrorString(-1), "Error " + std::to_string(EACCES) + " " + std::strerror(EACCES));
}

TEST(StringUtilsTest, CaseMappingKeepsUtf8) {
  // Only ASCII letters change case. "Ä" has a lower-case form but stays, since its UTF-8 bytes are
  // passed through untouched.
  EXPECT_EQ(StringUtils::ToLower("AbC-Ä"), "abc-Ä");
  EXPECT_EQ(StringUtils::ToUpper("abc-é"), "ABC-é");
}

TEST(StringUtilsTest, UrlEncoding) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"-_.!~*'()", "-_.!~*'()"},
      {":/?#[]@$&+,;=", "%3A%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    EXPECT_TRUE(StringUtils::GetURLEncodedString(text));
    EXPECT_EQ(text, c.out);
    // Decoding turns "+" into a blank, so the round trip works only because the encoder writes a
    // blank as "%20" and a real plus as "%2B".
    EXPECT_TRUE(StringUtils::GetURLDecodedString(text));
    EXPECT_EQ(text, c.in);
  }
  // The byte 0xFF cannot occur in UTF-8. The encoder works in place, so on refusal it must leave
  // the text as it was.
  std::string invalid = "a\xff";
  EXPECT_FALSE(StringUtils::GetURLEncodedString(invalid));
  EXPECT_EQ(invalid, "a\xff");
}

TEST(StringUtilsTest, UrlDecoding) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"a+b%20c", true, "a+b c"},  {"%2525", true, "%25"},      {"%zz%4", true, "%zz%4"},
      {"%C3%A9", true, "é"},       {"%FF", false, "%FF"},       {"%C3", false, "%C3"},
      {"%ED%A0%80", false, "%ED%A0%80"},  // a surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Decoding makes one pass: "%2525" becomes "%25" and not "%". Broken escapes such as "%zz"
    // stay as text and still count as success, whereas bytes that do not form UTF-8 fail and
    // restore nothing, as the text is never changed.
    std::string text = c.in;
    EXPECT_EQ(StringUtils::GetURLDecodedString(text), c.ok) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(StringUtilsTest, GunzipDecodesWholeStreams) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 3);
  // The 1 MiB of zeros shrinks to a tiny fraction of its size, so the output length cannot be
  // estimated from the input length.
  for (const std::string& data : {std::string("hello"), big, std::string(1 << 20, '\0')}) {
    std::string out = "stale";
    ASSERT_TRUE(StringUtils::GunzipString(Gzip(data), out));
    EXPECT_EQ(out, data);
  }
  std::string out = "stale";
  // Empty input counts as success and still clears the old output.
  EXPECT_TRUE(StringUtils::GunzipString("", out));
  EXPECT_EQ(out, "");
}

TEST(StringUtilsTest, GunzipFailsUnlessTheStreamEnds) {
  const std::string good = Gzip(std::string(5000, 'x') + "tail");
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string badCrc = good;
  // The gzip trailer is four bytes of CRC and four of length, so the sixth byte from the end lies
  // in the CRC. The compressed data stays intact and just the checksum disagrees.
  badCrc[badCrc.size() - 6] ^= 1;
  const std::string cases[] = {
      "not gzip at all, plain text",
      good.substr(0, good.size() / 2),  // truncated
      good.substr(0, good.size() - 1),  // trailer cut
      corrupt,
      badCrc,
      "x",
  };
  for (const std::string& data : cases) {
    std::string out;
    EXPECT_FALSE(StringUtils::GunzipString(data, out)) << data.size();
  }
  // A zlib (not gzip) stream is not accepted.
  uLongf size = compressBound(4);
  std::string zlibData(size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlibData.data()), &size, reinterpret_cast<const Bytef*>("abcd"), 4),
            Z_OK);
  // compress takes the capacity in size and returns the real length there, so the unused tail is
  // cut off before decoding.
  zlibData.resize(size);
  std::string out;
  EXPECT_FALSE(StringUtils::GunzipString(zlibData, out));
}

// A small body that asks for far more than the limit fails, without the memory it asks for.
TEST(StringUtilsTest, GunzipStopsAtTheLimit) {
  const std::string bomb = GzipZeros(size_t{16} << 20);
  ASSERT_LT(bomb.size(), 400000u);
  struct Case {
    const char* name;
    size_t limit;
    bool ok;
  } cases[] = {{"FarBelow", 1 << 20, false}, {"OneByteShort", (size_t{16} << 20) - 1, false},
               {"Exactly", size_t{16} << 20, true}, {"Zero", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_EQ(StringUtils::GunzipString(bomb, out, c.limit), c.ok);
    // The limit is inclusive: 16 MiB passes at exactly 16 MiB and fails one byte below. Zero is a
    // real limit, not a sign for "no limit". A failure leaves the output empty, without the part
    // decoded so far.
    EXPECT_EQ(out.size(), c.ok ? size_t{16} << 20 : 0u);
  }
  // The default limit holds for the plain call too.
  const std::string huge = GzipZeros(StringUtils::GunzipLimits{}.maxOutputBytes + 1);
  std::string out;
  EXPECT_FALSE(StringUtils::GunzipString(huge, out));
  EXPECT_TRUE(out.empty());
}

TEST(StringUtilsTest, Replace) {
  struct Case {
    std::string text, search, replacement, out;
  } cases[] = {
      {"aaaa", "aa", "a", "aa"},   {"abcabc", "b", "xbx", "axbxcaxbxc"}, {"abc", "", "x", "abc"},
      {"abc", "d", "x", "abc"},    {"{|}a{|}", "{|}", "", "a"},
  };
  // Taken by value because Replace edits the text in place. Replaced text is not searched again:
  // "aaaa" becomes "aa" and stops there, and "b" to "xbx" would otherwise never end.
  for (Case c : cases) {
    StringUtils::Replace(c.text, c.search, c.replacement);
    EXPECT_EQ(c.text, c.out);
  }
}

TEST(StringUtilsTest, SplitAndCombine) {
  struct Case {
    std::string text, separator;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",a", ",", {"", "a"}},
      {"", ",", {}},
      {"abc", "", {"abc"}},
      {"abc", ",", {"abc"}},
      {"x{|}y{|}z", "{|}", {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(StringUtils::SplitStrings(out, c.text, c.separator), static_cast<int>(c.pieces.size())) << c.text;
    EXPECT_EQ(out, c.pieces) << c.text;
    // Joining restores the text because empty pieces are kept: "a,b," splits into "a", "b" and "",
    // which join to "a,b," again. Empty text gives no pieces at all, not one empty piece.
    if (!c.separator.empty()) {
      EXPECT_EQ(StringUtils::CombineStrings(out, c.separator), c.text);
    }
  }
  EXPECT_EQ(StringUtils::CombineStrings({}, ","), "");
}

TEST(StringUtilsTest, PackageVersions) {
  StringUtils::PackageVersion v{9, 9, 9, 9};
  // Parts missing from the string keep their old values, so patch and build stay 9. A caller that
  // wants them to be zero must clear the struct first.
  EXPECT_TRUE(StringUtils::GetPackageVersionFromPackageVersionString("5.3", v));
  EXPECT_EQ(v.major, 5);
  EXPECT_EQ(v.minor, 3);
  EXPECT_EQ(v.patch, 9);
  EXPECT_EQ(v.build, 9);
  EXPECT_TRUE(StringUtils::GetPackageVersionFromPackageVersionString("1.2.3.4.5", v));
  EXPECT_EQ(v.build, 4);

  using V = StringUtils::PackageVersion;
  struct Case {
    V a, b;
    int result;
  } cases[] = {
      {{2, 0, 0, 0}, {1, 9, 9, 9}, 1}, {{1, 9, 9, 9}, {2, 0, 0, 0}, -1}, {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {{1, 2, 3, 4}, {1, 2, 3, 5}, -1}, {{-1, 0, 0, 0}, {0, 0, 0, 0}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(StringUtils::ComparePackageVersion(c.a, c.b), c.result);
}

TEST(StringUtilsTest, NumericalVersionStrings) {
  struct Case {
    const char *a, *b;
    int result;
  } cases[] = {
      {"1.2", "1.2.0", -1}, {"1.10", "1.9", 1}, {"0x10", "16", 0}, {"2.0.1", "2.0.1", 0}, {"", "1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(StringUtils::CompareNumericalVersionStrings(c.a, c.b), c.result) << c.a << " " << c.b;
    // Swapping the arguments must flip the sign. Parts compare as numbers, so 10 beats 9 and
    // "0x10" equals 16; when the shared parts agree, the longer version wins, so "1.2" is below
    // "1.2.0".
    EXPECT_EQ(StringUtils::CompareNumericalVersionStrings(c.b, c.a), -c.result) << c.b << " " << c.a;
  }
  EXPECT_EQ(GetVersionAsArray("5.3.0.48"), (std::vector<long long>{5, 3, 0, 48}));
}

TEST(StringUtilsTest, QueryParameters) {
  std::map<std::string, std::string> params;
  EXPECT_FALSE(StringUtils::GetURLQueryParamsList("", params));
  EXPECT_TRUE(StringUtils::GetURLQueryParamsList("https://h/p", params));
  EXPECT_TRUE(params.empty());
  // "y" has no "=" and is dropped, the later x=3 replaces x=1, and "a=b=c" keeps just "b". Values
  // are not decoded and the fragment is not cut off, so e ends up as "%20#f".
  EXPECT_TRUE(StringUtils::GetURLQueryParamsList("https://h/p?x=1&y&z=2&x=3&a=b=c&e=%20#f", params));
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"x", "3"}, {"z", "2"}, {"a", "b"}, {"e", "%20#f"}}));
}

}  // namespace
