// What one core can do with one big deflated ZIP entry, beside UnzipHandler on the same archive: the limit is a
// loop with nothing but the work itself (the compressed stream mapped in memory, ISA-L's igzip inflating it with
// the CRC-32 kept as it goes, each output piece written to a file in tmpfs), for a few output piece sizes, the
// best of them counting; inflating and checking without the write is printed beside it. The archive is unzip_bench's (the same sample data, the same entry), so the share printed
// here belongs to the figures unzip_bench prints. Rounds alternate; prints the medians, the limit's rate and
// ours / limit; the last line ("RESULT zip_limit ...") is for bench/table.py. Nothing here asserts.
//
//   zip_limit_bench [--big-mib N] [--runs N] [--dir FOLDER]
#include <fcntl.h>
#include <isa-l.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/unzip_handler.h"
#include "testsupport/data/zip_fixture.h"
#include "testsupport/scoped_temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  size_t bigMib = 512;
  int runs = 5;
  std::string dir = "/dev/shm";
};

uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The first entry's raw deflate stream in a mapped archive, and its CRC and size from the central directory.
struct Stream {
  const unsigned char* data = nullptr;
  size_t size = 0;
  uint32_t crc = 0;
  uint64_t uncompressed = 0;
};

bool FindStream(const unsigned char* zip, size_t size, Stream& stream) {
  if (size < 22) return false;
  size_t end = size - 22;
  while (end > 0 && Le32(zip + end) != 0x06054b50) --end;
  if (Le32(zip + end) != 0x06054b50) return false;
  const unsigned char* central = zip + Le32(zip + end + 16);
  if (Le32(central) != 0x02014b50) return false;
  stream.crc = Le32(central + 16);
  stream.size = Le32(central + 20);
  stream.uncompressed = Le32(central + 24);
  const unsigned char* local = zip + Le32(central + 42);
  if (Le32(local) != 0x04034b50) return false;
  stream.data = local + 30 + Le16(local + 26) + Le16(local + 28);
  return stream.data + stream.size <= zip + size;
}

// Inflates the stream into `out` with pieces of `piece` bytes (out "": inflated and checked, not written); false
// when the result is not the entry.
bool Limit(const Stream& stream, const std::string& out, size_t piece) {
  const int fd = out.empty() ? -1 : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 && !out.empty()) return false;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[piece]);
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP_NO_HDR;
  state->next_in = const_cast<unsigned char*>(stream.data);
  state->avail_in = static_cast<uint32_t>(stream.size);
  uint64_t written = 0;
  bool ok = true;
  while (ok && state->block_state != ISAL_BLOCK_FINISH) {
    state->next_out = buffer.get();
    state->avail_out = static_cast<uint32_t>(piece);
    if (isal_inflate(state.get()) < 0) ok = false;
    const size_t produced = piece - state->avail_out;
    for (size_t at = 0; ok && fd >= 0 && at < produced;) {
      const ssize_t n = write(fd, buffer.get() + at, produced - at);
      ok = n > 0;
      at += ok ? static_cast<size_t>(n) : 0;
    }
    written += produced;
    if (produced == 0 && state->avail_in == 0 && state->block_state != ISAL_BLOCK_FINISH) ok = false;
  }
  if (fd >= 0) close(fd);
  return ok && written == stream.uncompressed && state->crc == stream.crc;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

template <typename Work>
double Time(Work work) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = work();
  return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--big-mib") == 0) {
      options.bigMib = static_cast<size_t>(std::max(1L, std::atol(argv[i + 1])));
    } else if (std::strcmp(argv[i], "--runs") == 0) {
      options.runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--dir") == 0) {
      options.dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--big-mib N] [--runs N] [--dir FOLDER]\n", argv[0]);
      return 2;
    }
  }
  if (!fs::is_directory(options.dir)) options.dir = fs::temp_directory_path().string();
  setenv("TMPDIR", options.dir.c_str(), 1);
  testsupport::ScopedTempFolder dir;
  if (dir.path().empty()) return 1;
  const std::string archive = dir.Join("big.zip");
  {
    // unzip_bench's archive: the same entry of the same sample data.
    std::vector<ziptest::Entry> entries;
    entries.emplace_back("payload/big.bin", ziptest::SampleData(options.bigMib << 20, 11), 0100644);
    if (!ziptest::WriteZip(archive, entries)) return 1;
  }
  const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) return 1;
  const size_t size = static_cast<size_t>(status.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  Stream stream;
  if (mapped == MAP_FAILED || !FindStream(static_cast<const unsigned char*>(mapped), size, stream)) return 1;

  const std::vector<size_t> pieces = {256 << 10, 1 << 20, 4 << 20};
  std::vector<std::vector<double>> limit(pieces.size());
  std::vector<double> ours;
  std::vector<double> unwritten;  // inflate and CRC alone, for the profile: what the write costs
  const std::string out = dir.Join("out");
  const std::string file = dir.Join("limit.bin");
  // A warm-up round first, then rounds in alternating order.
  for (int round = -1; round < options.runs; ++round) {
    std::vector<std::function<void()>> steps;
    steps.emplace_back([&] {
      std::error_code ignored;
      fs::remove_all(out, ignored);
      fs::create_directories(out);
      const double t = Time([&] {
        UnzipHandler handler;
        return handler.unzip(archive.c_str(), out.c_str(), false, UnzipHandler::kEntryMode);
      });
      if (round >= 0 && t > 0) ours.push_back(t);
    });
    for (size_t p = 0; p < pieces.size(); ++p) {
      steps.emplace_back([&, p] {
        unlink(file.c_str());
        const double t = Time([&] { return Limit(stream, file, pieces[p]); });
        if (round >= 0 && t > 0) limit[p].push_back(t);
      });
    }
    steps.emplace_back([&] {
      const double t = Time([&] { return Limit(stream, "", pieces.back()); });
      if (round >= 0 && t > 0) unwritten.push_back(t);
    });
    if (round % 2 != 0) std::reverse(steps.begin(), steps.end());
    for (auto& step : steps) step();
  }
  munmap(mapped, size);
  unlink(file.c_str());

  const double mib = static_cast<double>(stream.uncompressed) / (1 << 20);
  std::printf("one deflated entry of %zu MiB (%.0f MiB compressed), one core: igzip inflate with its CRC-32, each "
              "piece written\n",
              options.bigMib, static_cast<double>(stream.size) / (1 << 20));
  std::printf("  %-28s %10s %10s\n", "", "median s", "MiB/s");
  double best = -1;
  for (size_t p = 0; p < pieces.size(); ++p) {
    const double median = Median(limit[p]);
    if (median <= 0) continue;
    if (best < 0 || median < best) best = median;
    std::printf("  limit, %4zu KiB pieces        %10.3f %10.0f\n", pieces[p] >> 10, median, mib / median);
  }
  if (Median(unwritten) > 0) {
    std::printf("  %-28s %10.3f %10.0f  (printed only)\n", "inflate + CRC, not written", Median(unwritten),
                mib / Median(unwritten));
  }
  const double our = Median(ours);
  if (our > 0) std::printf("  %-28s %10.3f %10.0f\n", "UnzipHandler", our, mib / our);
  if (best <= 0 || our <= 0) {
    std::printf("RESULT zip_limit measured=0\n");
    return 1;
  }
  std::printf("  ours / one core's limit: %.3f\n", best / our);
  std::printf("RESULT zip_limit measured=1 ours_median=%.4f limit_median=%.4f share=%.4f\n", our, best, best / our);
  return 0;
}
