// The stand-in product installer library's own job outside ESD: in a process of its own (harn-runner) at the real
// paths of a private root, it downloads the desktop application's package set from the loopback package service
// into its root-only cache and installs it, after which the cache is gone; a run killed mid-download leaves its
// partial file and resume state, and the next run fetches only what was missing; an archive whose bytes always arrive
// altered fails its segment check and installs nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/private_root.h"
#include "testsupport/sandbox.h"
#include "testsupport/services/local_services.h"
#include "testsupport/resume_checks.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"
#include "testsupport/main_job_skip.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kSegment = 65536;
constexpr uint64_t kNoiseSegments = 40;
constexpr char kArchivePath[] = "/packages/Lumera/Lumera.zip";
constexpr char kCacheRoot[] = "/var/lib/Morva/HARNStandIn";
constexpr char kCache[] = "/var/lib/Morva/HARNStandIn/Lumera";
constexpr char kApp[] = "/opt/Utilities/Morva Lumera/MLM/Lumera.app";
constexpr char kCommon[] = "/var/lib/Morva/Morva Desktop Common";

// Upper bounds only: each wait ends as soon as what it waits for has happened.
struct Timings {
  std::chrono::milliseconds halfOnDisk{30s};  // until the first run has half the archive's segments on disk
  std::chrono::milliseconds run{60s};         // one run of the library to its end
};
constexpr Timings kTimings;

// The segment index of each GET of the archive (of `fileSize` bytes) that asked for a whole segment and was
// answered with all of it; the rest of a segment that a killed run had begun does not count. (Requests with
// ordinals in (after, upTo].)
// The segments sent whole, by requests of the archive that `ofRun` takes.
std::vector<uint64_t> WholeSegmentsSent(const std::vector<testsupport::RecordedRequest>& requests, uint64_t fileSize,
                                        const std::function<bool(const testsupport::RecordedRequest&)>& ofRun) {
  std::vector<uint64_t> segments;
  for (const testsupport::RecordedRequest& request : requests) {
    const std::optional<std::string> range = request.Header("Range");
    if (!ofRun(request) || request.method != "GET" || request.Path() != kArchivePath || !request.answered ||
        request.status != 206 || !range) {
      continue;
    }
    if (const auto segment = testsupport::WholeSegmentSent(*range, request.bodyBytesSent, fileSize, kSegment)) {
      segments.push_back(*segment);
    }
  }
  return segments;
}

// The first connection of the run that started after the kill: the connection of its first request of the archive
// (a HEAD) recorded after `before`. A request is recorded once answered, so one the killed run had sent may be
// recorded after the kill; its connection was accepted before the next run's first one.
int FirstConnectionAfter(const std::vector<testsupport::RecordedRequest>& requests, size_t before) {
  for (const testsupport::RecordedRequest& request : requests) {
    if (request.ordinal > before && request.method == "HEAD" && request.Path() == kArchivePath) {
      return request.connectionId;
    }
  }
  return std::numeric_limits<int>::max();
}

// Each request of the archive, one line, for a failure's message.
std::string ArchiveRequests(const std::vector<testsupport::RecordedRequest>& requests, int resumedFrom) {
  std::string text;
  for (const testsupport::RecordedRequest& request : requests) {
    if (request.Path() != kArchivePath) continue;
    text += std::to_string(request.ordinal) + (request.connectionId < resumedFrom ? " killed run" : " resumed run") +
            " connection " + std::to_string(request.connectionId) + " " + request.method + " " +
            request.Header("Range").value_or("-") + " " + std::to_string(request.status) + " " +
            std::to_string(request.bodyBytesSent) + "\n";
  }
  return text;
}

class HarnDownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testsupport::PrivateRootSkipReason({HARN_RUNNER_PATH, HARN_STAND_IN_LIBRARY});
    if (!reason.empty()) MAIN_JOB_SKIP() << reason;
    const std::string packages = sandbox_.Join("packages");
    payload_ = sandbox_.Join("payload");
    testsupport::WriteFile(packages + "/payload.xml",
                           R"(<payload><package name="Lumera" version="9.1.0" application="Lumera"/></payload>)");
    files_ = {{"Lumera.app/Contents/MacOS/Lumera", testsupport::ReadFile(DESKTOP_APP_STAND_IN)},
              {"Lumera.app/Contents/Resources/data.bin", testsupport::NoiseBytes(kNoiseSegments * kSegment, 7)},
              {"Setup", "#!/bin/sh\nexit 0\n"},
              {"Morva Installer", testsupport::NoiseBytes(3000, 11)}};
    for (const auto& [path, bytes] : files_) testsupport::WriteFile(packages + "/Lumera/" + path, bytes);
    fs::permissions(packages + "/Lumera/Setup", fs::perms(0755));
    services_.ServePayload(payload_);
    ASSERT_TRUE(services_.Start());
    ASSERT_TRUE(testsupport::RunQuietly(MAKE_PAYLOAD_PATH,
                                        {"--packages", packages, "--out", payload_, "--base-url", services_.BaseUrl()}));
    archive_ = testsupport::ReadFile(payload_ + "/Lumera/Lumera.zip");
    ASSERT_GT(archive_.size(), kNoiseSegments * kSegment);
    testsupport::WriteFile(
        sandbox_.Path("/tmp/package-data.xml"),
        "<application><name>Lumera</name><version>9.1.0</version><packageSets><packageSet><packages><package>"
        "<assetSize>" + std::to_string(archive_.size()) + "</assetSize><version>9.1.0</version>"
        "<manifestUrl>/packages/Lumera/manifest.xml</manifestUrl></package></packages></packageSet></packageSets>"
        "<cdn><secure>" + services_.BaseUrl() + "</secure></cdn>"
        "<harnScenario record=\"/tmp/harn-record\"/></application>");
  }

  void TearDown() override { services_.Stop(); }

  std::vector<std::string> Runner() const {
    return {HARN_RUNNER_PATH, HARN_STAND_IN_LIBRARY, "/tmp/package-data.xml"};
  }

  void SetFaults(const std::string& document) {
    std::string error;
    ASSERT_TRUE(services_.faults().Set(document, error)) << error;
  }

  void ExpectInstalled() {
    for (const auto& [path, bytes] : files_) {
      if (path.rfind("Lumera.app/", 0) != 0) continue;
      EXPECT_TRUE(testsupport::ReadFile(sandbox_.Path(std::string(kApp) + path.substr(10))) == bytes) << path;
    }
    EXPECT_EQ(testsupport::ReadFile(sandbox_.Path(std::string(kCommon) + "/ZARev/Setup")), files_["Setup"]);
    EXPECT_TRUE(testsupport::ReadFile(sandbox_.Path(std::string(kCommon) + "/ElevationManager/Morva Installer")) ==
                files_["Morva Installer"]);
    EXPECT_TRUE(testsupport::ReadFile(sandbox_.Path(std::string(kCommon) + "/Core/MorvaHARN.so")) ==
                testsupport::ReadFile(HARN_STAND_IN_LIBRARY));
    EXPECT_NE(testsupport::ReadFile(sandbox_.Path("/opt/Utilities/Morva Lumera/harn-installed-packages.xml"))
                  .find("<name>MLMC</name><version>9.1.0</version>"),
              std::string::npos);
    // A completed install leaves nothing of its cache: no package, no unpacked copy, no resume state.
    EXPECT_FALSE(fs::exists(sandbox_.Path(kCacheRoot))) << "the cache stays after the install";
  }

  // The cache as a killed run leaves it: a folder of root's that nobody else may enter.
  void ExpectRootOnlyCache() {
    struct stat status {};
    ASSERT_EQ(lstat(sandbox_.Path(kCacheRoot).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, 0u);
  }

  testsupport::Sandbox sandbox_;
  testsupport::LocalServices services_{sandbox_.Join("fixtures")};
  std::string payload_;
  std::string archive_;
  std::map<std::string, std::string> files_;
};

TEST_F(HarnDownloadTest, ThePackageSetIsDownloadedIntoTheRootOnlyCacheAndInstalled) {
  const testsupport::ProgramResult result = testsupport::RunInPrivateRoot(sandbox_.root(), Runner());
  ASSERT_TRUE(result.exited) << result.error << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  for (const char* report : {"report type=1 ", "report type=2 ", "report type=5 ", "report type=0 progress=100.0 "}) {
    EXPECT_NE(result.out.find(report), std::string::npos) << report << "\n" << result.out;
  }
  EXPECT_EQ(result.out.find("report type=4 "), std::string::npos) << result.out;
  ExpectInstalled();
}

