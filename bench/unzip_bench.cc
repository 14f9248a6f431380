// Times ZIP extraction by UnzipHandler against Info-ZIP unzip and bsdtar on two archives made here: one large entry,
// and many small files in folders. Prints the best wall time of each tool and its ratio to ours (above 1: ours is
// faster).
//
// unzip_bench [--big-mib N] [--files N] [--runs N]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/unzip_handler.h"
#include "testsupport/data/zip_fixture.h"
#include "testsupport/scoped_temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Options {
  size_t bigMib = 256;
  size_t files = 20000;
  int runs = 3;
};

bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Tool {
  const char* name;
  std::function<bool(const std::string& archive, const std::string& out)> extract;
};

// Best wall time in seconds, or a negative value when the tool failed.
double Time(const Tool& tool, const std::string& archive, const std::string& out) {
  std::error_code ignored;
  fs::remove_all(out, ignored);
  fs::create_directories(out);
  sync();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = tool.extract(archive, out);
  const auto end = std::chrono::steady_clock::now();
  return ok ? std::chrono::duration<double>(end - start).count() : -1;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const long value = std::atol(argv[i + 1]);
    if (value <= 0) return false;
    if (std::strcmp(argv[i], "--big-mib") == 0) {
      options.bigMib = static_cast<size_t>(value);
    } else if (std::strcmp(argv[i], "--files") == 0) {
      options.files = static_cast<size_t>(value);
    } else if (std::strcmp(argv[i], "--runs") == 0) {
      options.runs = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--big-mib N] [--files N] [--runs N]\n", argv[0]);
    return 2;
  }
  testsupport::ScopedTempFolder dir;
  if (dir.path().empty()) return 1;

  std::printf("making archives in %s ...\n", dir.path().c_str());
  const std::string big = dir.Join("big.zip");
  const std::string small = dir.Join("small.zip");
  {
    std::vector<ziptest::Entry> entries;
    entries.emplace_back("payload/big.bin", ziptest::SampleData(options.bigMib << 20, 11), 0100644);
    if (!ziptest::WriteZip(big, entries)) return 1;
  }
  {
    std::vector<ziptest::Entry> entries;
    for (size_t i = 0; i < options.files; ++i) {
      entries.emplace_back("tree/d" + std::to_string(i % 200) + "/f" + std::to_string(i) + ".txt",
                           ziptest::SampleData(512 + (i * 7919) % 8192, static_cast<unsigned>(i)), 0100644);
    }
    if (!ziptest::WriteZip(small, entries)) return 1;
  }

  const std::vector<Tool> tools = {
      {"UnzipHandler",
       [](const std::string& archive, const std::string& out) {
         UnzipHandler handler;
         return handler.unzip(archive.c_str(), out.c_str(), false, UnzipHandler::kEntryMode);
       }},
      {"unzip", [](const std::string& archive,
                   const std::string& out) { return Run({"unzip", "-q", "-o", archive, "-d", out}); }},
      {"bsdtar",
       [](const std::string& archive, const std::string& out) { return Run({"bsdtar", "-xf", archive, "-C", out}); }},
  };

  struct Archive {
    std::string label;
    std::string path;
  };
  const std::vector<Archive> archives = {
      {"one entry of " + std::to_string(options.bigMib) + " MiB (" + std::to_string(fs::file_size(big) >> 20) +
           " MiB compressed)",
       big},
      {std::to_string(options.files) + " small files (" + std::to_string(fs::file_size(small) >> 20) +
           " MiB compressed)",
       small},
  };
  bool allRan = true;
  for (const Archive& archive : archives) {
    std::vector<double> best(tools.size(), -1);
    // Rounds alternate the tools, so that background write-back weighs on each alike.
    for (int run = 0; run < options.runs; ++run) {
      for (size_t t = 0; t < tools.size(); ++t) {
        const double seconds = Time(tools[t], archive.path, dir.Join("out"));
        if (seconds >= 0 && (best[t] < 0 || seconds < best[t])) best[t] = seconds;
      }
    }
    std::printf("\n%s\n", archive.label.c_str());
    std::printf("  %-14s %10s %12s\n", "tool", "best s", "time / ours");
    for (size_t t = 0; t < tools.size(); ++t) {
      if (best[t] < 0 || best[0] <= 0) {
        std::printf("  %-14s %10s %12s\n", tools[t].name, "failed", "-");
        allRan = false;
        continue;
      }
      std::printf("  %-14s %10.3f %12.2f\n", tools[t].name, best[t], best[t] / best[0]);
    }
  }
  std::error_code ignored;
  fs::remove_all(dir.Join("out"), ignored);
  return allRan ? 0 : 1;
}
