// Test support of the download tests: a file served by the loopback test server with ranges, an entity tag and
// If-Range (faults injected per request), a download driven through the handle with shortened timings, and small
// file helpers.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "download_engine/dle_file_download_handle.h"
#include "download_engine/dle_records.h"
#include "download_engine/dle_timings.h"
#include "download_engine/fakes/short_dle_timings.h"
#include "testsupport/http_test_server.h"

namespace downloadtest {

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::RecordedRequest;

constexpr uint64_t kSegment = 65536;  // the smallest segment size the engine takes

inline std::string RandomBytes(size_t size, unsigned seed = 7) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size; at += 4) {
    const uint32_t word = generator();
    std::memcpy(&bytes[at], &word, std::min<size_t>(4, size - at));
  }
  return bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The engine's short waits (download_engine/fakes/short_dle_timings.h) with the limits these tests meet: a single
// stream that stalls ends soon. The dead-connection idle stays a bound no loaded machine reaches on loopback (a test
// about dead connections shortens it itself): a shorter one cancels healthy connections whose first bytes are late,
// and enough of those end a download as dead.
inline DleTimings FastTimings() {
  DleTimings t = dle_fakes::ShortDleTimings();
  t.deadConnectionIdle = 30s;
  t.singleStreamStall = 300ms;
  return t;
}

struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
};

inline std::optional<Range> RangeOf(const RecordedRequest& request) {
  std::optional<std::string> header = request.Header("Range");
  if (!header || header->rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string byteRange = header->substr(6);
  const size_t dash = byteRange.find('-');
  if (dash == std::string::npos) return std::nullopt;
  return Range{std::stoull(byteRange.substr(0, dash)), std::stoull(byteRange.substr(dash + 1))};
}

// A file at one path of the test server: HEAD with its size, entity tag and Last-Modified (each only when set),
// GET with "Range" (206 and Content-Range, 416 beyond the end) and "If-Range" (a tag or date that does not match
// gets the whole file). A fault may answer a request instead.
class ServedFile {
 public:
  // Arguments: the request, its range (none without one), the ordinal of the GET among this file's GETs (1..).
  using Fault = std::function<std::optional<HttpReply>(const RecordedRequest&, std::optional<Range>, int)>;

  ServedFile(testsupport::HttpTestServer& server, std::string path, std::string bytes, std::string etag = "\"v1\"")
      : path(std::move(path)), bytes(std::move(bytes)), etag(std::move(etag)) {
    gate->file = this;
    for (const char* method : {"GET", "HEAD"}) {
      server.Route(method, this->path, [gate = gate](const RecordedRequest& request) {
        std::shared_lock<std::shared_mutex> open(gate->mutex);
        if (gate->file == nullptr) {
          HttpReply gone;
          gone.status = 404;
          return gone;
        }
        return gate->file->answer(request);
      });
    }
  }
  // The server outlives the file: a request it is still answering finishes first, later ones find nothing.
  ~ServedFile() {
    std::unique_lock<std::shared_mutex> closed(gate->mutex);
    gate->file = nullptr;
  }
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;

  void setContent(std::string newBytes, std::string newEtag, std::string newLastModified = std::string()) {
    std::lock_guard<std::mutex> guard(mutex);
    bytes = std::move(newBytes);
    etag = std::move(newEtag);
    lastModified = std::move(newLastModified);
  }
  void setFault(Fault given) {
    std::lock_guard<std::mutex> guard(mutex);
    fault = std::move(given);
  }
  std::string content() {
    std::lock_guard<std::mutex> guard(mutex);
    return bytes;
  }
  // The whole answer for a range as this file gives it.
  HttpReply rangeReply(uint64_t start, uint64_t end) {
    std::lock_guard<std::mutex> guard(mutex);
    return rangeReplyLocked(start, end);
  }
  int getCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return gets;
  }

 private:
  std::vector<std::pair<std::string, std::string>> validatorsLocked() const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!etag.empty()) headers.emplace_back("ETag", etag);
    if (!lastModified.empty()) headers.emplace_back("Last-Modified", lastModified);
    return headers;
  }

  HttpReply rangeReplyLocked(uint64_t start, uint64_t end) {
    HttpReply reply;
    reply.status = 206;
    reply.headers = validatorsLocked();
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                    std::to_string(bytes.size()));
    reply.body = bytes.substr(start, end - start + 1);
    return reply;
  }

  HttpReply answer(const RecordedRequest& request) {
    std::optional<Range> range = RangeOf(request);
    Fault current;
    int ordinal = 0;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (request.method == "GET") ordinal = ++gets;
      current = fault;
    }
    // Outside the lock: a fault may read or change the file.
    if (current) {
      if (std::optional<HttpReply> replaced = current(request, range, ordinal)) return *replaced;
    }
    std::lock_guard<std::mutex> guard(mutex);
    auto whole = [this] {
      HttpReply reply;
      reply.status = 200;
      reply.headers = validatorsLocked();
      reply.headers.emplace_back("Accept-Ranges", "bytes");
      reply.body = bytes;
      return reply;
    };
    if (request.method != "GET" || !range) return whole();
    std::optional<std::string> ifRange = request.Header("If-Range");
    if (ifRange && (ifRange->empty() || (*ifRange != etag && *ifRange != lastModified))) return whole();
    if (range->start >= bytes.size()) {
      HttpReply refused;
      refused.status = 416;
      refused.headers = {{"Content-Range", "bytes */" + std::to_string(bytes.size())}};
      return refused;
    }
    const uint64_t end = std::min<uint64_t>(range->end, bytes.size() - 1);
    return rangeReplyLocked(range->start, end);
  }

  struct Gate {
    std::shared_mutex mutex;
    ServedFile* file = nullptr;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex mutex;
  std::string path;
  std::string bytes;
  std::string etag;
  std::string lastModified;
  Fault fault;
  int gets = 0;
};

