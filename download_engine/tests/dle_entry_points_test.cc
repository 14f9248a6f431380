/*
 * Exercises the library's entry points, the download handle, the intercept chain and PELKHelper,
 * largely through the return codes and last errors they give. Tests that need no transfer work
 * with a request whose URL is never contacted; the PELKHelperDownload fixture runs real transfers
 * against a local HTTP server. Every test has a Sandbox in place before it touches the engine, so
 * the engine's log goes to a folder of the test's own. The lifecycle followed is create,
 * initialise, use, close, and calls made out of that order must be refused with their own codes.
 */
#include "download_engine/dle_entry_points.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/download_global_data.h"
#include "download_engine/pelk_helper.h"
#include "download_engine/tests/download_fixture.h"
#include "download_engine/tests/engine_sandbox.h"
#include "foundation/file_utils.h"

namespace {

namespace Codes = DLEReturnCodes;

// Sets just the URL and the folder. The target file name stays at its default, which
// initialisation accepts as long as the URL itself ends in a file name.
DLEInputStruct RequestFor(const std::string& folder) {
  DLEInputStruct request;
  request.serverFullPath = "http://127.0.0.1:9/file.bin";  // never reached by these tests
  request.targetFolder = folder;
  return request;
}

class Recorder : public IDleIntercept {
 public:
  // The log is held by reference so that several recorders write into one vector and their calling
  // order can be compared. The vector must outlive them.
  Recorder(std::vector<int>& calls, int id, int32_t result) : calls(calls), id(id), result(result) {}
  int32_t execute(InterceptType, const void*, uint64_t) override {
    calls.push_back(id);
    return result;
  }

 private:
  std::vector<int>& calls;
  int id;
  int32_t result;
};

TEST(DLEEntryPoints, LibraryReferenceAndDownloaderCodes) {
  enginetest::Sandbox sandbox;
  DLELibraryStruct* ref = nullptr;
  ASSERT_EQ(createDLELibRef(&ref), Codes::kSuccess);
  ASSERT_NE(ref, nullptr);
  // Kept to show that a second create leaves the caller's pointer alone instead of replacing it.
  DLELibraryStruct* const first = ref;
  EXPECT_EQ(createDLELibRef(&ref), Codes::kAlreadyInitialised);
  EXPECT_EQ(ref, first);

  DLEFileDownloadHandle* handle = nullptr;
  // A null library is refused without touching `handle`: were it set here, the next create would
  // answer kAlreadyInitialised and not kSuccess.
  EXPECT_EQ(createFileDownloader(nullptr, &handle), Codes::kInvalidParameter);
  ASSERT_EQ(createFileDownloader(ref, &handle), Codes::kSuccess);
  DLEFileDownloadHandle* const made = handle;
  EXPECT_EQ(createFileDownloader(ref, &handle), Codes::kAlreadyInitialised);
  EXPECT_EQ(handle, made);

  // The handle is closed before the library it was made from. Each close sets the caller's pointer
  // to null, which is why closing again is an invalid parameter and not a second release.
  EXPECT_EQ(closeFileDownloader(&handle), Codes::kSuccess);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(closeFileDownloader(&handle), Codes::kInvalidParameter);
  EXPECT_EQ(closeDLELibRef(&ref), Codes::kSuccess);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(closeDLELibRef(&ref), Codes::kInvalidParameter);
}

TEST(DLEFileDownloadHandle, CodesBeforeAndAfterInit) {
  enginetest::Sandbox sandbox;
  DLEFileDownloadHandle handle;
  DLEProgressStruct progress;
  // 77 and 99 are marks: a refused call that still wrote to the struct would overwrite them.
  progress.bytesDownloaded = 77;
  progress.downloadState = 99;
  EXPECT_EQ(handle.getDownloadProgress(progress), Codes::kNotRunning);
  EXPECT_EQ(progress.bytesDownloaded, 77u);  // untouched
  EXPECT_EQ(progress.downloadState, 99);

  struct Row {
    const char* name;
    // The lambdas capture the handle by reference, so the same rows can run twice on one object,
    // before and after its initialisation.
    std::function<int32_t()> call;
    int32_t beforeInit;
    int32_t afterInit;
  };
  const std::vector<Row> rows = {
      {"pause", [&] { return handle.pauseDownload(); }, Codes::kNotInitialised, Codes::kNotRunning},
      {"resume", [&] { return handle.resumeDownload(); }, Codes::kNotInitialised, Codes::kSuccess},
      {"setPreference", [&] { return handle.setPreference(DLEPrefStruct{}); }, Codes::kNotInitialised,
       Codes::kSuccess},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.beforeInit);
  }
  // A refused start also leaves its reason in the last error, which is read back here before
  // initialisation changes the state.
  EXPECT_EQ(handle.startDownload(), Codes::kNotInitialised);
  ErrorStruct error;
  handle.getLastError(error);
  EXPECT_EQ(error.errorType, ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(error.errorMessage, "download yet not initialized");

  ASSERT_EQ(handle.initFileDownloader(RequestFor(sandbox.folder())), Codes::kSuccess);
  EXPECT_EQ(handle.initFileDownloader(RequestFor(sandbox.folder())), Codes::kAlreadyInitialised);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.afterInit);
  }
  EXPECT_EQ(handle.getDownloadProgress(progress), Codes::kSuccess);
  // Still idle although the table above has called resumeDownload, so resuming a download that was
  // never started returns success but starts nothing.
  EXPECT_EQ(progress.downloadState, DLEDownloadState::kIdle);
  EXPECT_EQ(handle.closeDownloader(), Codes::kSuccess);
  // Closing takes the handle back to its first state: pausing now gives kNotInitialised, where the
  // initialised but idle handle gave kNotRunning.
  EXPECT_EQ(handle.pauseDownload(), Codes::kNotInitialised);
}

