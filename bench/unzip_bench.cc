// Times ZIP extraction by UnzipHandler against Info-ZIP unzip and bsdtar, side by side in one run, on three
// archives made here: one large deflated entry, one large stored entry, and many small files in folders. Work
// happens in memory (tmpfs) after a warm-up round; prints each tool's median wall time and our speed relative to
// it (above 1: ours is faster). For the deflated entry it also times one core's limit (igzip inflating the entry's
// raw data with its CRC-32 and writing it out, nothing else) and prints our share of it. bench/setup.sh installs
// the tools compared against.
//
// unzip_bench [--big-mib N] [--files N] [--runs N] [--dir FOLDER]
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_runs.h"
#include "foundation/unzip_handler.h"
#include "testsupport/data/zip_fixture.h"
#include "testsupport/scoped_temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Options {
  size_t bigMib = 512;
  size_t files = 10000;
  int runs = 5;
  std::string dir = "/dev/shm";  // tmpfs: the disk's speed stays out of the figures
};

struct Tool {
  const char* name;
  std::function<bool(const std::string& archive, const std::string& out)> extract;
  bool deflatedOnly = false;
};

uint64_t Little(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// One core's limit for the archive's first entry (deflated, sizes in its local header): its raw data read in
// 256 KiB pieces, inflated by igzip keeping the CRC-32, written into one file. No ZIP reader, no checks.
bool InflateLimit(const std::string& archive, const std::string& out) {
  const int in = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  const int target = open((out + "/limit.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  unsigned char header[30];
  bool ok = in >= 0 && target >= 0 && pread(in, header, sizeof header, 0) == sizeof header && header[8] == 8;
  const uint64_t size = ok ? Little(header + 18, 4) : 0;
  const uint64_t start = ok ? 30 + Little(header + 26, 2) + Little(header + 28, 2) : 0;
  constexpr size_t kIn = 256 << 10;  // the sizes UnzipHandler reads and inflates in
  constexpr size_t kOut = 256 << 10;
  std::unique_ptr<unsigned char[]> input(new unsigned char[kIn]);
  std::unique_ptr<unsigned char[]> output(new unsigned char[kOut]);
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP_NO_HDR;
  uint64_t read = 0;
  while (ok && state->block_state != ISAL_BLOCK_FINISH) {
    if (state->avail_in == 0) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(kIn, size - read));
      ok = piece > 0 && pread(in, input.get(), piece, static_cast<off_t>(start + read)) == static_cast<ssize_t>(piece);
      read += piece;
      state->next_in = input.get();
      state->avail_in = static_cast<uint32_t>(piece);
    }
    state->next_out = output.get();
    state->avail_out = kOut;
    ok = ok && isal_inflate(state.get()) >= 0;
    const size_t produced = kOut - state->avail_out;
    ok = ok && write(target, output.get(), produced) == static_cast<ssize_t>(produced);
  }
  if (in >= 0) close(in);
  if (target >= 0) close(target);
  return ok;
}

// Wall time in seconds, or a negative value when the tool failed.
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
    if (std::strcmp(argv[i], "--dir") == 0) {
      options.dir = argv[i + 1];
      continue;
    }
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
  if (!fs::is_directory(options.dir)) options.dir = fs::temp_directory_path().string();
  setenv("TMPDIR", options.dir.c_str(), 1);
  testsupport::ScopedTempFolder dir;
  if (dir.path().empty()) return 1;

  std::printf("making archives in %s ...\n", dir.path().c_str());
  const std::string big = dir.Join("big.zip");
  const std::string stored = dir.Join("stored.zip");
  const std::string small = dir.Join("small.zip");
  {
    std::vector<ziptest::Entry> entries;
    entries.emplace_back("payload/big.bin", ziptest::SampleData(options.bigMib << 20, 11), 0100644);
    if (!ziptest::WriteZip(big, entries)) return 1;
    entries.back().method = 0;
    if (!ziptest::WriteZip(stored, entries)) return 1;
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
      {"unzip",
       [](const std::string& archive, const std::string& out) {
         return bench::RunToSuccess({"unzip", "-q", "-o", archive, "-d", out});
       }},
      {"bsdtar",
       [](const std::string& archive, const std::string& out) {
         return bench::RunToSuccess({"bsdtar", "-xf", archive, "-C", out});
       }},
      {"igzip limit", InflateLimit, true},
  };

  struct Archive {
    std::string label;
    std::string path;
    bool deflated = false;
  };
  const std::vector<Archive> archives = {
      {"one deflated entry of " + std::to_string(options.bigMib) + " MiB (" +
           std::to_string(fs::file_size(big) >> 20) + " MiB compressed)",
       big, true},
      {"one stored entry of " + std::to_string(options.bigMib) + " MiB", stored},
      {std::to_string(options.files) + " small files (" + std::to_string(fs::file_size(small) >> 20) +
           " MiB compressed)",
       small},
  };
  bool allRan = true;
  for (const Archive& archive : archives) {
    std::vector<std::vector<double>> times(tools.size());
    // A warm-up round first; then rounds alternate the tools, so that background work weighs on each alike.
    for (int run = -1; run < options.runs; ++run) {
      for (size_t t = 0; t < tools.size(); ++t) {
        if (tools[t].deflatedOnly && !archive.deflated) continue;
        const double seconds = Time(tools[t], archive.path, dir.Join("out"));
        if (run >= 0 && seconds >= 0) times[t].push_back(seconds);
      }
    }
    std::vector<double> median(tools.size(), -1);
    for (size_t t = 0; t < tools.size(); ++t) {
      if (static_cast<int>(times[t].size()) != options.runs) continue;
      std::sort(times[t].begin(), times[t].end());
      median[t] = times[t][times[t].size() / 2];
    }
    std::printf("\n%s\n", archive.label.c_str());
    std::printf("  %-14s %10s %18s\n", "tool", "median s", "our speed / its");
    for (size_t t = 0; t < tools.size(); ++t) {
      if (tools[t].deflatedOnly && !archive.deflated) continue;
      if (median[t] < 0 || median[0] <= 0) {
        std::printf("  %-14s %10s %18s\n", tools[t].name, "failed", "-");
        allRan = false;
        continue;
      }
      std::printf("  %-14s %10.3f %18.2f\n", tools[t].name, median[t], median[t] / median[0]);
      if (tools[t].deflatedOnly) {
        std::printf("  ours as a share of one core's inflate + CRC + write limit: %.3f (target >= 0.97)\n",
                    median[t] / median[0]);
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(dir.Join("out"), ignored);
  return allRan ? 0 : 1;
}
