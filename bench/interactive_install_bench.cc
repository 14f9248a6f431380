// Time to an installed product in the interactive run: the installer from its image against the local services
// with the build's payload, as the end-to-end interactive run drives it (e2e/interactive_session.h: the services on
// the LOCAL port, the image attached as the E2E user, the page walker signing in and passing survey and notice, the
// privileged helper started as root for the installer), against aria2c then bsdtar -xf of the same payload
// (every file below /packages/ that the payload holds: the ZIPs and their signature files) from the same services.
//
// What is timed of our run: the download-and-install phase, from the installer log's first download state
// (DOWNLOAD_MLM_APPLICATION_XML, the elevated copy asking for the applications list) to the moment the product's
// version record (/opt/Morva/Lumera Demo/LMDEMO.app/Contents/version.xml) is on disk; and, printed beside it, from
// the walker's click on the notice's Continue (the click that starts the install) to the same moment. The log's
// times have millisecond steps and this program looks every 10 ms, so each figure is good to about 20 ms. The
// page walk before the click (sign-in, survey) is not timed.
//
// Rounds alternate the order; a fresh private root and services each round. Prints each run (with the workflow's
// states after the click), then median and minimum and the ratios; the last line ("RESULT interactive ...") is for
// bench/table.py. Nothing here asserts a speed; a run that does not install is reported and left out.
//
//   xvfb-run -a interactive_install_bench [--runs N]    (as root)
//
// The process enters a network namespace of its own before main, as the interactive end-to-end runs do, so the
// LOCAL port is its own.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_runs.h"
#include "e2e/e2e_harness.h"
#include "e2e/interactive_session.h"
#include "testsupport/scoped_temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int g_runs = 3;

constexpr char kVolume[] = "/media/lumera-e2e/Lumera Demo";
constexpr char kProductRecord[] = "/opt/Morva/Lumera Demo/LMDEMO.app/Contents/version.xml";
constexpr char kStartClick[] = "click main pii-continue ok";
constexpr char kFirstDownloadState[] = "DOWNLOAD_MLM_APPLICATION_XML";
constexpr char kStateLine[] = "Performing operations for state: ";
constexpr auto kRunLimit = 420s;
constexpr auto kCleanUp = 60s;

// The interactive end-to-end run's walk up to the main screen, where the install goes on by itself.
const std::vector<std::string> kToTheMainScreen = {
    "screen tavo sign-in",        "click tavo sign-in",     "screen main screen-survey",
    "click main survey-continue", "screen main screen-pii", "click main pii-continue",
    "screen main screen-main",
};

// Seconds since the epoch, wall clock (the installer's log writes local wall-clock times).
double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The time of an installer log line ("MM/DD/YY HH:MM:SS:mmm | ..."), seconds since the epoch.
std::optional<double> LineTime(const std::string& line) {
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, milli = 0;
  if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d:%d", &month, &day, &year, &hour, &minute, &second, &milli) != 7) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year + 100;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return static_cast<double>(std::mktime(&parts)) + milli / 1000.0;
}

// The workflow's states in the log, in order, with their times.
std::vector<std::pair<std::string, double>> States(const std::string& log) {
  std::vector<std::pair<std::string, double>> states;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(kStateLine);
    const std::optional<double> time = LineTime(line);
    if (at == std::string::npos || !time) continue;
    states.emplace_back(line.substr(at + std::strlen(kStateLine)), *time);
  }
  std::stable_sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return states;
}

using bench::Runs;

