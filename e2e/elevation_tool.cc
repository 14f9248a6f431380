#include "e2e/elevation_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "testsupport/test_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The elevation tool's place, and a folder name below it that makes the private root give the programs a copy of
// its folder (the machine's entries bound in), in which the stand-in stands instead of the machine's.
constexpr char kElevationTool[] = "/usr/bin/pkexec";
constexpr char kElevationToolFolderCopy[] = "/usr/bin/.e2e-elevation-tool";
constexpr char kRequests[] = "/tmp/e2e-elevation";
constexpr char kRequestPrefix[] = "request-";
constexpr char kAnswerPrefix[] = "answer-";
// The stand-in: its command, one argument a line, for the test; then the answer's status (first line) and the
// line it writes first (second line, may be absent).
constexpr char kScript[] = R"sh(#!/bin/sh
folder=/tmp/e2e-elevation
request="$folder/request-$$"
for argument in "$@"; do printf '%s\n' "$argument"; done > "$request.part" || exit 127
mv "$request.part" "$request" || exit 127
waited=0
while [ ! -f "$folder/answer-$$" ]; do
  [ "$waited" -lt 6000 ] || exit 127
  sleep 0.05
  waited=$((waited + 1))
done
{ read -r status; IFS= read -r output || true; } < "$folder/answer-$$"
[ -z "$output" ] || printf '%s\n' "$output"
exit "$status"
)sh";

}  // namespace

void ElevationTool::Place(testsupport::PrivateRootProgram::Options& options) {
  options.folders.push_back(kElevationToolFolderCopy);
  testsupport::WriteFile(harness_.Path(kElevationTool), kScript);
  fs::permissions(harness_.Path(kElevationTool), fs::perms(0755));
  EXPECT_TRUE(harness_.MakeUserFolder(kRequests)) << kRequests;
}

std::optional<ElevationTool::Request> ElevationTool::NextRequest(std::chrono::milliseconds limit) {
  std::optional<Request> found;
  WaitUntil(
      [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(harness_.Path(kRequests), ignored)) {
          const std::string name = entry.path().filename().string();
          if (name.rfind(kRequestPrefix, 0) != 0 || name.find(".part") != std::string::npos) continue;
          const std::string id = name.substr(sizeof kRequestPrefix - 1);
          if (handedOut_.count(id) != 0) continue;
          Request request;
          request.id = id;
          std::istringstream lines(
              Harness::ReadAsOwner(harness_.Path(std::string(kRequests) + "/" + name)).value_or(""));
          for (std::string line; std::getline(lines, line);) request.command.push_back(line);
          handedOut_.insert(id);
          found = request;
          return true;
        }
        return false;
      },
      limit);
  return found;
}

void ElevationTool::Answer(const Request& request, int status, const std::string& output) {
  const std::string answer = harness_.Path(std::string(kRequests) + "/" + kAnswerPrefix + request.id);
  testsupport::WriteFile(answer + ".part", std::to_string(status) + "\n" + output + "\n");
  fs::rename(answer + ".part", answer);
}

}  // namespace e2e
