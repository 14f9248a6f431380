/*
 * Acts as the download engine in tests, fetching byte ranges over HTTP and writing them into a
 * partial file. TestEngine installs itself as the PdmEngine on construction, puts the previous one
 * back on destruction, hands out Download objects and records what they ask for. Each run of a
 * Download has a controller thread that cuts the file into segments and starts workers, which
 * fetch, offer, write and report them through the registered intercepts. The segments marked done
 * outlive a stopped run, so a resumed one continues from them.
 */
#include "package_manager/fakes/test_engine.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <thread>

#include "foundation/http_connector.h"

namespace pdmtest {

using morva::PackageDownloadManager::PdmEngine;
using morva::PackageDownloadManager::PdmEngineDownload;

namespace {

constexpr uint64_t kDefaultSegmentSize = 2097152;
constexpr char kPartialSuffix[] = ".mamdownload";

ErrorStruct MakeError(int32_t type, int64_t extended, bool resumable) {
  ErrorStruct error;
  error.errorType = type;
  error.extendedErrorCode = extended;
  error.isResumable = resumable;
  return error;
}

// Header names are compared without regard to case, as HTTP requires. The casts are needed because
// tolower is undefined for negative char values.
std::string HeaderValue(const std::map<std::string, std::string>& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    if (std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      return value;
    }
  }
  return "";
}

}  // namespace

// The client's calls come in on its own thread, run works on controller_, and the workers are
// threads of run. The state flags are atomic, while mutex_ guards lastError_ alone.
class TestEngine::Download : public PdmEngineDownload {
 public:
  explicit Download(TestEngine& engine) : engine_(engine) {}
  // A std::thread destroyed while joinable ends the program, so the run is joined first.
  ~Download() override { stopRun(); }

  int32_t initFileDownloader(const DLEInputStruct& request) override {
    if (initialised_) return DLEReturnCodes::kAlreadyInitialised;
    // A refused request leaves initialised_ false, so the same object can be initialised again
    // with a proper URL.
    if (request.serverFullPath.empty()) {
      setError(MakeError(ERROR_HTTP_INVALID_URL, 0, false));
      return DLEReturnCodes::kGeneralFailure;
    }
    request_ = request;
    preferences_ = request.preferences;
    initialised_ = true;
    engine_.recordInit(request);
    return DLEReturnCodes::kSuccess;
  }

  int32_t startDownload() override {
    if (!initialised_) return DLEReturnCodes::kNotInitialised;
    if (complete_) return DLEReturnCodes::kGeneralFailure;
    // Needed even when the last run ended by itself: its thread stays joinable, and assigning a
    // new one over it would end the program.
    stopRun();
    startRun();
    return DLEReturnCodes::kSuccess;
  }

  int32_t pauseDownload() override {
    // A run that completed or failed clears running_ itself, so pausing it afterwards gives
    // kNotRunning.
    if (!running_) return DLEReturnCodes::kNotRunning;
    stopRun();
    return DLEReturnCodes::kSuccess;
  }

  int32_t resumeDownload() override {
    if (!initialised_) return DLEReturnCodes::kNotInitialised;
    stopRun();
    startRun();
    return DLEReturnCodes::kSuccess;
  }

  int32_t closeDownloader() override {
    // The run is joined before closed_ is set, so its last calls still reach the intercepts; calls
    // after that are only counted.
    stopRun();
    closed_ = true;
    return DLEReturnCodes::kSuccess;
  }

  int32_t setPreference(const DLEPrefStruct& preferences) override {
    if (running_) return DLEReturnCodes::kRunning;
    preferences_ = preferences;
    return DLEReturnCodes::kSuccess;
  }

  // Learns the size from a real one-byte request, to the separate size URL when there is one.
  // Keeping it in total_ spares run its own probe.
  int32_t getFileSize(unsigned long long& size, bool& rangesSupported) override {
    if (!initialised_) return DLEReturnCodes::kNotInitialised;
    ++engine_.sizeQueries_;
    uint64_t total = 0;
    const std::string& url = request_.serverPathForHeadCall.empty() ? request_.serverFullPath
                                                                      : request_.serverPathForHeadCall;
    if (!probe(url, total)) return DLEReturnCodes::kStepFailed;
    total_ = total;
    size = total;
    rangesSupported = true;
    return DLEReturnCodes::kSuccess;
  }

  int32_t getLastError(ErrorStruct& error) override {
    std::lock_guard<std::mutex> hold(mutex_);
    error = lastError_;
    return DLEReturnCodes::kSuccess;
  }

