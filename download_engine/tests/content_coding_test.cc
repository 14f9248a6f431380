// The content codings of a single stream: the header taken apart, and files decoded back (or refused) through
// every coding, alone and stacked.
#include "download_engine/content_coding.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "download_engine/tests/coded_bodies.h"
#include "download_engine/tests/download_fixture.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

using dleContentCoding::Coding;
using namespace codedbodies;

// Each row gives a header value, the codings expected from it and the name reported as unknown. An
// empty list means that there is nothing to decode, while nullopt means that the header is
// refused: "gzip, x-bzip2" must give no partial list with gzip in it. Blanks around names and
// empty list items drop out, so "identity, , BR," leaves br alone.
TEST(ContentCodingTest, TheHeaderNamesTheCodingsInTheOrderTheyWereApplied) {
  const struct {
    const char* name;
    std::string value;
    std::optional<std::vector<Coding>> codings;
    std::string unknown;
  } rows[] = {
      {"none", "", std::vector<Coding>{}, ""},
      {"identity", "identity", std::vector<Coding>{}, ""},
      {"gzip", "gzip", std::vector<Coding>{Coding::kGzip}, ""},
      {"any case", "GZip", std::vector<Coding>{Coding::kGzip}, ""},
      {"the gzip alias", "x-gzip", std::vector<Coding>{Coding::kGzip}, ""},
      {"deflate, br and zstd", "deflate,br, zstd", std::vector<Coding>{Coding::kDeflate, Coding::kBrotli, Coding::kZstd},
       ""},
      {"twice gzip with blanks", " gzip ,\tgzip ", std::vector<Coding>{Coding::kGzip, Coding::kGzip}, ""},
      {"identity among others and empty list items", "identity, , BR,", std::vector<Coding>{Coding::kBrotli}, ""},
      {"compress cannot be decoded", "compress", std::nullopt, "compress"},
      {"an unknown coding after a known one", "gzip, x-bzip2", std::nullopt, "x-bzip2"},
      {"a name with parameters is no name", "gzip;q=1", std::nullopt, "gzip;q=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh string for each row, so that a name reported by one row cannot show up in the next.
    std::string unknown;
    EXPECT_EQ(dleContentCoding::ParseContentEncoding(row.value, &unknown), row.codings);
    EXPECT_EQ(unknown, row.unknown);
  }
}

// Runs DecodeFile over real file descriptors, with the input and output files in the fixture's
// sandbox.
class DecodeTest : public ::testing::Test {
 protected:
  // Decodes `coded` through `codings` from one file into another; the decoded bytes, or nullopt on failure.
  std::optional<std::string> Decode(const std::string& coded, const std::vector<Coding>& codings) {
    const std::string in = sandbox_.Join("coded");
    const std::string out = sandbox_.Join("decoded");
    testsupport::WriteFile(in, coded);
    const int from = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    // O_TRUNC matters because the rows of a test reuse this path: without it, a short result would
    // keep the tail of a longer one before it.
    const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool decoded = from >= 0 && to >= 0 && dleContentCoding::DecodeFile(from, to, codings);
    if (from >= 0) close(from);
    if (to >= 0) close(to);
    // An open that failed gives nullopt as well. An empty but successful result is an empty
    // string, which the tests tell apart from it.
    if (!decoded) return std::nullopt;
    return testsupport::ReadFile(out);
  }

  testsupport::Sandbox sandbox_;
};

// Codings are listed in the order they were applied, so decoding must start from the last:
// Gzip(Deflate(Zstd(data))) goes with zstd, deflate, gzip, and gzip comes off first. Deflate sits
// in a lambda because its default windowBits is lost when the function itself is stored in a
// std::function.
TEST_F(DecodeTest, EachCodingAloneAndStackedGivesTheFileBack) {
  // Large enough for several read and output chunks, with a part that compresses well.
  const std::string bytes = downloadtest::RandomBytes(700000, 3) + std::string(900000, 'z');
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> code;
    std::vector<Coding> codings;
  } rows[] = {
      {"gzip", Gzip, {Coding::kGzip}},
      {"two gzip members one after the other",
       [](const std::string& data) { return Gzip(data.substr(0, 1000)) + Gzip(data.substr(1000)); },
       {Coding::kGzip}},
      {"deflate as a zlib stream", [](const std::string& data) { return Deflate(data); }, {Coding::kDeflate}},
      {"deflate as raw data", RawDeflate, {Coding::kDeflate}},
      {"br", Brotli, {Coding::kBrotli}},
      {"zstd", Zstd, {Coding::kZstd}},
      {"two zstd frames", [](const std::string& data) { return Zstd(data.substr(0, 5)) + Zstd(data.substr(5)); },
       {Coding::kZstd}},
      {"gzip twice", [](const std::string& data) { return Gzip(Gzip(data)); }, {Coding::kGzip, Coding::kGzip}},
      {"gzip, then br", [](const std::string& data) { return Brotli(Gzip(data)); }, {Coding::kGzip, Coding::kBrotli}},
      {"zstd, then deflate, then gzip", [](const std::string& data) { return Gzip(Deflate(Zstd(data))); },
       {Coding::kZstd, Coding::kDeflate, Coding::kGzip}},
      {"no coding", [](const std::string& data) { return data; }, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> decoded = Decode(row.code(bytes), row.codings);
    ASSERT_TRUE(decoded.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not 1.6 million
    // bytes.
    EXPECT_TRUE(*decoded == bytes) << decoded->size() << " bytes of " << bytes.size();
  }
  EXPECT_EQ(Decode(Gzip(""), {Coding::kGzip}), std::optional<std::string>(""));
}

// (Damage inside the stored blocks of br and zstd, which carry no checksum here, cannot be seen; their structure
// and their end can.)
TEST_F(DecodeTest, AStreamThatIsDamagedOrEndsEarlyIsAFailure) {
  // Random bytes hardly compress, so a cut at half falls well inside the coded data.
  const std::string bytes = downloadtest::RandomBytes(200000, 4);
  auto half = [](const std::string& coded) { return coded.substr(0, coded.size() / 2); };
  // Inverts 64 bytes from one third on, so each of them surely changes. The input needs at least
  // 95 bytes, or the loop would run past its end.
  auto damaged = [](std::string coded) {
    for (size_t i = coded.size() / 3; i < coded.size() / 3 + 64; ++i) coded[i] = static_cast<char>(~coded[i]);
    return coded;
  };
  // The gzip trailer is 8 bytes, a CRC-32 and the length, so taking off 4 leaves all the data and
  // half the trailer. In the row with the inner coding cut, gzip decodes without error and the
  // failure has to come from br. In the wrong-order row, gzip is taken off first and meets br
  // data. An empty file is a failure, unlike the coded empty string in the test above.
  const struct {
    const char* name;
    std::string coded;
    std::vector<Coding> codings;
  } rows[] = {
      {"gzip cut at half", half(Gzip(bytes)), {Coding::kGzip}},
      {"gzip without its trailer", Gzip(bytes).substr(0, Gzip(bytes).size() - 4), {Coding::kGzip}},
      {"gzip damaged", damaged(Gzip(bytes)), {Coding::kGzip}},
      {"gzip with bytes after it", Gzip(bytes) + "trailing", {Coding::kGzip}},
      {"deflate cut at half", half(Deflate(bytes)), {Coding::kDeflate}},
      {"raw deflate cut at half", half(RawDeflate(bytes)), {Coding::kDeflate}},
      {"deflate with bytes after it", Deflate(bytes) + "x", {Coding::kDeflate}},
      {"br cut at half", half(Brotli(bytes)), {Coding::kBrotli}},
      {"br with bytes after it", Brotli(bytes) + "x", {Coding::kBrotli}},
      {"zstd cut at half", half(Zstd(bytes)), {Coding::kZstd}},
      {"zstd without its magic number", "xxxx" + Zstd(bytes).substr(4), {Coding::kZstd}},
      {"the outer coding whole, the inner cut", Gzip(half(Brotli(bytes))), {Coding::kBrotli, Coding::kGzip}},
      {"codings in the wrong order", Brotli(Gzip(bytes)), {Coding::kBrotli, Coding::kGzip}},
      {"nothing at all for gzip", "", {Coding::kGzip}},
      {"nothing at all for zstd", "", {Coding::kZstd}},
      {"one byte for deflate", "x", {Coding::kDeflate}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Decode(row.coded, row.codings), std::nullopt);
  }
}

}  // namespace