TEST(DLEFileDownloadHandle, RefusesARequestWithoutAUsableUrl) {
  enginetest::Sandbox sandbox;
  // The first three rows have a URL that cannot be used. In the last one the URL is good, but the
  // given file name contains a slash and would lead out of the target folder.
  struct Row {
    const char* name;
    std::string url;
    std::string fileName;
  };
  for (const Row& row : std::vector<Row>{{"empty", "", ""},
                                         {"other scheme", "ftp://h/f.bin", ""},
                                         {"no file name", "http://h/", ""},
                                         {"name with a slash", "http://h/f.bin", "../f.bin"}}) {
    SCOPED_TRACE(row.name);
    DLEFileDownloadHandle handle;
    DLEInputStruct request = RequestFor(sandbox.folder());
    request.serverFullPath = row.url;
    request.targetFileName = row.fileName;
    // All four cases share one general code, so a caller learns the kind of failure from
    // getLastError.
    EXPECT_EQ(handle.initFileDownloader(request), Codes::kGeneralFailure);
    ErrorStruct error;
    handle.getLastError(error);
    EXPECT_EQ(error.errorType, ERROR_INVALID_CONFIGURATION);
  }
}

TEST(DLEIntercepts, ChainStopsAtMinusFiveAndNullIsRefused) {
  enginetest::Sandbox sandbox;
  DownloadGlobalData data;
  std::vector<int> calls;
  Recorder first(calls, 1, 0);
  Recorder stopper(calls, 2, IDleIntercept::kStopCalls);
  Recorder later(calls, 3, 0);
  // The result 7 differs from the 0 returned when nothing is registered, so the check below can
  // tell that this recorder's own result came back.
  Recorder otherType(calls, 4, 7);
  data.addDLEIntercept(IDleIntercept::PROGRESS, &first);
  data.addDLEIntercept(IDleIntercept::PROGRESS, &stopper);
  data.addDLEIntercept(IDleIntercept::PROGRESS, &later);
  data.addDLEIntercept(IDleIntercept::DOWNLOAD_ERROR, &otherType);
  EXPECT_EQ(data.callIntercepts(IDleIntercept::PROGRESS, nullptr, 0), IDleIntercept::kStopCalls);
  // 3 is absent because the second recorder returned kStopCalls, and 4 because it is registered
  // for another type.
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  calls.clear();
  EXPECT_EQ(data.callIntercepts(IDleIntercept::DOWNLOAD_ERROR, nullptr, 0), 7);  // the last result is returned
  EXPECT_EQ(data.callIntercepts(IDleIntercept::ETAG_READ, nullptr, 0), 0);       // none registered
  EXPECT_EQ(calls, (std::vector<int>{4}));

  DLEFileDownloadHandle handle;
  // The return code is kSuccess even for a null target. The refusal shows only in the last error,
  // so that is where a caller has to look.
  EXPECT_EQ(handle.registerIntercept(IDleIntercept::PROGRESS, nullptr), Codes::kSuccess);
  ErrorStruct error;
  handle.getLastError(error);
  EXPECT_EQ(error.errorType, ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(error.errorMessage, "target object is null");
}

// Counts overlapping matches too, as the search moves on by one character: "aa" occurs twice in
// "aaa". A file that cannot be opened reads as empty and gives 0.
int CountInFile(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  const std::string all = content.str();
  int count = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

TEST(PELKHelper, ConcurrentInitializeMakesOneLibraryReference) {
  enginetest::Sandbox sandbox;
  std::vector<std::thread> threads;
  // Starting at -100 makes a thread that stored nothing fail the check for 0. Each thread writes
  // its own element, so no lock is needed.
  std::vector<int32_t> results(8, -100);
  {
    // The inner block destroys all the helpers after the threads are joined. The shared library
    // reference checked below must therefore outlive the helpers that made it.
    std::vector<PELKHelper> helpers(8);
    for (size_t i = 0; i < helpers.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = helpers[i].initialize(RequestFor(sandbox.folder())); });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (int32_t result : results) EXPECT_EQ(result, 0);
  ASSERT_NE(PELKHelper::sharedLibraryReference(), nullptr);
  // The start line appears once in the log although eight threads raced to initialise, so one of
  // them made the library and the others reused it.
  EXPECT_EQ(CountInFile(dleLogger::logFilePath(), "start of Download"), 1);
}

TEST(PELKHelper, DownloadBeforeInitializeIsRefused) {
  enginetest::Sandbox sandbox;
  PELKHelper helper;
  std::string text;
  EXPECT_EQ(helper.downloadToString(text), Codes::kNotInitialised);
}

// Names come in directory order, unsorted, and a folder that cannot be opened gives an empty list.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

class PELKHelperDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_TEMP, temporary));
    // Listed before a helper exists, so that comparing with a later listing shows any file a
    // download left behind.
    before = FilesIn(temporary);
  }
  void TearDown() override { server.Stop(); }

  // Declared first, so the sandbox is built before the engine settings and the server, and
  // destroyed after them.
  enginetest::Sandbox sandbox;
  downloadtest::FastEngine engine;
  testsupport::HttpTestServer server;
  std::string temporary;
  std::vector<std::string> before;
};