  int32_t registerIntercept(IDleIntercept::InterceptType type, IDleIntercept* intercept) override {
    // A null intercept shows in getLastError, while the return value stays kSuccess.
    if (intercept == nullptr) {
      setError(MakeError(ERROR_INVALID_CONFIGURATION, 0, false));
      return DLEReturnCodes::kSuccess;
    }
    // Must happen before a run starts, since the workers read this map without a lock.
    intercepts_[type].push_back(intercept);
    return DLEReturnCodes::kSuccess;
  }

 private:
  void setError(const ErrorStruct& error) {
    std::lock_guard<std::mutex> hold(mutex_);
    lastError_ = error;
  }

  // Calls the intercepts in the order they registered and returns the result of the last one
  // called; kStopCalls keeps the later ones from being called.
  int32_t call(IDleIntercept::InterceptType type, const void* data, uint64_t size) {
    if (closed_) {
      ++engine_.callsAfterClose_;
      return 0;
    }
    int32_t result = 0;
    const auto registered = intercepts_.find(type);  // read-only: the workers call at the same time
    if (registered == intercepts_.end()) return result;
    for (IDleIntercept* intercept : registered->second) {
      result = intercept->execute(type, data, size);
      if (result == IDleIntercept::kStopCalls) break;
    }
    return result;
  }

  // One error per run: recorded, reported through type 7, and the run stops.
  void raise(const ErrorStruct& error) {
    // When several workers fail at once, the exchange lets one through and drops the others'
    // errors. A set halted_ also ends the workers' loops, until startRun clears it.
    bool expected = false;
    if (!halted_.compare_exchange_strong(expected, true)) return;
    setError(error);
    call(IDleIntercept::DOWNLOAD_ERROR, &error, sizeof error);
  }

  // Fetches bytes first..last; `contentRange`, when given, receives the answer's Content-Range. Called by several
  // workers at once, so it keeps nothing in the download.
  bool fetch(const std::string& url, uint64_t first, uint64_t last, std::string& body, ErrorStruct& error,
             std::string* contentRange = nullptr) {
    QUILUtils::HTTPConnector connector;
    QUILUtils::HTTPRequest request;
    request.baseURL = url;
    request.method = "GET";
    request.timeout = 20;
    for (const auto& [name, value] : preferences_.customHeaders) request.headers[name] = value;
    // Both ends of an HTTP range are inclusive: 0-0 asks for one byte.
    request.headers["Range"] = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    engine_.recordRequest(url + " " + std::to_string(first) + "-" + std::to_string(last));
    std::map<std::string, std::string> headers;
    const int32_t result = connector.sendHTTPRequest(request, &headers, body);
    const int32_t status = connector.getHTTPResponseCode();
    // Status 0 with a failed result means that no HTTP answer came, which is the one failure here
    // marked resumable.
    if (result != 0 && status == 0) {
      error = MakeError(ERROR_NETWORK_UNAVAILABLE, result, true);
      return false;
    }
    if (status >= 400) {
      error = MakeError(ERROR_HTTP_FAILURE, status, false);
      return false;
    }
    // An answer such as 200 would bring the whole file instead of the segment, so 206 alone is
    // accepted.
    if (status != 206) {
      error = MakeError(ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, status, false);
      return false;
    }
    if (contentRange != nullptr) *contentRange = HeaderValue(headers, "Content-Range");
    return true;
  }

  bool probe(const std::string& url, uint64_t& total) {
    std::string body;
    ErrorStruct error;
    std::string contentRange;
    if (!fetch(url, 0, 0, body, error, &contentRange)) {
      setError(error);
      return false;
    }
    // The total follows the slash: "bytes 0-0/5000" gives 5000.
    const size_t slash = contentRange.rfind('/');
    if (slash == std::string::npos) {
      setError(MakeError(ERROR_HTTP_FAILURE, 0, false));
      return false;
    }
    total = std::stoull(contentRange.substr(slash + 1));
    return true;
  }

  // The flags are set before the thread exists because run and its workers test them at once, and
  // so that a pause right after the start finds the run going.
  void startRun() {
    stop_ = false;
    halted_ = false;
    running_ = true;
    controller_ = std::thread([this] { run(); });
  }

  // Waits for requests in progress, since the workers look at stop_ between steps. It must not be
  // reached from an intercept: a worker would wait for the controller, which waits for that
  // worker.
  void stopRun() {
    stop_ = true;
    if (controller_.joinable()) controller_.join();
    running_ = false;
  }

  std::string folderPath(const std::string& name) const { return request_.targetFolder + "/" + name; }

