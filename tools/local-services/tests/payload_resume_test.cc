// A payload file downloaded by the download engine from the local-services program, slowed by a per-connection
// rate so that a kill lands mid-download, then resumed in the next process once the fault is cleared: the resumed
// requests carry the file's ETag in If-Range, no segment the first run had complete on disk is fetched again (the
// program's request log says so) and the file is the payload's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/dle_entry_points.h"
#include "download_engine/dle_logger.h"
#include "download_engine/dle_timings.h"
#include "download_engine/fakes/short_dle_timings.h"
#include "download_engine/mamd_file_manager.h"
#include "testsupport/forked_child.h"
#include "testsupport/sandbox.h"
#include "testsupport/resume_checks.h"
#include "testsupport/test_files.h"
#include "tools/local-services/tests/program.h"

namespace {

namespace fs = std::filesystem;
using namespace localservicestest;

constexpr uint64_t kSegment = 65536;
constexpr char kPath[] = "/packages/LMBRIX/LMBRIX.zip";

// The upper bounds of this test; each wait ends as soon as what it waits for has happened.
struct ResumeTimings {
  std::chrono::milliseconds halfDownloaded{20s};  // until the first run has half the segments
  std::chrono::milliseconds download{30s};        // the resumed run to its end
};
constexpr ResumeTimings kResume;

std::vector<uint64_t> CompleteSegments(const std::vector<testsupport::ServicesLogLine>& lines) {
  std::vector<uint64_t> starts;
  for (const testsupport::ServicesLogLine& line : lines) {
    if (line.method != "GET" || line.target != kPath || line.status != 206 || line.range.rfind("bytes=", 0) != 0) {
      continue;
    }
    const uint64_t first = std::stoull(line.range.substr(6));
    const uint64_t last = std::stoull(line.range.substr(line.range.find('-') + 1));
    // (not the two-byte probe of the range support)
    if (last - first + 1 > 2 && line.sent == last - first + 1) starts.push_back(first);
  }
  return starts;
}

// One download through the engine's flat entry points; the state it ended in (or its state at the bound).
int32_t Download(const std::string& url, const std::string& folder, std::chrono::milliseconds bound) {
  DLELibraryStruct* ref = nullptr;
  DLEFileDownloadHandle* handle = nullptr;
  if (createDLELibRef(&ref) != 0 || createFileDownloader(ref, &handle) != 0) return -1;
  DLEInputStruct request;
  request.serverFullPath = url;
  request.targetFolder = folder;
  request.targetFileName = "LMBRIX.zip";
  request.adaptiveThreadCount = false;
  DLEPrefStruct preferences;
  preferences.segmentSize = kSegment;
  preferences.threadCount = 4;
  int32_t state = handle->initFileDownloader(request);
  if (state == 0) state = handle->setPreference(preferences);
  if (state == 0) state = handle->startDownload();
  if (state == 0) {
    const auto end = std::chrono::steady_clock::now() + bound;
    DLEProgressStruct progress;
    do {
      std::this_thread::sleep_for(2ms);
      handle->getDownloadProgress(progress);
      state = progress.downloadState;
    } while (state != DLEDownloadState::kCompleted && state != DLEDownloadState::kFailed &&
             state != DLEDownloadState::kPlacingFailed && state != DLEDownloadState::kPaused &&
             std::chrono::steady_clock::now() < end);
  }
  closeFileDownloader(&handle);
  closeDLELibRef(&ref);
  return state;
}

TEST(PayloadResumeTest, AKilledDownloadResumesWithTheTagAndFetchesNoSegmentItHadAgain) {
  testsupport::Sandbox sandbox;
  const std::string packages = sandbox.Join("packages");
  const std::string payload = sandbox.Join("payload");
  testsupport::WriteFile(packages + "/payload.xml", R"(<payload><package name="LMBRIX" version="1"/></payload>)");
  std::string noise(24 * kSegment, '\0');
  unsigned state = 11;
  for (char& byte : noise) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  testsupport::WriteFile(packages + "/LMBRIX/data.bin", noise);
  ASSERT_EQ(RunToEnd(MAKE_PAYLOAD_PATH, {"--packages", packages, "--out", payload, "--base-url", "http://127.0.0.1:1"}),
            0);
  const std::string zip = testsupport::ReadFile(payload + "/LMBRIX/LMBRIX.zip");
  const uint64_t segments = (zip.size() + kSegment - 1) / kSegment;

  const std::string faults = sandbox.Join("faults.json");
  const std::string log = sandbox.Join("requests.log");
  testsupport::WriteFile(faults, R"({"faults":[{"endpoint":"payload","bytesPerSecond":131072}]})");
  Program services({"--port", "0", "--payload", payload, "--faults", faults, "--log", log});
  const std::optional<std::string> base = services.FirstLine(kTimings.listening);
  ASSERT_TRUE(base.has_value()) << services.Errors();
  const std::string etag = HeaderOf(Request("HEAD", *base + kPath), "ETag");
  ASSERT_FALSE(etag.empty());

  DleTimings timings = dle_fakes::ShortDleTimings();
  timings.progressInterval = 10ms;
  timings.pumpSlice = 100ms;
  SetDleTimingsForTesting(timings);
  const std::string target = sandbox.Join("download");
  fs::create_directories(target);
  {
    testsupport::ForkedChild first([&](int) { Download(*base + kPath, target, 1h); });
    const auto end = std::chrono::steady_clock::now() + kResume.halfDownloaded;
    while (CompleteSegments(testsupport::ReadServicesLog(log)).size() < segments / 2 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    first.Kill();
  }
  ASSERT_GE(CompleteSegments(testsupport::ReadServicesLog(log)).size(), segments / 2);
  ASSERT_FALSE(fs::exists(target + "/LMBRIX.zip")) << "the kill came after the download";
  // What the first run had whole on disk (a segment the server sent may not have reached it).
  std::set<uint64_t> had;
  {
    MAMDFileManager state;
    ASSERT_TRUE(state.init(target + "/LMBRIX.zip.mamdownload.mamd"));
    for (uint64_t index = 0; index < segments; ++index) {
      const uint64_t length = std::min<uint64_t>(kSegment, zip.size() - index * kSegment);
      uint64_t done = 0;
      if (state.getBytesDownloadedForSegment(index, done, length) && done == length) had.insert(index * kSegment);
    }
  }
  ASSERT_FALSE(had.empty());
  ASSERT_LT(had.size(), segments);

  ASSERT_EQ(Request("POST", *base + "/__faults", {}, "{}").httpStatus, 200);
  // Every request of the first run came before the kill, so before this one.
  size_t cleared = 0;
  for (const auto end = std::chrono::steady_clock::now() + kTimings.exit; cleared == 0;) {
    for (const testsupport::ServicesLogLine& line : testsupport::ReadServicesLog(log)) {
      if (line.method == "POST" && line.target == "/__faults") cleared = line.ordinal;
    }
    if (cleared == 0 && std::chrono::steady_clock::now() >= end) break;
    if (cleared == 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(cleared, 0u);
  EXPECT_EQ(Download(*base + kPath, target, kResume.download), DLEDownloadState::kCompleted);
  ResetDleTimingsForTesting();
  while (dleLogger::isInitialised()) dleLogger::closeLogger();
  EXPECT_TRUE(testsupport::ReadFile(target + "/LMBRIX.zip") == zip);

  size_t resumed = 0;
  for (const testsupport::ServicesLogLine& line : testsupport::ReadServicesLog(log)) {
    if (line.ordinal <= cleared || line.method != "GET" || line.range.rfind("bytes=", 0) != 0) continue;
    const uint64_t first = std::stoull(line.range.substr(6));
    const uint64_t last = std::stoull(line.range.substr(line.range.find('-') + 1));
    if (last - first + 1 <= 2) continue;  // the probe of the range support asks without a condition
    ++resumed;
    EXPECT_EQ(line.ifRange, etag) << line.range;
    EXPECT_EQ(had.count(first - first % kSegment), 0u) << "fetched again: " << line.range;
  }
  EXPECT_GT(resumed, 0u);
  services.Signal(SIGTERM);
  EXPECT_EQ(services.ExitCode(kTimings.exit), 0);
}

}  // namespace
