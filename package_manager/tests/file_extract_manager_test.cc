// The overlapped extractor against archives written segment by segment into the partial download file, in
// several orders, at two segment sizes. Parts of the file not yet reported hold garbage, so an entry read before
// its segments were reported fails its check and shows as a retry.
#include "package_manager/file_extract_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "package_manager/tests/pdm_test_support.h"
#include "testsupport/data/zip_fixture.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using morva::PackageDownloadManager::FileExtractManager;
using morva::PackageDownloadManager::FileExtractOwner;
using morva::PackageDownloadManager::FileExtractTimings;

// The table runs its archives at both sizes, 64 KiB and 2 MiB; the tests outside the table use the
// small one, which gives many segments from little data.
constexpr uint32_t kSmallSegment = 65536;
constexpr uint32_t kLargeSegment = 2097152;
constexpr char kFileName[] = "asset.zip";
constexpr char kGarbage = static_cast<char>(0xA5);

// One archive entry and what it must become on disk.
struct TestEntry {
  std::string name;
  std::string stored;   // the bytes the archive holds
  std::string content;  // the file's bytes after extraction (a link's target)
  // Modes are full Unix modes in octal, file type included: 0100000 marks a regular file, 0040000
  // a folder and 0120000 a link. The tree check picks its comparison by these type bits, so a mode
  // without them would be taken for a regular file.
  unsigned mode = 0100644;
  int method = Z_DEFLATED;
  std::string extra;
};

TestEntry File(const std::string& name, const std::string& data, unsigned mode = 0100644, int method = Z_DEFLATED) {
  return {name, data, data, mode, method, ""};
}
// The name must end in a slash, as the tree check drops the last character of a folder's name
// without looking at it.
TestEntry Folder(const std::string& name, unsigned mode) { return {name, "", "", mode, Z_DEFLATED, ""}; }
TestEntry Link(const std::string& name, const std::string& target) {
  return {name, target, target, 0120777, Z_DEFLATED, ""};
}
// The data is already packed as LZMA2, so the zip method is 0 (stored) and no deflate is laid over
// it. The unpacked length travels as decimal text in the extra field, so "tiny" gets "4".
TestEntry Lzma(const std::string& name, const std::string& data, unsigned mode = 0100644) {
  return {name, ziptest::Lzma2Entry(data), data, mode, 0, std::to_string(data.size())};
}

std::string RandomBytes(size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on each run. Random bytes also hardly shrink under deflate,
  // so an entry's size in the archive, and with it the segments it covers, can be predicted from
  // its length.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct Archive {
  std::vector<TestEntry> entries;
  uint32_t compression = UnzipHandler::kCompressionZip;
  bool padToSegment = false;  // grow the end record's comment so the file is a multiple of the segment size
};

