// A package service for tests on the loopback test server: files served by path with byte ranges (206 with
// Content-Range, as a content-delivery network answers; HEAD with the size and an entity tag; If-Range), one range of a file that can be altered once or on every
// request, one ranged request of a file that can be held until the test lets it go, and the request log.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/http_test_server.h"

namespace pdmtest {

class PackageServer {
 public:
  enum class Alter { kOnce, kAlways };

  PackageServer() = default;
  // A held answer goes out first, so that the server's stop does not wait for it.
  ~PackageServer() { ReleaseHeld(); }
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  bool Start() { return server_.Start(); }
  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }

  // Serves `content` at `path` (GET, byte ranges honoured).
  void Serve(const std::string& path, std::string content, std::chrono::milliseconds delay = {}) {
    auto file = std::make_shared<File>();
    file->content = std::move(content);
    file->delay = delay;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      files_[path] = file;
    }
    for (const char* method : {"GET", "HEAD"}) {
      server_.Route(method, path, [this, file](const testsupport::RecordedRequest& request) {
        return Answer(*file, request);
      });
    }
  }
  // Every byte of [offset, offset + length) of the file at `path` is sent changed, once or always.
  void AlterRange(const std::string& path, size_t offset, size_t length, Alter mode) {
    std::lock_guard<std::mutex> hold(mutex_);
    File& file = *files_.at(path);
    file.alterOffset = offset;
    file.alterLength = length;
    file.alterMode = mode;
    file.alterUsed = false;
  }
  // The `n`-th ranged GET of the file at `path` (1-based; the engine's two-byte range probe does not count) is
  // answered only once ReleaseHeld is called.
  void HoldRangedGet(const std::string& path, size_t n) {
    std::lock_guard<std::mutex> hold(mutex_);
    files_.at(path)->holdNth = n;
    released_ = false;
  }
  void ReleaseHeld() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      released_ = true;
    }
    releasedChanged_.notify_all();
  }
  // The requests for `path`.
  size_t RequestsFor(const std::string& path) const {
    size_t count = 0;
    for (const auto& request : server_.Requests()) count += request.method == "GET" && request.Path() == path ? 1 : 0;
    return count;
  }
  std::vector<testsupport::RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  struct File {
    std::string content;
    std::chrono::milliseconds delay{0};
    size_t alterOffset = 0;
    size_t alterLength = 0;
    Alter alterMode = Alter::kOnce;
    bool alterUsed = true;
    size_t holdNth = 0;  // 0: none
    size_t rangedGets = 0;
  };

  testsupport::HttpReply Answer(File& file, const testsupport::RecordedRequest& request) {
    testsupport::HttpReply reply;
    reply.delay = file.delay;
    const std::string& content = file.content;
    size_t first = 0;
    size_t last = content.empty() ? 0 : content.size() - 1;
    bool ranged = false;
    reply.headers.push_back({"ETag", "\"v1\""});
    reply.headers.push_back({"Accept-Ranges", "bytes"});
    const auto ifRange = request.Header("If-Range");
    if (auto range = request.Header("Range");
        request.method == "GET" && range && range->rfind("bytes=", 0) == 0 && (!ifRange || *ifRange == "\"v1\"")) {
      const std::string bounds = range->substr(6);
      const size_t dash = bounds.find('-');
      first = std::stoul(bounds.substr(0, dash));
      if (dash + 1 < bounds.size()) last = std::min<size_t>(std::stoul(bounds.substr(dash + 1)), content.size() - 1);
      ranged = true;
    }
    if (first >= content.size()) {
      reply.status = 416;
      return reply;
    }
    reply.body = content.substr(first, last - first + 1);
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (request.method == "GET" && ranged && last - first + 1 > 2 && ++file.rangedGets == file.holdNth) {
        releasedChanged_.wait(hold, [this] { return released_; });
      }
      const size_t from = std::max(first, file.alterOffset);
      const size_t to = std::min(last + 1, file.alterOffset + file.alterLength);
      if (request.method == "GET" && file.alterLength != 0 && from < to &&
          !(file.alterMode == Alter::kOnce && file.alterUsed)) {
        for (size_t i = from; i < to; ++i) reply.body[i - first] = static_cast<char>(reply.body[i - first] ^ 0x5a);
        file.alterUsed = true;
      }
    }
    if (ranged) {
      reply.status = 206;
      reply.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(content.size())});
    }
    return reply;
  }

  testsupport::HttpTestServer server_;
  mutable std::mutex mutex_;
  std::condition_variable releasedChanged_;
  bool released_ = true;
  std::map<std::string, std::shared_ptr<File>> files_;
};

}  // namespace pdmtest