TEST_F(PELKHelperDownload, ReturnsTheBodyAndLeavesNoFile) {
  const std::string body = "<products><product id=\"1\"/></products>";
  downloadtest::ServedFile file(server, "/products.xml", body);
  PELKHelper helper;
  DLEInputStruct request;
  request.serverFullPath = server.BaseUrl() + "/products.xml";
  ASSERT_EQ(helper.initialize(request), 0);
  std::string text;
  EXPECT_EQ(helper.downloadToString(text), 0);
  EXPECT_EQ(text, body);
  EXPECT_EQ(FilesIn(temporary), before);
  // The same helper downloads again.
  text.clear();
  EXPECT_EQ(helper.downloadToString(text), 0);
  EXPECT_EQ(text, body);
}

TEST_F(PELKHelperDownload, AFailedDownloadGivesTheEnginesErrorAndLeavesNoFile) {
  downloadtest::ServedFile file(server, "/products.xml", downloadtest::RandomBytes(3 * downloadtest::kSegment));
  file.setFault([](const testsupport::RecordedRequest& request, std::optional<downloadtest::Range> range,
                   int) -> std::optional<testsupport::HttpReply> {
    // HEAD requests, requests without a range and ranges whose ends differ by less than 2 are
    // served as usual. The 404 thus meets the requests for segment data and not the engine's first
    // questions about the file.
    if (request.method != "GET" || !range || range->end - range->start < 2) return std::nullopt;
    testsupport::HttpReply missing;
    missing.status = 404;
    return missing;
  });
  PELKHelper helper;
  DLEInputStruct request;
  request.serverFullPath = server.BaseUrl() + "/products.xml";
  request.preferences.segmentSize = downloadtest::kSegment;
  // Initialising still succeeds with this server; the failure comes out of downloadToString.
  ASSERT_EQ(helper.initialize(request), 0);
  std::string text;
  // The return code and the last error say different things: the engine's own code here, and below
  // the public error type with the HTTP status 404 as its code.
  EXPECT_EQ(helper.downloadToString(text), DLEReturnCodes::kFileChangedOnServer);
  int32_t type = 0;
  int32_t code = 0;
  helper.getLastError(type, code);
  EXPECT_EQ(type, ERROR_HTTP_INVALID_URL);
  EXPECT_EQ(code, 404);
  EXPECT_EQ(FilesIn(temporary), before);
}

}  // namespace
