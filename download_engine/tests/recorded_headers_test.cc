/*
 * Checks which validator goes into an If-Range value and when newly seen validators count as a
 * changed file. Every table row fills a fresh RecordedHeaders through set(), so nothing recorded
 * for one row can affect the next.
 */
#include "download_engine/recorded_headers.h"

#include <gtest/gtest.h>

namespace {

// If-Range needs a strong validator, so a weak tag such as W/"abc" is passed over for the date.
// With the date empty too, the value is empty.
TEST(RecordedHeadersTest, IfRangeCarriesAStrongTagElseTheDate) {
  struct Row {
    const char* name;
    const char* etag;
    const char* lastModified;
    const char* ifRange;
  };
  const Row rows[] = {
      {"a strong tag", "\"abc\"", "Tue, 01 Dec 2026 10:00:00 GMT", "\"abc\""},
      {"a weak tag: the date", "W/\"abc\"", "Tue, 01 Dec 2026 10:00:00 GMT", "Tue, 01 Dec 2026 10:00:00 GMT"},
      {"no tag: the date", "", "Tue, 01 Dec 2026 10:00:00 GMT", "Tue, 01 Dec 2026 10:00:00 GMT"},
      {"a weak tag and no date", "W/\"abc\"", "", ""},
      {"neither", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordedHeaders headers;
    headers.set(kEtagHeader, row.etag);
    headers.set(kLastModifiedHeader, row.lastModified);
    EXPECT_EQ(headers.ifRangeValue(), row.ifRange);
  }
}

// An empty recorded date is not compared: "" against "d2" is no difference. The tag follows
// another rule: "" recorded against "a" now is a difference, even with both dates d1.
TEST(RecordedHeadersTest, OnlyTheRecordedValidatorsTellAChangedFile) {
  struct Row {
    const char* name;
    RemoteValidators recorded;
    RemoteValidators now;
    bool differ;
  };
  const Row rows[] = {
      {"the same", {"\"a\"", "d1"}, {"\"a\"", "d1"}, false},
      {"another tag", {"\"a\"", "d1"}, {"\"b\"", "d1"}, true},
      {"another date", {"\"a\"", "d1"}, {"\"a\"", "d2"}, true},
      {"no date recorded", {"\"a\"", ""}, {"\"a\"", "d2"}, false},
      {"a tag where none was recorded", {"", "d1"}, {"\"a\"", "d1"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordedHeaders headers;
    headers.set(kEtagHeader, row.recorded.etag);
    headers.set(kLastModifiedHeader, row.recorded.lastModified);
    EXPECT_EQ(headers.validatorsDiffer(row.now), row.differ);
  }
}

TEST(RecordedHeadersTest, AHeaderNeverRecordedReadsEmpty) {
  RecordedHeaders headers;
  EXPECT_EQ(headers.get(kContentEncodingHeader), "");
  headers.set(kContentEncodingHeader, "gzip");
  EXPECT_EQ(headers.get(kContentEncodingHeader), "gzip");
}

}  // namespace
