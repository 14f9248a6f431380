// What the C++ benchmarks share: a compared tool run to its end, and the times of a benchmark's rounds.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Runs argv (looked up on PATH) to its end; true when it exited 0.
inline bool RunToSuccess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The wall and CPU seconds of the rounds that counted, and how many did not.
struct Runs {
  std::vector<double> wall;
  std::vector<double> cpu;
  int failed = 0;

  static double MedianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
  }
  double Median() const { return MedianOf(wall); }
  double Min() const { return wall.empty() ? 0 : *std::min_element(wall.begin(), wall.end()); }
  double MedianCpu() const { return MedianOf(cpu); }
};

// The rounds `--runs N` asks for (at least one), else `fallback`.
inline int RunsOption(int argc, char** argv, int fallback) {
  int runs = fallback;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  return runs;
}

}  // namespace bench