  std::string finalName() const {
    if (!request_.targetFileName.empty()) return request_.targetFileName;
    // The query and fragment go before the last path part is taken, so a URL ending in
    // /a/b.zip?x=1 gives b.zip.
    std::string path = request_.serverFullPath.substr(0, request_.serverFullPath.find_first_of("?#"));
    return path.substr(path.rfind('/') + 1);
  }

  void run() {
    if (total_ == 0) {
      uint64_t total = 0;
      if (!probe(request_.serverFullPath, total)) {
        ErrorStruct error;
        // The probe has only stored its error; it is read back here so that raise can report it to
        // the intercepts.
        getLastError(error);
        raise(error);
        running_ = false;
        return;
      }
      total_ = total;
    }
    const uint64_t segmentSize = preferences_.segmentSize != 0 ? preferences_.segmentSize : kDefaultSegmentSize;
    // Rounds up: 5,000,000 bytes in segments of 2,097,152 make 3, the last of 805,696 bytes.
    const uint64_t count = (total_ + segmentSize - 1) / segmentSize;
    const std::string partial = folderPath(finalName() + kPartialSuffix);
    // Earlier segments count only if the number of segments is unchanged and at least one is done;
    // otherwise everything starts from zero.
    const bool continuing = done_.size() == count && std::any_of(done_.begin(), done_.end(), [](bool d) { return d; });
    if (!continuing) {
      done_.assign(count, false);
      rejections_.assign(count, 0);
      bytes_ = 0;
    }
    // A continuing run must not truncate, because its finished segments are not fetched again.
    // Setting the full length lets segments be written in whatever order they arrive.
    const int fd = open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (continuing ? 0 : O_TRUNC), 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(total_)) != 0) {
      if (fd >= 0) close(fd);
      raise(MakeError(ERROR_WRITE_PERMISSION, errno, false));
      running_ = false;
      return;
    }
    std::deque<uint64_t> queue;
    for (uint64_t i = 0; i < count; ++i) {
      if (!done_[i]) queue.push_back(i);
    }
    if (engine_.order_ == Order::kReverse) std::reverse(queue.begin(), queue.end());
    // Moves the last segment to the front: four segments go as 3, 0, 1, 2. In reverse order it is
    // there already, and in a continued run it may be done and not queued.
    if (preferences_.tailSegmentsFirst && !queue.empty() && queue.back() == count - 1) {
      queue.pop_back();
      queue.push_front(count - 1);
    }
    // Guards the queue and also done_, bytes_ and rejections_ while the workers run.
    std::mutex queueLock;
    std::atomic<size_t> written{0};
    auto worker = [&] {
      while (!stop_ && !halted_) {
        uint64_t index = 0;
        {
          std::lock_guard<std::mutex> hold(queueLock);
          if (queue.empty()) return;
          index = queue.front();
          queue.pop_front();
        }
        const uint64_t first = index * segmentSize;
        // The inclusive end, cut at the file's size: with 5,000,000 bytes, segment 2 covers
        // 4,194,304 to 4,999,999.
        const uint64_t last = std::min(total_, first + segmentSize) - 1;
        std::string body;
        ErrorStruct error;
        if (!fetch(request_.serverFullPath, first, last, body, error)) {
          raise(error);
          return;
        }
        // A segment that arrives after the stop is dropped without being marked done, so a resume
        // fetches it again.
        if (stop_) return;
        DLESegmentRecord record;
        record.segmentSize = body.size();
        record.segmentIndex = index;
        record.bytes = reinterpret_cast<const unsigned char*>(body.data());
        // A nonzero answer rejects the segment before it is written. With a limit of 3, two
        // rejections put it back in the queue and the third raises the error.
        if (call(IDleIntercept::SEGMENT_RECEIVED, &record, sizeof record) != 0) {
          std::lock_guard<std::mutex> hold(queueLock);
          if (++rejections_[index] >= engine_.maxRejections()) {
            raise(MakeError(ERROR_DOWNLOAD_FILE_INVALID, 0, false));
            return;
          }
          queue.push_front(index);  // fetched again first
          continue;
        }
        // pwrite carries its own offset, so the workers can share the descriptor without a lock.
        if (pwrite(fd, body.data(), body.size(), static_cast<off_t>(first)) != static_cast<ssize_t>(body.size())) {
          raise(MakeError(ERROR_FILE_HANDLING, errno, false));
          return;
        }
        call(IDleIntercept::SEGMENT_WRITTEN, &record, sizeof record);
        DLEProgressStruct progress;
        {
          // vector<bool> packs its flags into shared words, so even writes to different indexes
          // need the lock.
          std::lock_guard<std::mutex> hold(queueLock);
          done_[index] = true;
          bytes_ += body.size();
          progress.bytesDownloaded = bytes_;
        }
        progress.downloadState = DLEDownloadState::kDownloading;
        call(IDleIntercept::PROGRESS, &progress, sizeof progress);
        ErrorStruct scripted;
        // The count covers the segments written by all workers in this run, and starts again at
        // zero with the next.
        if (engine_.takeScriptedError(request_.serverFullPath, ++written, scripted)) {
          raise(scripted);
          return;
        }
      }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < std::max(1, engine_.threads_); ++i) workers.emplace_back(worker);
    for (std::thread& thread : workers) thread.join();
    fsync(fd);
    close(fd);
    const bool allDone = std::all_of(done_.begin(), done_.end(), [](bool d) { return d; });
    // A stopped or failed run leaves the partial file in place and sends no completed progress.
    if (stop_ || halted_ || !allDone) {
      running_ = false;
      return;
    }
    // With tailSegmentsFirst the finished file keeps its partial name.
    if (!preferences_.tailSegmentsFirst && rename(partial.c_str(), folderPath(finalName()).c_str()) != 0) {
      raise(MakeError(ERROR_RENAME_FAILED, errno, false));
      running_ = false;
      return;
    }
    complete_ = true;
    DLEProgressStruct progress;
    progress.bytesDownloaded = total_;
    progress.downloadState = DLEDownloadState::kCompleted;
    call(IDleIntercept::PROGRESS, &progress, sizeof progress);
    running_ = false;
  }

  TestEngine& engine_;
  DLEInputStruct request_;
  DLEPrefStruct preferences_;
  std::map<int32_t, std::vector<IDleIntercept*>> intercepts_;
  std::mutex mutex_;
  ErrorStruct lastError_;
  std::thread controller_;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> halted_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> complete_{false};
  uint64_t total_ = 0;
  uint64_t bytes_ = 0;
  std::vector<bool> done_;
  std::vector<int> rejections_;
};

