// A download whose process is killed in the middle resumes in the next process from its state file. The kill
// comes when the first half of the file is on disk and the server holds back the rest, so it always lands in the
// middle, however loaded the machine.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>

#include "download_engine/mamd_file_manager.h"
#include "download_engine/tests/download_fixture.h"
#include "download_engine/tests/engine_sandbox.h"
#include "testsupport/forked_child.h"

namespace {

using namespace downloadtest;

constexpr char kPath[] = "/big.bin";
constexpr uint64_t kSize = 64ull << 20;
constexpr uint64_t kSegmentSize = 2ull << 20;
constexpr uint64_t kSegments = kSize / kSegmentSize;
// The first process gets the segments before this one; the server holds back the rest until it is killed.
constexpr uint64_t kHeldFrom = kSegments / 2;

TEST(KilledDownload, ResumesInTheNextProcessWithoutFetchingCompleteSegmentsAgain) {
  enginetest::Sandbox sandbox;
  DleTimings timings = FastTimings();
  timings.pumpSlice = 1s;  // answers of a 64 MiB file may take longer than the short read slices
  FastEngine engine(timings);
  const std::string target = sandbox.folder() + "/big.bin";
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  // The child is made before the server's threads exist; it learns the port through the pipe. It reports once
  // every segment it can get is on disk (then it is killed), or how its download ended.
  testsupport::ForkedChild child([&](int report) {
    close(toChild[1]);
    int port = 0;
    if (read(toChild[0], &port, sizeof(port)) != sizeof(port)) _exit(1);
    Download download("http://127.0.0.1:" + std::to_string(port) + kPath, sandbox.folder(), "big.bin");
    download.preferences.segmentSize = kSegmentSize;
    const int32_t started = download.start();
    testsupport::ForkedChild::ReportInt(report, started);
    if (started != 0) {
      testsupport::ForkedChild::ReportInt(report, download.lastError().errorType);
      testsupport::ForkedChild::ReportInt(report, static_cast<int>(download.lastError().extendedErrorCode));
      _exit(2);
    }
    // The progress counts a segment once the state file has it. The bound only keeps a broken run from hanging.
    const auto giveUp = std::chrono::steady_clock::now() + 5min;
    DLEProgressStruct progress;
    do {
      std::this_thread::sleep_for(2ms);
      download.handle.getDownloadProgress(progress);
    } while (progress.bytesDownloaded < kHeldFrom * kSegmentSize &&
             progress.downloadState == DLEDownloadState::kDownloading && std::chrono::steady_clock::now() < giveUp);
    testsupport::ForkedChild::ReportInt(report, static_cast<int>(progress.bytesDownloaded / kSegmentSize));
    testsupport::ForkedChild::ReportInt(report, progress.downloadState);
    testsupport::ForkedChild::ReportInt(report, download.lastError().errorType);
    pause();
    _exit(3);
  });
  close(toChild[0]);
  testsupport::HttpTestServer server;
  ServedFile file(server, kPath, RandomBytes(kSize, 21));
  file.setFault([](const RecordedRequest& request, std::optional<Range> range, int) -> std::optional<HttpReply> {
    if (request.method != "GET" || !range || range->end - range->start < 2) return std::nullopt;
    if (range->start < kHeldFrom * kSegmentSize) return std::nullopt;
    HttpReply held;
    held.delay = 10min;  // the server's stop ends the wait
    return held;
  });
  ASSERT_TRUE(server.Start());
  const int port = server.port();
  ASSERT_EQ(write(toChild[1], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  close(toChild[1]);
  const int started = child.NextInt();
  ASSERT_EQ(started, 0) << child.NextInt() << " " << child.NextInt();
  const int onDisk = child.NextInt();
  const int childState = child.NextInt();
  const int childError = child.NextInt();
  child.Kill();
  ASSERT_EQ(onDisk, static_cast<int>(kHeldFrom)) << "state " << childState << ", error " << childError;
  ASSERT_FALSE(Exists(target));

  const std::string state = target + ".mamdownload.mamd";
  std::set<uint64_t> complete;
  {
    MAMDFileManager manager;
    ASSERT_TRUE(manager.init(state));
    for (uint64_t i = 0; i < kSegments; ++i) {
      uint64_t done = 0;
      if (manager.getBytesDownloadedForSegment(i, done, kSegmentSize) && done == kSegmentSize) complete.insert(i);
    }
  }
  std::set<uint64_t> gotten;
  for (uint64_t i = 0; i < kHeldFrom; ++i) gotten.insert(i);
  ASSERT_EQ(complete, gotten);

  file.setFault(nullptr);
  const size_t before = server.Requests().size();
  Download again(server.BaseUrl() + kPath, sandbox.folder(), "big.bin");
  again.preferences.segmentSize = kSegmentSize;
  ASSERT_EQ(again.start(), 0);
  EXPECT_EQ(again.waitForEnd(5min), DLEDownloadState::kCompleted)
      << again.lastError().errorType << " " << again.lastError().extendedErrorCode << " " << again.lastError().errorMessage;
  if (HasFailure()) {
    const std::string log = ReadFile(dleLogger::logFilePath());
    std::cerr << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << std::endl;
  }
  const std::vector<RecordedRequest> all = server.Requests();
  for (size_t i = before; i < all.size(); ++i) {
    std::optional<Range> range = RangeOf(all[i]);
    if (all[i].method != "GET" || !range || range->end - range->start < 2) continue;
    EXPECT_EQ(complete.count(range->start / kSegmentSize), 0u) << "fetched again: " << range->start;
  }
  EXPECT_TRUE(ReadFile(target) == file.content());
  server.Stop();
}

}  // namespace
