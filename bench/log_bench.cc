// Times writing log lines through a registered default log target (format, masking, file lock, one append write
// per line) against the plain alternative a developer would write instead: fprintf and fflush on an append-mode
// stdio stream. Prints the best wall time of each and the ratio (above 1: the target is faster).
//
// log_bench [--lines N] [--runs N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "foundation/log_target_default.h"
#include "foundation/logging_core.h"
#include "foundation/quil_logger.h"
#include "testsupport/sandbox.h"

namespace {

struct Options {
  int lines = 200000;
  int runs = 3;
};

double BestSeconds(int runs, const std::function<void()>& body) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lines") == 0) options.lines = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) options.runs = std::atoi(argv[i + 1]);
  }
  testsupport::Sandbox sandbox(testsupport::Sandbox::Options().User("bench").Ids(getuid(), getgid()));
  const std::string root = sandbox.root();

  quil::LogTargetDefault target("BENCH");
  quil::LogRotationLimits limits;
  limits.otherBytes = 1LL << 40;  // no rotation inside the run
  target.setRotationLimits(limits);
  if (!target.setLogFile("bench.log", "") || !quil::LoggingCore::getInstance()->registerTarget(&target)) {
    std::fprintf(stderr, "cannot open the log target\n");
    return 1;
  }
  quil::Logger logger("BENCH", "4711", "MSU", "QPM", "Bench");
  const double ours = BestSeconds(options.runs, [&] {
    for (int i = 0; i < options.lines; ++i) logger.info("line %d of the benchmark with some text", i);
  });
  quil::LoggingCore::getInstance()->unregisterTarget(&target);

  const std::string plainPath = root + "/plain.log";
  const double plain = BestSeconds(options.runs, [&] {
    FILE* file = std::fopen(plainPath.c_str(), "a");
    for (int i = 0; i < options.lines; ++i) {
      std::fprintf(file, "%ld | [INFO] | 4711 | MSU | QPM | Bench |  |  | %d | %d | line %d of the benchmark with some text\n",
                   static_cast<long>(time(nullptr)), static_cast<int>(getpid()), static_cast<int>(geteuid()), i);
      std::fflush(file);
    }
    std::fclose(file);
  });
  std::printf("%d lines: log target %.3f s (%.0f lines/s), fprintf+fflush %.3f s; ratio %.2f\n", options.lines,
              ours, options.lines / ours, plain, plain / ours);
  return 0;
}