// The ranged GETs of a path the server logged, in arrival order, without the two-byte range probe.
inline std::vector<Range> SegmentRequests(const testsupport::HttpTestServer& server, const std::string& path,
                                          uint64_t fileSize) {
  std::vector<Range> out;
  for (const RecordedRequest& request : server.Requests()) {
    if (request.method != "GET" || request.Path() != path) continue;
    std::optional<Range> range = RangeOf(request);
    if (!range) continue;
    if (fileSize >= 2 && range->start == fileSize - 2 && range->end == fileSize - 1) continue;
    out.push_back(*range);
  }
  return out;
}

// One download through the handle, with the test's preferences.
class Download {
 public:
  Download(const std::string& url, const std::string& folder, const std::string& name = "file.bin") {
    request.serverFullPath = url;
    request.targetFolder = folder;
    request.targetFileName = name;
    request.adaptiveThreadCount = false;
    preferences.segmentSize = kSegment;
    preferences.threadCount = 4;
  }

  int32_t start() {
    int32_t result = handle.initFileDownloader(request);
    if (result == 0) result = handle.setPreference(preferences);
    if (result == 0) result = handle.startDownload();
    return result;
  }
  // The state the download rests in: paused, completed or failed (or the last one seen at the time-out).
  int32_t waitForEnd(std::chrono::milliseconds timeout = 30s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    DLEProgressStruct progress;
    while (std::chrono::steady_clock::now() < until) {
      handle.getDownloadProgress(progress);
      const int32_t state = progress.downloadState;
      if (state == DLEDownloadState::kPaused || state == DLEDownloadState::kCompleted ||
          state == DLEDownloadState::kPlacingFailed || state == DLEDownloadState::kFailed) {
        return state;
      }
      std::this_thread::sleep_for(2ms);
    }
    return progress.downloadState;
  }
  ErrorStruct lastError() {
    ErrorStruct error;
    handle.getLastError(error);
    return error;
  }
  uint64_t bytesDone() {
    DLEProgressStruct progress;
    handle.getDownloadProgress(progress);
    return progress.bytesDownloaded;
  }

  DLEInputStruct request;
  DLEPrefStruct preferences;
  DLEFileDownloadHandle handle;
};

// Sets the shortened timings for the test's lifetime.
class FastEngine {
 public:
  explicit FastEngine(const DleTimings& timings = FastTimings()) { SetDleTimingsForTesting(timings); }
  ~FastEngine() { ResetDleTimingsForTesting(); }
};

}  // namespace downloadtest
