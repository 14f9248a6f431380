// A download engine for tests of the package workflow, installed for its lifetime in place of the real one. It
// fetches the file from an HTTP server in ranged requests cut at the preferences' segment size, on threads of its
// own and in any order (tail first when the preferences ask), and calls back as the engine does: 2 for each
// segment received (a non-zero answer fetches it again; the 11th rejection of one segment ends the download with
// -60), 3 with the same record once the segment is written into "<name>.mamdownload", 8 for progress ending in
// state 5, and 7 for an error, also scripted ones. The partial file gets its final name at the end unless the
// download was tail first. No call reaches an intercept after closeDownloader has returned.
//
// Thread rules: configure before downloads start; the counters may be read at any time. Ownership: the engine
// owns its downloads until closeFileDownloader.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "package_manager/pdm_engine.h"

namespace pdmtest {

struct ScriptedEngineError {
  std::string urlContains;   // the download it applies to
  size_t afterSegments = 0;  // fires once this many segments of the run are written
  ErrorStruct error;
};

class TestEngine : public morva::PackageDownloadManager::PdmEngine {
 public:
  enum class Order { kInOrder, kReverse };

  TestEngine();
  ~TestEngine() override;
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  // Configuration.
  void setOrder(Order order) { order_ = order; }
  void setThreads(int threads) { threads_ = threads; }
  void addError(ScriptedEngineError error);
  int maxRejections() const { return 11; }

  // What happened.
  int libraryReferences() const { return libraryReferences_.load(); }  // open references
  int librariesMade() const { return librariesMade_.load(); }
  int downloadsOpen() const { return downloadsOpen_.load(); }
  int callsAfterClose() const { return callsAfterClose_.load(); }
  int sizeQueries() const { return sizeQueries_.load(); }
  // The requests of every download, in the order they were issued: "<url> <first>-<last>".
  std::vector<std::string> requests() const;
  std::vector<DLEInputStruct> initialisedRequests() const;

  int32_t createDLELibRef(DLELibraryStruct*& ref) override;
  int32_t closeDLELibRef(DLELibraryStruct*& ref) override;
  int32_t createFileDownloader(DLELibraryStruct* ref,
                               morva::PackageDownloadManager::PdmEngineDownload*& out) override;
  int32_t closeFileDownloader(morva::PackageDownloadManager::PdmEngineDownload*& download) override;

 private:
  class Download;
  friend class Download;

  bool takeScriptedError(const std::string& url, size_t written, ErrorStruct& error);
  void recordRequest(const std::string& text);
  void recordInit(const DLEInputStruct& request);

  morva::PackageDownloadManager::PdmEngine* previous_ = nullptr;
  Order order_ = Order::kInOrder;
  int threads_ = 2;
  mutable std::mutex mutex_;
  std::vector<ScriptedEngineError> errors_;
  std::vector<std::string> requests_;
  std::vector<DLEInputStruct> initialised_;
  std::atomic<int> libraryReferences_{0};
  std::atomic<int> librariesMade_{0};
  std::atomic<int> downloadsOpen_{0};
  std::atomic<int> callsAfterClose_{0};
  std::atomic<int> sizeQueries_{0};
};

}  // namespace pdmtest