TestEngine::TestEngine() { previous_ = PdmEngine::Install(this); }

// Engines that overlap must go in the reverse order of their making, or the wrong one is put back.
TestEngine::~TestEngine() { PdmEngine::Install(previous_); }

void TestEngine::addError(ScriptedEngineError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  errors_.push_back(std::move(error));
}

// Each scripted error fires once: the first match in the order added is copied out and erased. An
// entry with afterSegments 2 is due from the second written segment on.
bool TestEngine::takeScriptedError(const std::string& url, size_t written, ErrorStruct& error) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = errors_.begin(); it != errors_.end(); ++it) {
    if (url.find(it->urlContains) != std::string::npos && written >= it->afterSegments) {
      error = it->error;
      errors_.erase(it);
      return true;
    }
  }
  return false;
}

void TestEngine::recordRequest(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  requests_.push_back(text);
}

void TestEngine::recordInit(const DLEInputStruct& request) {
  std::lock_guard<std::mutex> hold(mutex_);
  initialised_.push_back(request);
}

// Returns a copy made under the lock, so a test can read it while workers add more.
std::vector<std::string> TestEngine::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

std::vector<DLEInputStruct> TestEngine::initialisedRequests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return initialised_;
}

int32_t TestEngine::createDLELibRef(DLELibraryStruct*& ref) {
  // The caller's pointer must be null on entry. libraryReferences_ falls again when a reference is
  // closed, while librariesMade_ keeps the total.
  if (ref != nullptr) return DLEReturnCodes::kAlreadyInitialised;
  ref = new DLELibraryStruct();
  ++libraryReferences_;
  ++librariesMade_;
  return DLEReturnCodes::kSuccess;
}

int32_t TestEngine::closeDLELibRef(DLELibraryStruct*& ref) {
  if (ref == nullptr) return DLEReturnCodes::kInvalidParameter;
  delete ref;
  ref = nullptr;
  --libraryReferences_;
  return DLEReturnCodes::kSuccess;
}

int32_t TestEngine::createFileDownloader(DLELibraryStruct* ref, PdmEngineDownload*& out) {
  if (ref == nullptr) return DLEReturnCodes::kInvalidParameter;
  if (out != nullptr) return DLEReturnCodes::kAlreadyInitialised;
  out = new Download(*this);
  ++downloadsOpen_;
  return DLEReturnCodes::kSuccess;
}

int32_t TestEngine::closeFileDownloader(PdmEngineDownload*& download) {
  if (download == nullptr) return DLEReturnCodes::kInvalidParameter;
  // Closing joins the run, so no worker still uses the object when it is deleted.
  download->closeDownloader();
  delete download;
  download = nullptr;
  --downloadsOpen_;
  return DLEReturnCodes::kSuccess;
}

}  // namespace pdmtest
