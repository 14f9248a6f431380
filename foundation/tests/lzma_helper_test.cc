/*
 * Checks a streaming LZMA2 decoder that writes into an area owned by the caller. The fixture holds
 * one 300000 byte sample and its compressed entry, and Decode feeds that entry to a fresh helper
 * piece by piece, handing the running total from call to call. The tests compare the output with
 * the sample for many ways of cutting the input, then cover too little room, truncated input,
 * empty or surplus pieces and bad bytes.
 */
#include "foundation/lzma_helper.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/data/zip_fixture.h"

namespace {

// Spare room past the decoded size, so that tests about something else do not depend on an exact
// fit.
constexpr unsigned long kMargin = 65536;

struct DecodeResult {
  int code = 0;  // the first non-zero answer, else 0
  // Passed to each decode call and updated by it; after success it is the length of the valid part
  // of the area.
  unsigned long total = 0;
  std::string output;
};

// Decodes `entry` (property byte, then the stream) into an area of `areaSize`, in pieces of the given sizes
// (the last size repeats until the stream is used up).
DecodeResult Decode(const std::string& entry, unsigned long areaSize, const std::vector<size_t>& pieces) {
  DecodeResult result;
  std::vector<char> area(areaSize);
  std::string stream = entry.substr(1);
  char property = entry[0];
  QUILUtils::LZMAHelper helper;
  if (!helper.initDecoder(&property, area.data(), areaSize)) {
    result.code = -1;
    return result;
  }
  size_t at = 0;
  for (size_t i = 0; at < stream.size() && result.code == 0; ++i) {
    // The index stops at the last entry and the size at what is left: {3, 1} on a 5 byte stream
    // gives pieces of 3, 1 and 1. The list must not be empty, or the index has no last entry to
    // stop at.
    const size_t size = std::min(pieces[std::min(i, pieces.size() - 1)], stream.size() - at);
    result.code = helper.decodeLZMA2(stream.data() + at, size, areaSize, result.total);
    at += size;
  }
  EXPECT_TRUE(helper.exitDecoder());
  // The area is the caller's and keeps the data after the decoder is gone.
  result.output.assign(area.data(), result.code == 0 ? result.total : 0);
  return result;
}

class LzmaHelperTest : public ::testing::Test {
 protected:
  const std::string data_ = ziptest::SampleData(300000);
  const std::string entry_ = ziptest::Lzma2Entry(data_);
};

TEST_F(LzmaHelperTest, PiecesSplitAnywhereEqualOnePiece) {
  ASSERT_GT(entry_.size(), 2u);
  const DecodeResult whole = Decode(entry_, data_.size() + kMargin, {entry_.size()});
  ASSERT_EQ(whole.code, 0);
  ASSERT_EQ(whole.output, data_);

  // One-byte pieces put a cut inside each multi-byte chunk header, so the decoder has to keep its
  // state between calls.
  const std::vector<std::vector<size_t>> splits = {{1}, {2}, {3, 1}, {7}, {4096}, {65536}, {1, entry_.size()}};
  for (const auto& split : splits) {
    const DecodeResult pieces = Decode(entry_, data_.size() + kMargin, split);
    EXPECT_EQ(pieces.code, 0) << split[0];
    EXPECT_TRUE(pieces.output == data_) << split[0];
  }
  // A fixed seed repeats the same cuts on each run, so a failing round can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<size_t> split;
    for (int i = 0; i < 400; ++i) split.push_back(1 + random() % 3000);
    const DecodeResult pieces = Decode(entry_, data_.size() + kMargin, split);
    EXPECT_EQ(pieces.code, 0) << round;
    EXPECT_TRUE(pieces.output == data_) << round;
  }
}

TEST_F(LzmaHelperTest, AreaOfExactSizeDecodesSmallerAreaStalls) {
  const DecodeResult exact = Decode(entry_, data_.size(), {4096});
  EXPECT_EQ(exact.code, 0);
  EXPECT_TRUE(exact.output == data_);

  // Half the room fills up before the stream ends, and the decoder must report the stall instead
  // of writing past the area.
  const DecodeResult small = Decode(entry_, data_.size() / 2, {4096});
  EXPECT_EQ(small.code, QUILUtils::LZMAHelper::kNoProgress);
}

TEST_F(LzmaHelperTest, TruncatedStreamGivesWhatWasDecoded) {
  const std::string cut = entry_.substr(0, entry_.size() / 2);
  const DecodeResult partial = Decode(cut, data_.size() + kMargin, {1000});
  // Running out of input is no error: the code stays 0, and only a total below the full size shows
  // that data is missing.
  ASSERT_EQ(partial.code, 0);
  EXPECT_GT(partial.total, 0u);
  EXPECT_LT(partial.total, data_.size());
  EXPECT_EQ(partial.output, data_.substr(0, partial.total));
}

TEST_F(LzmaHelperTest, EmptyPieceAndDataAfterTheEndGiveNoProgress) {
  std::vector<char> area(data_.size() + kMargin);
  std::string stream = entry_.substr(1);
  char property = entry_[0];
  QUILUtils::LZMAHelper helper;
  ASSERT_TRUE(helper.initDecoder(&property, area.data(), area.size()));
  unsigned long total = 0;
  // The empty piece must also leave the decoder usable, because the whole stream is decoded with
  // it next.
  EXPECT_EQ(helper.decodeLZMA2(stream.data(), 0, area.size(), total), QUILUtils::LZMAHelper::kNoProgress);
  ASSERT_EQ(helper.decodeLZMA2(stream.data(), stream.size(), area.size(), total), 0);
  EXPECT_EQ(total, data_.size());
  char more[4] = {1, 2, 3, 4};
  EXPECT_EQ(helper.decodeLZMA2(more, sizeof more, area.size(), total), QUILUtils::LZMAHelper::kNoProgress);
  EXPECT_TRUE(helper.exitDecoder());
}

TEST_F(LzmaHelperTest, BadPropertyAndCorruptDataFail) {
  std::vector<char> area(1024);
  char badProperty = 41;  // above the largest dictionary
  QUILUtils::LZMAHelper helper;
  EXPECT_FALSE(helper.initDecoder(&badProperty, area.data(), area.size()));
  EXPECT_TRUE(helper.exitDecoder());

  std::string corrupt = entry_;
  // Index 1 is the first byte of the stream, since index 0 holds the property.
  corrupt[1] = static_cast<char>(0xff);  // not a valid LZMA2 control byte
  const DecodeResult result = Decode(corrupt, data_.size() + kMargin, {4096});
  EXPECT_NE(result.code, 0);
  // Corrupt data must be distinguishable from a mere lack of room or input.
  EXPECT_NE(result.code, QUILUtils::LZMAHelper::kNoProgress);
}

}  // namespace