// The archives of the table, scaled to the segment size.
Archive MakeArchive(const std::string& kind, uint32_t segment) {
  // An unknown kind matches no branch and comes back as an archive without entries.
  Archive a;
  if (kind == "OneSegment") {
    a.entries = {File("a.txt", "alpha"), File("b/c.txt", "gamma", 0100600)};
  } else if (kind == "ExactMultiple") {
    // The blob stops 4096 bytes short of two segments, which leaves room for the headers, the
    // small file and the directory. The padding then only has to fill the rest, which keeps it
    // well inside the 16-bit comment length.
    a.entries = {File("blob.bin", RandomBytes(2 * segment - 4096, 1), 0100644, 0), File("small.txt", "small")};
    a.padToSegment = true;
  } else if (kind == "EntryOverThreeSegments") {
    // The first file ends less than 200 bytes before the first boundary, so the header of big.bin
    // starts in segment 0 and its two and a half segments of data run through 1 and 2 into 3.
    a.entries = {File("head.bin", RandomBytes(segment - 200, 2), 0100644, 0),
                 File("big.bin", RandomBytes(2 * segment + segment / 2, 3), 0100755, 0), File("tail.txt", "tail")};
  } else if (kind == "LongNameAcrossABoundary") {
    // The name grows to 4 + 4 * 201 + 9 = 817 characters, with each part at 200 to stay under the
    // usual limit of 255 for one path component. The padding file ends about 460 bytes before the
    // boundary, so the boundary falls inside the name in the local header, and the header cannot
    // be read whole from one segment.
    std::string name = "long";
    for (int i = 0; i < 4; ++i) name += "/" + std::string(200, static_cast<char>('a' + i));
    TestEntry longEntry = File(name + "/file.txt", RandomBytes(100, 4), 0100644, 0);
    longEntry.extra = std::string(200, 'x');
    a.entries = {File("pad.bin", RandomBytes(segment - 500, 5), 0100644, 0), longEntry,
                 File("after.bin", RandomBytes(3 * segment, 6), 0100644, 0)};
  } else if (kind == "Folders") {
    // The modes differ on purpose: 0777 comes out only if it is set explicitly, since mkdir under
    // a usual umask such as 022 would give 0755. The folder "empty/" has no file in it, so only
    // its own entry can bring it into being.
    a.entries = {Folder("top/", 040755),
                 Folder("top/locked/", 040700),
                 File("top/locked/secret.txt", "s", 0100600),
                 Folder("top/open/", 040777),
                 File("top/open/data.bin", RandomBytes(100000, 7), 0100644, 0),
                 Folder("empty/", 040750)};
  } else if (kind == "Links") {
    // One link comes before its target in the archive and one after it, so the result must not
    // depend on the target being there first.
    a.entries = {Link("bin/current", "tool"), File("bin/tool", "#!/bin/sh\n", 0100755),
                 File("share/doc/readme", ziptest::SampleData(150000, 8)), Link("docs", "share/doc")};
  } else if (kind == "Lzma2Entries") {
    a.entries = {Lzma("big.bin", ziptest::SampleData(300000, 9), 0100755), Lzma("sub/small.bin", "tiny")};
    a.compression = UnzipHandler::kCompressionLzma2;
  } else if (kind == "BigDeflatedEntry") {
    a.entries = {File("small.txt", "small"), File("big.bin", ziptest::SampleData(6 * segment, 21), 0100644)};
  } else if (kind == "ManySmallFiles") {
    for (int i = 0; i < 300; ++i) {
      // Sizes run from 500 to at most 2999 bytes and wrap round: file 67 has 500 + 2479 = 2979
      // bytes, file 68 has 500 + 16 = 516. The index also seeds the data.
      a.entries.push_back(File("f/" + std::to_string(i) + ".txt", ziptest::SampleData(500 + (i * 37) % 2500, i)));
    }
  }
  return a;
}

std::string ArchiveBytes(const Archive& archive, const std::string& path, uint32_t segment) {
  std::vector<ziptest::Entry> entries;
  for (const TestEntry& e : archive.entries) entries.emplace_back(e.name, e.stored, e.mode, e.method, e.extra);
  EXPECT_TRUE(ziptest::WriteZip(path, entries));
  std::string bytes = testsupport::ReadFile(path);
  if (archive.padToSegment) {
    // The outer modulo turns a full segment of padding into none when the size already fits. For
    // example 130000 bytes at 65536 leave 64464 over, so 1072 bytes are added to reach 131072.
    const size_t pad = (segment - bytes.size() % segment) % segment;
    EXPECT_LT(pad, 65536u);
    // A zip without a comment ends with the end record's two-byte comment length, low byte first.
    // It must announce exactly the bytes appended below: 1072 is 0x0430, stored as 0x30 0x04.
    bytes[bytes.size() - 2] = static_cast<char>(pad & 0xff);
    bytes[bytes.size() - 1] = static_cast<char>(pad >> 8);
    bytes.append(pad, 'c');
  }
  return bytes;
}

