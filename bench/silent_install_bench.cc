// Time to an installed product from the installer's own media: the silent install from the built ESD layout
// (build/esd/), run as root in a private root that the end-to-end harness makes (e2e/e2e_harness.h), against
// bsdtar -xf of the same package ZIPs (packages/<name>/<name>.zip) into a scratch folder on the same file system.
// Rounds alternate the order; a fresh private root each run, the media copied into it before the clock starts.
// Prints each run, then median and minimum wall time, the CPU seconds of the reaped children, and the ratios; the
// last line ("RESULT silent ...") is for bench/table.py. Nothing here asserts a speed; a run that does not install
// (exit code, the "what gets installed where" table) is reported and left out of the figures.
//
//   silent_install_bench [--runs N]        (as root: the private root needs a mount namespace)
//
// The process enters a System V IPC namespace of its own before main, as the silent end-to-end runs do, so the
// installer's locks meet only the runs of this benchmark.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_runs.h"
#include "e2e/e2e_harness.h"
#include "testsupport/scoped_temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int g_runs = 3;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// User and system seconds of the children reaped so far.
double ChildrenCpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

using bench::Runs;

// The failures the harness's checks reported so far in this run of the benchmark.
int ReportedParts() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

// The media's package ZIPs, sorted by name.
std::vector<std::string> MediaPackages() {
  std::vector<std::string> zips;
  std::error_code ignored;
  for (const auto& folder : fs::directory_iterator(std::string(E2E_ESD_DIR) + "/packages", ignored)) {
    const fs::path zip = folder.path() / (folder.path().filename().string() + ".zip");
    if (fs::is_regular_file(zip, ignored)) zips.push_back(zip.string());
  }
  std::sort(zips.begin(), zips.end());
  return zips;
}

TEST(SilentInstallBench, FromTheMediaAgainstBsdtar) {
  const std::string reason = e2e::SkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::vector<std::string> zips = MediaPackages();
  ASSERT_FALSE(zips.empty()) << "no package ZIPs in " << E2E_ESD_DIR << "/packages: build the esd_layout target";
  uintmax_t bytes = 0;
  for (const std::string& zip : zips) bytes += fs::file_size(zip);
  std::printf("silent install from %s (%zu package ZIPs, %.1f MiB) against bsdtar -xf of the same ZIPs; %d runs, "
              "interleaved\n",
              E2E_ESD_DIR, zips.size(), static_cast<double>(bytes) / (1 << 20), g_runs);

  Runs ours;
  Runs tool;
  testsupport::ScopedTempFolder scratch;  // beside the harness's sandboxes, on the same file system
  ASSERT_FALSE(scratch.path().empty());

  const auto runOurs = [&](int round) {
    e2e::Harness harness;
    const std::string install = harness.PlaceEsd();
    sync();
    const double cpu0 = ChildrenCpu();
    const double t0 = Now();
    const testsupport::ProgramResult result = harness.Run({install, "--mode=silent"});
    const double wall = Now() - t0;
    const double cpu = ChildrenCpu() - cpu0;
    const int partsBefore = ReportedParts();
    if (result.exitCode == 0) harness.ExpectInstalled(e2e::Expected::SilentEsd());
    const bool installed = result.exitCode == 0 && ReportedParts() == partsBefore;
    harness.KeepRun(result, "silent-" + std::to_string(round), harness.RootHome());
    std::printf("  run %d ours   %s, %.3f s, CPU %.2f s\n", round + 1,
                installed ? "installed" : ("FAILED (exit " + std::to_string(result.exitCode) + ")").c_str(), wall,
                cpu);
    if (!installed) {
      ++ours.failed;
      return;
    }
    ours.wall.push_back(wall);
    ours.cpu.push_back(cpu);
  };
  const auto runTool = [&](int round) {
    const std::string out = scratch.Join("bsdtar");
    std::error_code ignored;
    fs::remove_all(out, ignored);
    for (const std::string& zip : zips) fs::create_directories(out + "/" + fs::path(zip).stem().string());
    sync();
    const double cpu0 = ChildrenCpu();
    const double t0 = Now();
    bool ok = true;
    for (const std::string& zip : zips) {
      ok = ok && bench::RunToSuccess({"bsdtar", "-xf", zip, "-C", out + "/" + fs::path(zip).stem().string()});
    }
    const double wall = Now() - t0;
    const double cpu = ChildrenCpu() - cpu0;
    std::printf("  run %d bsdtar %s, %.3f s, CPU %.2f s\n", round + 1, ok ? "extracted" : "FAILED", wall, cpu);
    if (!ok) {
      ++tool.failed;
      return;
    }
    tool.wall.push_back(wall);
    tool.cpu.push_back(cpu);
  };
  for (int round = 0; round < g_runs; ++round) {
    if (round % 2 == 0) {
      runOurs(round);
      runTool(round);
    } else {
      runTool(round);
      runOurs(round);
    }
    std::fflush(stdout);
  }

  std::printf("\n  %-34s %9s %7s %7s  ok\n", "", "median s", "min s", "CPU s");
  std::printf("  %-34s %9.3f %7.3f %7.2f  %zu/%d\n", "ours: silent install from the media", ours.Median(),
              ours.Min(), ours.MedianCpu(), ours.wall.size(), g_runs);
  std::printf("  %-34s %9.3f %7.3f %7.2f  %zu/%d\n", "bsdtar -xf of the package ZIPs", tool.Median(), tool.Min(),
              tool.MedianCpu(), tool.wall.size(), g_runs);
  if (ours.wall.empty() || tool.wall.empty()) {
    std::printf("  ratio: not measured (no good run of one side)\nRESULT silent measured=0\n");
    return;
  }
  std::printf("  ours / bsdtar: median %.2f, minimum %.2f\n", ours.Median() / tool.Median(), ours.Min() / tool.Min());
  std::printf("RESULT silent measured=1 ours_median=%.4f ours_min=%.4f ours_cpu=%.3f bsdtar_median=%.4f "
              "bsdtar_min=%.4f bsdtar_cpu=%.3f runs=%d\n",
              ours.Median(), ours.Min(), ours.MedianCpu(), tool.Median(), tool.Min(), tool.MedianCpu(), g_runs);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_runs = bench::RunsOption(argc, argv, g_runs);
  return RUN_ALL_TESTS();
}