TEST_F(HarnDownloadTest, AKilledDownloadResumesAndFetchesNoSegmentItHadAgain) {
  const uint64_t segments = (archive_.size() + kSegment - 1) / kSegment;
  const std::string state = sandbox_.Path(std::string(kCache) + "/Lumera.zip.mamdownload.mamd");
  SetFaults(std::string(R"({"faults":[{"path":")") + kArchivePath + R"(","bytesPerSecond":65536}]})");
  std::set<uint64_t> had;
  {
    testsupport::PrivateRootProgram first(sandbox_.root(), Runner());
    ASSERT_TRUE(first.started());
    const auto end = std::chrono::steady_clock::now() + kTimings.halfOnDisk;
    while (testsupport::WholeSegmentsOnDisk(state, archive_.size(), kSegment).size() * 2 < segments && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
    const testsupport::ProgramResult killed = first.Wait();
    EXPECT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
  }
  had = testsupport::WholeSegmentsOnDisk(state, archive_.size(), kSegment);
  ASSERT_GE(had.size() * 2, segments);
  ASSERT_LT(had.size(), segments) << "the kill came after the download";
  EXPECT_TRUE(fs::exists(sandbox_.Path(std::string(kCache) + "/Lumera.zip.mamdownload")));
  EXPECT_FALSE(fs::exists(sandbox_.Path(kApp)));
  ExpectRootOnlyCache();

  SetFaults("{}");
  const size_t before = services_.Requests().size();
  const testsupport::ProgramResult second = testsupport::RunInPrivateRoot(sandbox_.root(), Runner());
  ASSERT_TRUE(second.exited) << second.error << second.err;
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  ExpectInstalled();

  const std::vector<testsupport::RecordedRequest> requests = services_.Requests();
  const int resumedFrom = FirstConnectionAfter(requests, before);
  const std::vector<uint64_t> resumed = WholeSegmentsSent(
      requests, archive_.size(), [&](const testsupport::RecordedRequest& r) { return r.connectionId >= resumedFrom; });
  EXPECT_FALSE(resumed.empty());
  std::set<uint64_t> killedRun;
  for (const uint64_t segment : WholeSegmentsSent(requests, archive_.size(), [&](const testsupport::RecordedRequest& r) {
         return r.connectionId < resumedFrom;
       })) {
    EXPECT_TRUE(killedRun.insert(segment).second) << "segment " << segment << " was fetched twice before the kill";
  }
  std::set<uint64_t> once;
  for (const uint64_t segment : resumed) {
    EXPECT_EQ(had.count(segment), 0u) << "segment " << segment << " was on disk and was fetched again";
    EXPECT_TRUE(once.insert(segment).second) << "segment " << segment << " was fetched twice";
  }
  EXPECT_EQ(had.size() + once.size(), segments);
  if (HasFailure()) ADD_FAILURE() << "the archive's requests:\n" << ArchiveRequests(requests, resumedFrom);
}

TEST_F(HarnDownloadTest, AnArchiveThatAlwaysArrivesAlteredFails205AndInstallsNothing) {
  SetFaults(std::string(R"({"faults":[{"path":")") + kArchivePath +
            R"(","alterOffset":200000,"alterLength":16}]})");
  const testsupport::ProgramResult result = testsupport::RunInPrivateRoot(sandbox_.root(), Runner());
  ASSERT_TRUE(result.exited) << result.error << result.err;
  // A failed segment check may be retried: the error is recoverable, and the runner's quit ends the run.
  EXPECT_NE(result.out.find(" code=205 recoverable=1\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.exitCode, 215) << result.out;
  EXPECT_FALSE(fs::exists(sandbox_.Path(kApp)));
  EXPECT_FALSE(fs::exists(sandbox_.Path(std::string(kCommon) + "/ZARev/Setup")));
  EXPECT_FALSE(fs::exists(sandbox_.Path("/opt/Utilities/Morva Lumera/harn-installed-packages.xml")));
}

}  // namespace