// Every file, folder and link of the archive is on disk as it should be, and nothing else but folders.
void ExpectTreeEqualsArchive(const fs::path& root, const Archive& archive) {
  // Both sides are reduced to a map from path to one line of text, so type, mode and content are
  // compared in one step. The wording built here has to match what TreeSnapshot writes.
  std::map<std::string, std::string> expected;
  for (const TestEntry& e : archive.entries) {
    std::string name = e.name;
    if ((e.mode & 0170000) == 0040000) {
      name.pop_back();
      expected[name] = "dir " + std::to_string(e.mode & 0777);
    } else if ((e.mode & 0170000) == 0120000) {
      expected[name] = "link " + e.content;
    } else {
      expected[name] = "file " + std::to_string(e.mode & 07777) + " " + e.content;
    }
  }
  const std::map<std::string, std::string> actual = pdmtest::TreeSnapshot(root);
  for (const auto& [name, description] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end()) {
      ADD_FAILURE() << "missing " << name;
      continue;
    }
    // The comparison is wrapped in EXPECT_TRUE so that a mismatch prints 80 characters; EXPECT_EQ
    // would print the whole content of both files.
    EXPECT_TRUE(found->second == description) << name << ": " << found->second.substr(0, 80);
  }
  for (const auto& [name, description] : actual) {
    if (expected.count(name) == 0) {
      // Parent folders need no entry of their own: "b/c.txt" brings a folder "b" that the archive
      // never lists.
      EXPECT_EQ(description.substr(0, 4), "dir ") << name;
    }
  }
}

class TestOwner : public FileExtractOwner {
 public:
  TestOwner(uint64_t size, std::string path) : size_(size), path_(std::move(path)) {}
  uint64_t getExtractTotalSize() override { return size_; }
  std::string getExtractionPath() override { return path_; }

 private:
  uint64_t size_;
  std::string path_;
};

// Every wait is ended by a signal: the bounds are far longer than any test, so a missing signal fails the test
// (at its deadline) instead of being hidden by a poll.
FileExtractTimings SignalledTimings() {
  FileExtractTimings t;
  // One hour against the 30 second deadline of the tests: a wait that is not signalled cannot run
  // out in time to rescue the extraction.
  t.segmentWait = t.directoryRetry = t.dispatchPass = t.helperIdle = std::chrono::hours(1);
  t.helperRetry = std::chrono::milliseconds(1);
  return t;
}

std::vector<uint64_t> SegmentOrder(const std::string& order, uint64_t count) {
  std::vector<uint64_t> segments(count);
  for (uint64_t i = 0; i < count; ++i) segments[i] = i;
  if (order == "Reverse") std::reverse(segments.begin(), segments.end());
  // The last two segments move to the front, so 0 1 2 3 4 becomes 3 4 0 1 2. The count is checked
  // first because with a single segment end() - 2 would lie before the beginning.
  if (order == "TailFirst" && count > 2) std::rotate(segments.begin(), segments.end() - 2, segments.end());
  if (order == "Random") std::shuffle(segments.begin(), segments.end(), std::mt19937(17));
  return segments;
}

// Writes the partial download file (garbage at first) and drives one extractor over it.
class ExtractorHarness {
 public:
  // The owner is built from folder_.Join in the initialiser list, so folder_ must stay declared
  // before owner_.
  ExtractorHarness(const std::string& bytes, uint32_t segment, uint32_t compression)
      : bytes_(bytes), segment_(segment), owner_(bytes.size(), folder_.Join("out")) {
    // Only the download folder is made here. The "out" folder is left to the extractor, and one
    // test relies on this to show that a closed extractor wrote nothing.
    fs::create_directories(folder_.Join("op"));
    // The file has its full length from the start, so segments can be written at their own offsets
    // in any order. Report opens it without O_CREAT, so the suffix must be the one getArchivePath
    // uses.
    testsupport::WriteFile(folder_.Join("op") + "/" + kFileName + ".mamdownload", std::string(bytes.size(), kGarbage));
    manager_.setOwner(&owner_);
    manager_.initialize("https://cdn.example.test/asset.zip", folder_.Join("op"), kFileName);
    manager_.setSegmentSize(static_cast<int32_t>(segment));
    manager_.setCompressionType(compression);
    manager_.setTimings(SignalledTimings());
  }