// The payload's files below /packages/ (relative paths "<name>/<file>"), sorted.
std::vector<std::string> PayloadFiles() {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& folder : fs::directory_iterator(E2E_PAYLOAD_DIR, ignored)) {
    if (!folder.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(folder.path(), ignored)) {
      const std::string extension = file.path().extension().string();
      if (extension == ".zip" || (extension == ".xml" && file.path().stem() == folder.path().filename())) {
        files.push_back(folder.path().filename().string() + "/" + file.path().filename().string());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(InteractiveInstallBench, DownloadAndInstallAgainstAria2cThenBsdtar) {
  const std::string reason = e2e::InteractiveSession::SkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::vector<std::string> files = PayloadFiles();
  ASSERT_FALSE(files.empty()) << "no payload in " << E2E_PAYLOAD_DIR << ": build the local_services_payload target";
  uintmax_t bytes = 0;
  for (const std::string& file : files) bytes += fs::file_size(std::string(E2E_PAYLOAD_DIR) + "/" + file);
  const std::string base = "https://127.0.0.1:" + std::to_string(INSTALLER_LOCAL_SERVICES_PORT) + "/packages/";
  std::printf("interactive run's download and install from the local services (payload %s: %zu files, %.1f MiB) "
              "against aria2c then bsdtar -xf of the same files; %d runs, interleaved\n",
              E2E_PAYLOAD_DIR, files.size(), static_cast<double>(bytes) / (1 << 20), g_runs);

  Runs phase;  // first download state -> product installed
  Runs click;  // the click that starts the install -> product installed
  Runs tool;   // aria2c then bsdtar
  testsupport::ScopedTempFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string list = scratch.Join("uris.txt");
  {
    std::ofstream out(list);
    for (const std::string& file : files) out << base << file << "\n  out=" << file << "\n";
  }

  const auto runTools = [&](int round) {
    const std::string out = scratch.Join("tools");
    std::error_code ignored;
    fs::remove_all(out, ignored);
    fs::create_directories(out);
    const double t0 = Now();
    bool ok = bench::RunToSuccess({"aria2c", "-q", "--allow-overwrite=true", "--auto-file-renaming=false",
                                   "--file-allocation=none", "--ca-certificate=" + std::string(E2E_LOCAL_CA_CERT),
                                   "-j", std::to_string(files.size()), "-x", "16", "-s", "16", "-k", "1M", "-d", out,
                                   "-i", list});
    const double downloaded = Now() - t0;
    for (const std::string& file : files) {
      if (fs::path(file).extension() != ".zip") continue;
      const std::string tree = out + "/trees/" + fs::path(file).stem().string();
      fs::create_directories(tree);
      ok = ok && bench::RunToSuccess({"bsdtar", "-xf", out + "/" + file, "-C", tree});
    }
    const double wall = Now() - t0;
    std::printf("  run %d aria2c then bsdtar %s, %.3f s (download %.3f s)\n", round + 1, ok ? "done" : "FAILED",
                wall, downloaded);
    if (!ok) {
      ++tool.failed;
      return;
    }
    tool.wall.push_back(wall);
  };

  const auto runOurs = [&](e2e::Harness& harness, e2e::InteractiveSession& session, int round) {
    session.PlaceWalker(kToTheMainScreen);
    session.AttachImage();
    if (::testing::Test::HasFatalFailure()) return;
    testsupport::PrivateRootProgram::Options options = session.UserOptions();
    options.limit = kRunLimit;
    testsupport::PrivateRootProgram& installer = session.StartInstallerWithHelper({}, options);
    double clickedAt = 0;
    double installedAt = 0;
    const auto end = std::chrono::steady_clock::now() + kRunLimit;
    while (std::chrono::steady_clock::now() < end && installedAt == 0 && !installer.Ended()) {
      if (clickedAt == 0) {
        for (const std::string& line : session.WalkRecord()) {
          if (line.size() >= std::strlen(kStartClick) &&
              line.compare(line.size() - std::strlen(kStartClick), std::string::npos, kStartClick) == 0) {
            clickedAt = WallNow();
          }
        }
      }
      if (fs::exists(harness.Path(kProductRecord))) installedAt = WallNow();
      std::this_thread::sleep_for(10ms);
    }
    const testsupport::ProgramResult result = installer.Wait();
    harness.KeepRun(result, "installer-" + std::to_string(round), e2e::TheE2EUser().home);
    // Not timed: the clean-up copy detaches the image and deletes it once the installer has ended.
    e2e::WaitUntil([&] { return !fs::exists(harness.Path(std::string(kVolume) + "/Install.app")); }, kCleanUp);
    e2e::WaitUntil([&] { return !fs::exists(harness.Path(e2e::InteractiveSession::UserImage())); }, kCleanUp);

    const auto states = States(harness.InstallerLog(e2e::TheE2EUser().home));
    double downloadAt = 0;
    std::string after;
    for (const auto& [state, time] : states) {
      if (state == kFirstDownloadState && downloadAt == 0) downloadAt = time;
      if (clickedAt != 0 && time >= clickedAt - 0.05) {
        char text[96];
        std::snprintf(text, sizeof text, " %s +%.2f", state.c_str(), time - clickedAt);
        after += text;
      }
    }
    const bool installed = result.exitCode == 0 && installedAt != 0 && clickedAt != 0 && downloadAt != 0;
    if (!installed) {
      ++phase.failed;
      std::printf("  run %d ours FAILED: exit %d, %s, %s, %s\n", round + 1, result.exitCode,
                  clickedAt != 0 ? "clicked" : "no click seen", installedAt != 0 ? "installed" : "no product",
                  downloadAt != 0 ? "download state logged" : "no download state in the log");
      return;
    }
    phase.wall.push_back(installedAt - downloadAt);
    click.wall.push_back(installedAt - clickedAt);
    std::printf("  run %d ours installed: first download state -> product %.3f s; click -> product %.3f s\n",
                round + 1, installedAt - downloadAt, installedAt - clickedAt);
    std::printf("    states after the click (s):%s\n", after.c_str());
  };

  for (int round = 0; round < g_runs; ++round) {
    e2e::Harness harness;
    e2e::InteractiveSession session(harness);
    session.StartServices();
    if (::testing::Test::HasFatalFailure()) return;
    if (round % 2 == 0) {
      runOurs(harness, session, round);
      runTools(round);
    } else {
      runTools(round);
      runOurs(harness, session, round);
    }
    std::fflush(stdout);
  }

  std::printf("\n  %-52s %9s %7s  ok\n", "", "median s", "min s");
  std::printf("  %-52s %9.3f %7.3f  %zu/%d\n", "ours: first download state -> product installed", phase.Median(),
              phase.Min(), phase.wall.size(), g_runs);
  std::printf("  %-52s %9.3f %7.3f  %zu/%d\n", "ours: click that starts the install -> product installed",
              click.Median(), click.Min(), click.wall.size(), g_runs);
  std::printf("  %-52s %9.3f %7.3f  %zu/%d\n", "aria2c then bsdtar -xf of the payload", tool.Median(), tool.Min(),
              tool.wall.size(), g_runs);
  if (phase.wall.empty() || tool.wall.empty()) {
    std::printf("  ratio: not measured (no good run of one side)\nRESULT interactive measured=0\n");
    return;
  }
  std::printf("  ours (download and install) / (aria2c then bsdtar): median %.2f, minimum %.2f\n",
              phase.Median() / tool.Median(), phase.Min() / tool.Min());
  std::printf("  ours (click -> installed) / (aria2c then bsdtar): median %.2f, minimum %.2f\n",
              click.Median() / tool.Median(), click.Min() / tool.Min());
  std::printf("RESULT interactive measured=1 ours_median=%.4f ours_min=%.4f click_median=%.4f click_min=%.4f "
              "tools_median=%.4f tools_min=%.4f runs=%d\n",
              phase.Median(), phase.Min(), click.Median(), click.Min(), tool.Median(), tool.Min(), g_runs);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_runs = bench::RunsOption(argc, argv, g_runs);
  return RUN_ALL_TESTS();
}