  // Rounds up, as the last segment may be short: 70000 bytes at 65536 make 2 segments, and 131072
  // bytes also make 2.
  uint64_t segmentCount() const { return (bytes_.size() + segment_ - 1) / segment_; }
  // The bytes of the segment written in place, then reported.
  void Report(uint64_t segment) {
    const std::string path = manager_.getArchivePath();
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint64_t offset = segment * segment_;
    // The last segment ends with the archive, so 70000 bytes at 65536 give segment 1 only 4464
    // bytes.
    const size_t length = std::min<uint64_t>(segment_, bytes_.size() - offset);
    ASSERT_EQ(pwrite(fd, bytes_.data() + offset, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    close(fd);
    // Reported only after the write has succeeded, because the extractor may read the segment as
    // soon as it knows of it. A failed ASSERT above returns early and leaves the segment
    // unreported.
    manager_.addSegmentInfo(static_cast<int>(segment));
  }
  // Waits (polling) until the extraction has ended or the time is up; the final state. An extraction still
  // running at the deadline is closed, so the test fails with state 1 instead of hanging.
  uint32_t WaitForEnd(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (manager_.getState() != FileExtractManager::kCompleted &&
           manager_.getState() != FileExtractManager::kFailed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint32_t state = manager_.getState();
    if (state != FileExtractManager::kCompleted && state != FileExtractManager::kFailed) manager_.closeExtractor();
    // Called even when a final state has been seen, so the caller looks at the tree only after the
    // extractor has finished. The state is then read again, since the close above may have changed
    // it.
    manager_.waitForFinish();
    return manager_.getState();
  }
  std::string out() const { return folder_.Join("out"); }
  std::string outside() const { return folder_.path(); }

  // Declared ahead of the route and the manager, so it is built before them and outlives both.
  testing_log::RecordingLogger logger;
  FileExtractManager& manager() { return manager_; }

 private:
  pdmtest::ScopedPdmLogger route_{&logger};
  testsupport::ScopedTempFolder folder_;
  std::string bytes_;
  uint32_t segment_;
  TestOwner owner_;
  // Last on purpose: it is destroyed first, while the owner it holds a pointer to and the folder
  // it works in still exist.
  FileExtractManager manager_;
};

std::string ArchiveFor(const Archive& archive, uint32_t segment) {
  // The folder goes away on return; only the bytes are kept, and the harness writes them anew
  // piece by piece.
  testsupport::ScopedTempFolder scratch;
  return ArchiveBytes(archive, scratch.Join("a.zip"), segment);
}

using TableParam = std::tuple<std::string, std::string, uint32_t>;  // archive, order, segment size

class ExtractorTable : public testing::TestWithParam<TableParam> {};

TEST_P(ExtractorTable, TreeEqualsTheArchiveAndNoEntryIsReadEarly) {
  const auto& [kind, order, segment] = GetParam();
  const Archive archive = MakeArchive(kind, segment);
  const std::string bytes = ArchiveFor(archive, segment);
  if (archive.padToSegment) {
    ASSERT_EQ(bytes.size() % segment, 0u);
  }
  ExtractorHarness harness(bytes, segment, archive.compression);
  // Started before the first report, so the segments reach an extractor that is already waiting
  // for them.
  ASSERT_TRUE(harness.manager().startManager());
  for (uint64_t s : SegmentOrder(order, harness.segmentCount())) {
    harness.Report(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the extractor act on what is there
  }
  ASSERT_EQ(harness.WaitForEnd(), FileExtractManager::kCompleted) << pdmtest::Dump(harness.logger);
  // These two counts catch an entry that was read too early. The tree check could not, since a
  // retry that succeeds later still ends in kCompleted with the right files.
  EXPECT_EQ(harness.logger.CountLevel(quil::QUIL_LOG_WARN), 0) << pdmtest::Dump(harness.logger);
  EXPECT_EQ(harness.logger.CountLevel(quil::QUIL_LOG_ERROR), 0) << pdmtest::Dump(harness.logger);
  ExpectTreeEqualsArchive(harness.out(), archive);
  uint64_t fileBytes = 0;
  for (const TestEntry& e : archive.entries) {
    // Only regular files count towards the extracted bytes, at their unpacked length; folders and
    // link targets add nothing.
    if ((e.mode & 0170000) == 0100000) fileBytes += e.content.size();
  }
  EXPECT_EQ(harness.manager().getExtractedBytes(), fileBytes);
}

INSTANTIATE_TEST_SUITE_P(Archives, ExtractorTable,
                         testing::Combine(testing::Values("OneSegment", "ExactMultiple", "EntryOverThreeSegments",
                                                          "LongNameAcrossABoundary", "Folders", "Links", "Lzma2Entries",
                                                          "BigDeflatedEntry", "ManySmallFiles"),
                                          testing::Values("InOrder", "Reverse", "TailFirst", "Random"),
                                          testing::Values(kSmallSegment, kLargeSegment)),
                         [](const testing::TestParamInfo<TableParam>& info) {
                           // GoogleTest takes only letters, digits and underscores here, and names
                           // must be unique. The 9 archives, 4 orders and 2 sizes give 72 tests,
                           // such as Links_TailFirst_64KiB.
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  (std::get<2>(info.param) == kSmallSegment ? "64KiB" : "2MiB");
                         });

// An archive whose entry 0 (a link) and first files arrive, while the last file's segments never do.
TEST(FileExtractManagerTest, CloseDuringTheDispatchLeavesStateOneAndMakesNoLinks) {
  Archive archive;
  archive.entries = {Link("alias", "first.bin"), File("first.bin", RandomBytes(kSmallSegment, 11), 0100644, 0),
                     File("never.bin", RandomBytes(3 * kSmallSegment, 12), 0100644, 0)};
  const std::string bytes = ArchiveFor(archive, kSmallSegment);
  ExtractorHarness harness(bytes, kSmallSegment, UnzipHandler::kCompressionZip);
  ASSERT_TRUE(harness.manager().startManager());
  const uint64_t count = harness.segmentCount();
  // Four segments of file data plus headers make 5 segments. Reporting 4, 3, 0 and 1 covers the
  // directory, the link and the whole of first.bin, and leaves out segment 2 in the middle of
  // never.bin, so the extraction cannot end by itself.
  harness.Report(count - 1);
  harness.Report(count - 2);
  harness.Report(0);
  harness.Report(1);
  const fs::path first = fs::path(harness.out()) / "first.bin";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code missing;
  // While the file is missing, file_size with an error code returns the largest value instead of
  // throwing, so the loop simply goes on.
  while (fs::file_size(first, missing) != kSmallSegment && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(testsupport::ReadFile(first), archive.entries[1].content);
  EXPECT_EQ(harness.manager().getState(), FileExtractManager::kRunning);
  harness.manager().closeExtractor();
  harness.manager().waitForFinish();
  EXPECT_EQ(harness.manager().getState(), FileExtractManager::kClosed);
  // symlink_status looks at the link itself. A plain exists would follow it and report a dangling
  // link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(harness.out()) / "alias")));
  EXPECT_FALSE(fs::exists(fs::path(harness.out()) / "never.bin"));
}

// One deflated entry over many segments is inflated while its segments still arrive: with the tail and the first
// data segments reported, bytes come out before the last data segment is there. Then either the rest arrives (the
// file is the archive's) or the extraction is closed while a read waits for it (the wait ends, nothing is left).
TEST(FileExtractManagerTest, ABigEntryIsInflatedAsItsSegmentsArrive) {
  for (const bool closeWhileWaiting : {false, true}) {
    SCOPED_TRACE(closeWhileWaiting ? "closed while a read waits" : "every segment arrives");
    Archive archive;
    // Random data stays at about its full size when deflated, so 8 segments of content fill a
    // little more than 8 in the archive.
    archive.entries = {File("big.bin", RandomBytes(8 * kSmallSegment, 31))};
    ExtractorHarness harness(ArchiveFor(archive, kSmallSegment), kSmallSegment, UnzipHandler::kCompressionZip);
    ASSERT_TRUE(harness.manager().startManager());
    const uint64_t count = harness.segmentCount();
    // Makes sure data segments remain between the three reported first and the two at the tail;
    // without them nothing would be left to wait for.
    ASSERT_GT(count, 6u);
    harness.Report(count - 1);
    harness.Report(count - 2);
    for (uint64_t s = 0; s < 3; ++s) harness.Report(s);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (harness.manager().getExtractedBytes() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(harness.manager().getExtractedBytes(), 0u) << pdmtest::Dump(harness.logger);
    // Three segments of data that deflate could not shrink cannot inflate to more than three
    // segments, so a higher count would mean bytes came from segments not yet reported.
    EXPECT_LE(harness.manager().getExtractedBytes(), 3 * kSmallSegment);
    EXPECT_EQ(harness.manager().getState(), FileExtractManager::kRunning);
    if (closeWhileWaiting) {
      harness.manager().closeExtractor();
      harness.manager().waitForFinish();
      EXPECT_EQ(harness.manager().getState(), FileExtractManager::kClosed);
      // Bytes of this file had already been extracted, so the close must also clear away the
      // unfinished output.
      EXPECT_FALSE(fs::exists(fs::path(harness.out()) / "big.bin"));
    } else {
      // Stops short of the last two segments, which were reported at the start. The sum is on the
      // left because count is unsigned. With 9 segments this reports 3 to 6.
      for (uint64_t s = 3; s + 2 < count; ++s) harness.Report(s);
      ASSERT_EQ(harness.WaitForEnd(), FileExtractManager::kCompleted) << pdmtest::Dump(harness.logger);
      ExpectTreeEqualsArchive(harness.out(), archive);
      EXPECT_EQ(harness.manager().getExtractedBytes(), 8 * kSmallSegment);
    }
    EXPECT_EQ(harness.logger.CountLevel(quil::QUIL_LOG_WARN), 0) << pdmtest::Dump(harness.logger);
    EXPECT_EQ(harness.logger.CountLevel(quil::QUIL_LOG_ERROR), 0) << pdmtest::Dump(harness.logger);
  }
}

TEST(FileExtractManagerTest, ACloseBeforeTheThreadRunsStaysInForce) {
  Archive archive = MakeArchive("OneSegment", kSmallSegment);
  ExtractorHarness harness(ArchiveFor(archive, kSmallSegment), kSmallSegment, UnzipHandler::kCompressionZip);
  // The whole archive is in place before the start, so nothing but the earlier close can keep this
  // extraction from completing.
  harness.Report(0);
  harness.manager().closeExtractor();
  ASSERT_TRUE(harness.manager().startManager());
  harness.manager().waitForFinish();
  EXPECT_EQ(harness.manager().getState(), FileExtractManager::kClosed);
  EXPECT_FALSE(fs::exists(harness.out()));
}

// A link named like a folder the archive also writes into never redirects those files: the link entry fails
// (its name is taken) and the extraction with it, and the folder keeps what was written into it.
TEST(FileExtractManagerTest, LinksComeAfterEveryFile) {
  Archive archive;
  archive.entries = {Link("sub", "elsewhere"), Folder("elsewhere/", 040755), File("sub/file.txt", "inside")};
  ExtractorHarness harness(ArchiveFor(archive, kSmallSegment), kSmallSegment, UnzipHandler::kCompressionZip);
  ASSERT_TRUE(harness.manager().startManager());
  harness.Report(0);
  EXPECT_EQ(harness.WaitForEnd(), FileExtractManager::kFailed) << pdmtest::Dump(harness.logger);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(fs::path(harness.out()) / "sub")));
  EXPECT_EQ(testsupport::ReadFile(fs::path(harness.out()) / "sub/file.txt"), "inside");
  // If the link were made in archive order, "sub/file.txt" would pass through it and land here, so
  // an empty folder shows that the file was written first.
  EXPECT_TRUE(fs::is_empty(fs::path(harness.out()) / "elsewhere"));
}

TEST(FileExtractManagerTest, BadArchivesFailWithEverySegmentReported) {
  struct Case {
    const char* name;
    std::vector<TestEntry> entries;
    // Changes the archive's bytes.
    void (*spoil)(std::string& bytes);
  };
  auto noChange = [](std::string&) {};
  auto garbageDirectory = [](std::string& bytes) {
    const size_t end = bytes.size() - 22;  // the end record, no comment
    // Bytes 16 to 19 of the end record hold the directory's offset, low byte first. The top byte
    // is made unsigned before the shift, because 128 or more shifted by 24 does not fit a signed
    // int.
    const uint32_t offset = static_cast<uint8_t>(bytes[end + 16]) | static_cast<uint8_t>(bytes[end + 17]) << 8 |
                            static_cast<uint8_t>(bytes[end + 18]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(bytes[end + 19])) << 24;
    // The end record itself stays intact, so the extractor still finds its way to the directory
    // and fails on what it reads there.
    for (size_t i = offset; i < end; ++i) bytes[i] = kGarbage;
  };
  auto noEndRecord = [](std::string& bytes) { bytes[bytes.size() - 22] = 'X'; };
  // The first central-directory entry's local-header offset (at 42 in the entry) set to `offset`.
  auto placeFirstEntryAt = [](std::string& bytes, uint32_t offset) {
    const size_t end = bytes.size() - 22;
    const uint32_t directory = static_cast<uint8_t>(bytes[end + 16]) | static_cast<uint8_t>(bytes[end + 17]) << 8 |
                               static_cast<uint8_t>(bytes[end + 18]) << 16 |
                               static_cast<uint32_t>(static_cast<uint8_t>(bytes[end + 19])) << 24;
    // Written low byte first, as zip stores it: 0x7fffff00 becomes 00 ff ff 7f.
    for (int i = 0; i < 4; ++i) bytes[directory + 42 + i] = static_cast<char>(offset >> (8 * i));
  };
  // The table holds plain function pointers, so its lambdas may not capture anything. A static
  // pointer can be used inside them without a capture.
  static void (*placeAt)(std::string&, uint32_t) = placeFirstEntryAt;
  const std::vector<Case> cases = {
      {"garbage central directory", {File("a.txt", "alpha"), File("b.txt", "beta")}, garbageDirectory},
      {"no end record", {File("a.txt", "alpha")}, noEndRecord},
      {"checksum mismatch", {TestEntry{"bad.bin", "data", "data", 0100644, 0, ""}}, noChange},
      {"climbs out", {File("ok.txt", "ok"), File("../escaped.txt", "outside")}, noChange},
      {"climbs out through a folder", {File("d/../../escaped.txt", "outside")}, noChange},
      {"absolute name", {File("/escaped.txt", "outside")}, noChange},
      {"link leaves", {Link("out-link", "../../escaped.txt")}, noChange},
      {"an entry placed at the file's end",
       {File("a.txt", "alpha")},
       [](std::string& bytes) { placeAt(bytes, static_cast<uint32_t>(bytes.size())); }},
      {"an entry placed far past the file", {File("a.txt", "alpha"), File("b.txt", "beta")},
       [](std::string& bytes) { placeAt(bytes, 0x7fffff00u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Archive archive;
    archive.entries = c.entries;
    std::string bytes = ArchiveFor(archive, kSmallSegment);
    // TestEntry cannot ask for a wrong checksum, so this case swaps in an archive written from a
    // raw entry with its last field set.
    if (std::string(c.name) == "checksum mismatch") {
      std::vector<ziptest::Entry> raw = {{"bad.bin", "data", 0100644, 0, "", true}};
      testsupport::ScopedTempFolder scratch;
      ASSERT_TRUE(ziptest::WriteZip(scratch.Join("bad.zip"), raw));
      bytes = testsupport::ReadFile(scratch.Join("bad.zip"));
    }
    c.spoil(bytes);
    ExtractorHarness harness(bytes, kSmallSegment, UnzipHandler::kCompressionZip);
    ASSERT_TRUE(harness.manager().startManager());
    // With nothing left to arrive, the failure must come from the archive's content and not from a
    // wait for a segment.
    for (uint64_t s = 0; s < harness.segmentCount(); ++s) harness.Report(s);
    EXPECT_EQ(harness.WaitForEnd(), FileExtractManager::kFailed) << pdmtest::Dump(harness.logger);
    // The extraction root is "out" inside this folder, so one step up from it lands exactly here;
    // the next check covers the absolute name.
    EXPECT_FALSE(fs::exists(harness.outside() + "/escaped.txt"));
    EXPECT_FALSE(fs::exists("/escaped.txt"));
    if (std::string(c.name).find("climbs") != std::string::npos || std::string(c.name) == "absolute name") {
      // Refused while listing: nothing at all was written.
      EXPECT_FALSE(fs::exists(fs::path(harness.out()) / "ok.txt"));
    }
  }
}

TEST(FileExtractManagerTest, ProgressCallbackIgnoresRecordsWithoutAManager) {
  EXPECT_EQ(FileExtractManager::unzipCallback(nullptr), ZLIB_CB_CONTINUE);
  ZLibCBData data;
  // The record has a byte count but no manager to credit it to, and the inflate must still be told
  // to go on.
  data.bytes = 5;
  EXPECT_EQ(FileExtractManager::unzipCallback(&data), ZLIB_CB_CONTINUE);
}

}  // namespace
