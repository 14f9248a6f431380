/*
 * Runs downloads of the engine against an HTTP server inside the test process and checks the
 * files, requests, error reports and return codes that come out. The usual path is a server set to
 * serve or spoil a file, a Download configured by its preferences and started, a wait for its end
 * state, and then a comparison of the disk and of the server's request record with what was
 * expected. Tables of rows cover segment layouts, faults, resumes and waits on the writer; single
 * tests cover gzip, full disks, huge announced sizes, closing and connection caps. Faults are
 * installed before the start, because the first requests follow at once. Intercepts are called on
 * engine threads, so what they collect is guarded by a mutex or is atomic.
 */
#include "download_engine/file_download_manager.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <iostream>

#include "download_engine/mamd_file_manager.h"
#include "platform/fakes/disk_space_fake.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "platform/http_stream.h"
#include "platform/http_transport.h"
#include "download_engine/tests/coded_bodies.h"
#include "download_engine/tests/download_fixture.h"
#include "download_engine/tests/engine_sandbox.h"
#include "testsupport/test_ca.h"

namespace {

using namespace downloadtest;
namespace State = DLEDownloadState;

// The last part of this path has to stay the file name that target() spells out, since the tests
// look for the finished file under that name in the sandbox folder.
constexpr char kPath[] = "/file.bin";

// Base of the tables and of the single tests. A Download is a local of the test body, so it is
// gone before TearDown stops the server; a reply still being held back by Stalled() therefore does
// not outlast its client's interest in it.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  void TearDown() override { server.Stop(); }

  std::string url() const { return server.BaseUrl() + kPath; }
  std::string target() const { return sandbox.folder() + "/file.bin"; }
  // The names build on each other: a target "file.bin" is written as "file.bin.mamdownload", and
  // its state is kept in "file.bin.mamdownload.mamd". Tests tell a finished run from an
  // interrupted one by which of the three exist.
  std::string partial() const { return target() + ".mamdownload"; }
  std::string stateFile() const { return partial() + ".mamd"; }

  // Declared first, so it is built before the engine and the server and destroyed after both; the
  // folder and the log location are there for as long as either could use them.
  enginetest::Sandbox sandbox;
  FastEngine engine;
  testsupport::HttpTestServer server;
};

// An intercept that runs a function of the test.
class Hook : public IDleIntercept {
 public:
  // Registration takes a plain pointer to the hook, so the hook has to stay alive while the engine
  // may call it. The function may be entered on an engine thread, and its result matters: for the
  // segment intercepts a result other than 0 refuses the segment, as RefuseSegment uses it.
  explicit Hook(std::function<int32_t(InterceptType, const void*, uint64_t)> run) : run(std::move(run)) {}
  int32_t execute(InterceptType type, const void* data, uint64_t size) override { return run(type, data, size); }

 private:
  std::function<int32_t(InterceptType, const void*, uint64_t)> run;
};

// --- Segment layouts -------------------------------------------------------------------------------------------

struct Layout {
  const char* name;
  uint64_t fileSize;
  uint64_t startAddress;
  // 0 stands for everything from startAddress to the end of the file; the test works out the
  // length it expects by the same rule.
  uint64_t bytesToDownload;
  // Also makes the test use one thread and look for the result under the temporary name instead of
  // the final one.
  bool tailFirst;
  std::vector<Range> expected;  // in order when tailFirst (one thread), else as a set
};

// GoogleTest finds this overload by the argument's type and prints the row's name in a failure;
// without it the parameter would be shown as raw bytes.
void PrintTo(const Layout& row, std::ostream* out) { *out << row.name; }

class SegmentLayouts : public DownloadTest, public ::testing::WithParamInterface<Layout> {};

// Downloads the file of one row and compares three views of the same split: the ranges the server
// was asked for, the calls of the segment-received intercept, and the bytes on disk. A wrong
// boundary shows in the first, a segment handed on twice or not at all in the second, and a wrong
// offset in the third.
TEST_P(SegmentLayouts, RangesRequestedAndFileRight) {
  const Layout& row = GetParam();
  const std::string bytes = RandomBytes(row.fileSize);
  ServedFile file(server, kPath, bytes);
  std::vector<std::pair<uint64_t, uint64_t>> received;  // (index, size) of the segment-received intercept
  std::mutex receivedMutex;
  Hook hook([&](IDleIntercept::InterceptType, const void* data, uint64_t) {
    const auto* record = static_cast<const DLESegmentRecord*>(data);
    std::lock_guard<std::mutex> guard(receivedMutex);
    received.emplace_back(record->segmentIndex, record->segmentSize);
    return 0;
  });
  Download download(url(), sandbox.folder());
  download.preferences.startAddress = row.startAddress;
  download.preferences.bytesToDownload = row.bytesToDownload;
  download.preferences.tailSegmentsFirst = row.tailFirst;
  // With one downloader the order of the requests is the order of the plan, which is what a
  // tail-first row checks; with several threads the arrival order would depend on scheduling.
  if (row.tailFirst) download.preferences.threadCount = 1;
  download.handle.registerIntercept(IDleIntercept::SEGMENT_RECEIVED, &hook);
  ASSERT_EQ(download.start(), 0);
  ASSERT_EQ(download.waitForEnd(), State::kCompleted);

  std::vector<Range> asked = SegmentRequests(server, kPath, row.fileSize);
  // The loop below indexes both lists with the same i, so a differing count has to end the test
  // here.
  ASSERT_EQ(asked.size(), row.expected.size());
  // Several threads send their requests in no fixed order, so these are sorted by start to line up
  // with the expected list, which ascends. A tail-first list is left as it came, because its order
  // is the point.
  if (!row.tailFirst) {
    auto byStart = [](const Range& a, const Range& b) { return a.start < b.start; };
    std::sort(asked.begin(), asked.end(), byStart);
  }
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asked[i].start, row.expected[i].start);
    EXPECT_EQ(asked[i].end, row.expected[i].end);
  }
  EXPECT_EQ(received.size(), row.expected.size());
  // Example: a file of 5 * G bytes with startAddress G + 10 and bytesToDownload 0 gives 4 * G - 10
  // bytes. The file on disk holds just that part, so its first byte is byte G + 10 of the source.
  const uint64_t length = row.bytesToDownload != 0 ? row.bytesToDownload : row.fileSize - row.startAddress;
  const std::string finalPath = row.tailFirst ? partial() : target();  // tail-first keeps the temporary name
  EXPECT_EQ(ReadFile(finalPath), bytes.substr(row.startAddress, length));
  EXPECT_FALSE(Exists(stateFile()));
}

constexpr uint64_t G = kSegment;

// Splits a part into the ranges a download should ask for, counted from the part's start and not
// from multiples of G in the file. Ends are inclusive, hence the - 1. Example: Segments(100, 2 * G
// + 1) gives 100 to G + 99, G + 100 to 2 * G + 99, and the single byte 2 * G + 100. A length of 0
// gives no range.
std::vector<Range> Segments(uint64_t start, uint64_t length) {
  std::vector<Range> out;
  for (uint64_t at = 0; at < length; at += G) out.push_back({start + at, start + std::min(at + G, length) - 1});
  return out;
}

// The rows sit around the boundaries: an exact multiple must not yield an empty extra segment, and
// a file below one segment must be asked for by its real length. In the tail-first row a file of 8
// * G + 7 bytes has segments 0 to 8; expected are the 7-byte remainder 8, then 7 down to 3, then 0
// to 2 ascending.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentLayouts,
    ::testing::Values(
        Layout{"ExactMultipleHasNoExtraSegment", 4 * G, 0, 0, false, Segments(0, 4 * G)},
        Layout{"BelowOneSegmentIsOneSegmentOfItsLength", 1000, 0, 0, false, {{0, 999}}},
        Layout{"FullSegmentsAndARemainder", 3 * G + 123, 0, 0, false, Segments(0, 3 * G + 123)},
        Layout{"PartFromAStartAddressToTheEnd", 5 * G, G + 10, 0, false, Segments(G + 10, 4 * G - 10)},
        Layout{"PartWithALength", 5 * G, 100, 2 * G + 1, false, Segments(100, 2 * G + 1)},
        Layout{"TailFirstFetchesTheRemainderAndTheLastFiveFirst",
               8 * G + 7,
               0,
               0,
               true,
               {{8 * G, 8 * G + 6},
                {7 * G, 8 * G - 1},
                {6 * G, 7 * G - 1},
                {5 * G, 6 * G - 1},
                {4 * G, 5 * G - 1},
                {3 * G, 4 * G - 1},
                {0, G - 1},
                {G, 2 * G - 1},
                {2 * G, 3 * G - 1}}}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// --- Faults during one run -------------------------------------------------------------------------------------

constexpr uint64_t kFaultFileSize = 6 * G + 500;
// What a stream that is cut every time may cost: the intermittent limit's attempts, the few made before the error
// step acts on them, and the probe.
constexpr uint64_t kStreamTrafficBound = 20 * kFaultFileSize;

// The engine asks for the last two bytes to learn whether the server honours ranges. For this file
// that is 6 * G + 498 to 6 * G + 499. The last segment ends at the same byte but starts at 6 * G,
// so the two cannot be confused.
bool IsProbe(const std::optional<Range>& range) {
  return range && range->start == kFaultFileSize - 2 && range->end == kFaultFileSize - 1;
}
// Leaves out the HEAD, a GET without a range and the probe. A fault limited to these requests lets
// the start succeed, so it strikes a segmented run already under way.
bool IsSegmentGet(const RecordedRequest& request, const std::optional<Range>& range) {
  return request.method == "GET" && range && !IsProbe(range);
}

// One fault and the outcome it must lead to. The rows fill the members by position, so a new
// member belongs at the end with a default value; put anywhere else it would shift the values of
// existing rows.
struct Fault {
  const char* name;
  // Installs the fault on the served file (and may change the download's preferences or add intercepts).
  std::function<void(ServedFile&, Download&, std::vector<std::unique_ptr<Hook>>&)> install;
  int32_t endState;
  int32_t errorType;  // ERROR_NONE when the download completes
  bool partialKept;   // for a download that does not complete
  // Changes to the test's timings, made before the download is.
  std::function<void(DleTimings&)> tune = nullptr;
  // For a download that does not complete: no byte reached the partial file.
  bool nothingWritten = false;
  // The most body bytes the server may have sent in all (0: not checked).
  uint64_t maxBodyBytes = 0;
  // The file is fetched as https://origin.test/file.bin: the test server is the proxy of both schemes and serves
  // the tunnel with TLS, and an http URL through it in absolute form, whatever its host.
  bool httpsOriginThroughProxy = false;
};

void PrintTo(const Fault& row, std::ostream* out) { *out << row.name; }

// For the rows about dead connections: a stalled connection is cancelled after a second.
void ShortDeadConnectionIdle(DleTimings& timings) { timings.deadConnectionIdle = 1s; }

class FaultTable : public DownloadTest, public ::testing::WithParamInterface<Fault> {};

// Runs one row: the timings and, if wanted, the https proxy are set up, the row installs its
// fault, and the download runs to an end state. A completed run must have produced the exact file
// and stops there; for the others the target must be missing and the error, the partial file and
// the traffic are compared with the row.
TEST_P(FaultTable, EndsAsExpectedAndNeverReportsADamagedFileComplete) {
  const Fault& row = GetParam();
  const std::string bytes = RandomBytes(kFaultFileSize, 11);
  ServedFile file(server, kPath, bytes);
  DleTimings timings = FastTimings();
  // The row's changes go into the timings before the tuned engine is made from them, and the
  // download comes later still, so it runs with the changed values from its first request.
  if (row.tune) row.tune(timings);
  FastEngine tuned(timings);
  // The intercepts outlive the download: its threads may still call them while it stops.
  std::vector<std::unique_ptr<Hook>> hooks;
  std::vector<ErrorStruct> reported;
  std::mutex reportedMutex;
  Hook errors([&](IDleIntercept::InterceptType, const void* data, uint64_t) {
    // The intercept runs on an engine thread while the test thread reads the list in its wait at
    // the end; both take this mutex.
    std::lock_guard<std::mutex> guard(reportedMutex);
    reported.push_back(*static_cast<const ErrorStruct*>(data));
    return 0;
  });
  // Declared before the download, so that it is destroyed after it: the proxy settings stay in
  // force until the download has stopped. It stays empty for rows that talk to the server
  // directly.
  std::optional<platform::FakeProxySettings> proxies;
  // Resets the trust setting on every way out of the test, including the early returns of the
  // ASSERT macros. The CA file named below lies in this test's sandbox, and its path must not
  // linger for the tests after it.
  struct TrustReset {
    ~TrustReset() { platform::SetHttpTestCaFileForTesting(""); }
  } trustReset;
  Download download(url(), sandbox.folder());
  if (row.httpsOriginThroughProxy) {
    // A fresh CA signs a certificate for origin.test, the server presents it inside the tunnel,
    // and the client is told to trust that CA. The name in the certificate has to be the host of
    // the URL set below, or the TLS handshake would fail before the fault is reached.
    auto ca = testsupport::TestCertificateAuthority::Create("Fault Table Root");
    ASSERT_NE(ca, nullptr);
    const std::string caFile = sandbox.folder() + "/ca.pem";
    ASSERT_TRUE(ca->WriteCertificate(caFile));
    const testsupport::TestCertificate leaf = ca->Issue({"origin.test"});
    ASSERT_TRUE(server.SetTunnelTls(leaf.certificatePem, leaf.keyPem));
    platform::SetHttpTestCaFileForTesting(caFile);
    const std::string port = std::to_string(server.port());
    // Both schemes point at the one test server. An https URL then reaches it through a tunnel and
    // a plain http URL in absolute form, which is how a redirect to a made-up host such as
    // far.test would still arrive here if the engine followed it.
    proxies.emplace(platform::ProxyDictionary{{platform::kProxyHTTPEnable, "1"},
                                              {platform::kProxyHTTPProxy, "127.0.0.1"},
                                              {platform::kProxyHTTPPort, port},
                                              {platform::kProxyHTTPSEnable, "1"},
                                              {platform::kProxyHTTPSProxy, "127.0.0.1"},
                                              {platform::kProxyHTTPSPort, port}});
    // Replaces the direct URL given to the constructor; it has to happen before start(), which
    // reads the request.
    download.request.serverFullPath = std::string("https://origin.test") + kPath;
  }
  // Comes before start() because a row may change preferences, register intercepts or spoil the
  // answer to the very first request.
  row.install(file, download, hooks);
  download.handle.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &errors);
  ASSERT_EQ(download.start(), 0);
  const int32_t state = download.waitForEnd();
  EXPECT_EQ(state, row.endState);
  if (HasFailure() || state != row.endState) {
    // Prints the end of the log on an unexpected state. The size test is needed because the
    // subtraction is unsigned: for a log of 5000 bytes, size - 6000 would wrap to a huge offset
    // and substr would throw.
    const std::string log = ReadFile(dleLogger::logFilePath());
    std::cerr << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << std::endl;
  }
  if (row.endState == State::kCompleted) {
    const std::string written = ReadFile(target());
    // Compared with == inside EXPECT_TRUE, so a mismatch reports two sizes instead of dumping the
    // random bytes of both strings.
    EXPECT_TRUE(written == bytes) << written.size() << " bytes written of " << bytes.size();
    EXPECT_FALSE(Exists(partial()));
    if (written != bytes) {
      const std::string log = ReadFile(dleLogger::logFilePath());
      std::cerr << log.substr(log.size() > 12000 ? log.size() - 12000 : 0) << std::endl;
    }
    return;
  }
  EXPECT_FALSE(Exists(target()));
  const ErrorStruct error = download.lastError();
  EXPECT_EQ(error.errorType, row.errorType) << error.errorMessage;
  EXPECT_EQ(Exists(partial()), row.partialKept);
  if (row.nothingWritten) {
    EXPECT_EQ(download.bytesDone(), 0u);
    const std::string kept = ReadFile(partial());
    // The partial file may already have a length before data arrives, so its size proves nothing;
    // its content has to be zero bytes throughout. An empty file passes as well, as
    // find_first_not_of then finds nothing.
    EXPECT_EQ(kept.find_first_not_of('\0'), std::string::npos) << "bytes of a refused answer reached the file";
  }
  if (row.maxBodyBytes > 0) {
    const size_t requests = server.Requests().size();
    // Waits until the answers to the requests counted so far are finished. Summing earlier could
    // read the count of an answer still being sent and make the traffic look smaller than it was.
    ASSERT_TRUE(server.WaitForAnswers(requests, 5s));
    uint64_t sent = 0;
    for (const RecordedRequest& request : server.Requests()) sent += request.bodyBytesSent;
    // For a stream row the bound is 20 * (6 * G + 500) bytes. An engine that went on retrying the
    // same cut stream would exceed it even if it ended in the right state.
    EXPECT_LE(sent, row.maxBodyBytes) << requests << " requests";
  }
  // The error intercept follows the state change.
  for (int wait = 0; wait < 1000; ++wait) {
    {
      // Held for the look at the list alone and released before the sleep; otherwise the intercept
      // could not add its report while the test waits. The loop gives up after about 1000 * 2 ms,
      // two seconds.
      std::lock_guard<std::mutex> guard(reportedMutex);
      if (!reported.empty()) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::lock_guard<std::mutex> guard(reportedMutex);
  ASSERT_FALSE(reported.empty());
  // The last report is compared, so reports of errors met earlier in the run do not decide the
  // result.
  EXPECT_EQ(reported.back().errorType, row.errorType);
}

// Every GET that reaches the https origin (through the tunnel) is redirected to `location`; what comes through the
// proxy in absolute form is the file.
void GetsRedirectedTo(ServedFile& file, const std::string& location) {
  file.setFault([location](const RecordedRequest& request, std::optional<Range>, int) -> std::optional<HttpReply> {
    if (request.method != "GET" || request.target.rfind("/", 0) != 0) return std::nullopt;
    HttpReply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", location}};
    return redirect;
  });
}

// Takes the reply by value, so the caller's is unchanged. The framing is left as it was: with an
// announced length, the client sees a connection closed before the promised bytes have come.
HttpReply Cut(HttpReply reply, size_t bytes) {
  reply.closeAfterBodyBytes = bytes;
  return reply;
}

// An answer that comes only when the server stops.
HttpReply Stalled(HttpReply reply = HttpReply{}) {
  // Far longer than the one second of ShortDeadConnectionIdle, so in those rows the engine's own
  // limit ends the wait and not the arrival of the answer.
  reply.delay = 20s;
  return reply;
}

// The header's value is in seconds and selects the case: "0" allows an immediate retry, "50" is a
// wait the engine accepts, and "120" is above its maximum and ends the download.
HttpReply Busy(const char* retryAfter) {
  HttpReply busy;
  busy.status = 503;
  busy.headers = {{"Retry-After", retryAfter}};
  return busy;
}

// Every GET of a single-stream download is answered `reply`.
void SingleStreamAnswered(ServedFile& file, Download& download, HttpReply reply) {
  download.preferences.singleStream = true;
  file.setFault([reply](const RecordedRequest& request, std::optional<Range>, int) -> std::optional<HttpReply> {
    if (request.method != "GET") return std::nullopt;
    return reply;
  });
}

// The server refuses ranges (the probe gets the whole file), so the download is one stream, and every GET of the
// stream is answered `reply` (made from the file's bytes).
void NoRangesAndStreamAnswered(ServedFile& file, std::function<HttpReply(const std::string&)> reply) {
  // The range header tells the two kinds of GET apart: with one it is the probe, which gets the
  // whole content and so learns that ranges are not served; without one it is the stream itself.
  // The file is captured by reference and must outlive the download.
  file.setFault([&file, reply](const RecordedRequest& request, std::optional<Range> range,
                               int) -> std::optional<HttpReply> {
    if (request.method != "GET") return std::nullopt;
    if (range) {
      HttpReply whole;
      whole.body = file.content();
      return whole;
    }
    return reply(file.content());
  });
}

// The segment GETs are answered `reply` (the first `times` of them, or all with 0).
void SegmentsAnswered(ServedFile& file, std::function<HttpReply(ServedFile&, Range)> reply, int times) {
  // Shared, because the fault function outlives this call and std::function needs a copyable
  // callable, which an atomic held by value would prevent. Copies of the function then count
  // together.
  auto answered = std::make_shared<std::atomic<int>>(0);
  file.setFault([&file, reply, answered, times](const RecordedRequest& request, std::optional<Range> range,
                                                int) -> std::optional<HttpReply> {
    if (!IsSegmentGet(request, range)) return std::nullopt;
    // fetch_add returns the count before this request: with times 3 the first three requests see
    // 0, 1 and 2 and get the reply, the fourth sees 3 and is served normally. With times 0 the
    // counter is not consulted and the fault stays for good.
    if (times > 0 && answered->fetch_add(1) >= times) return std::nullopt;
    return reply(file, *range);
  });
}

// A 206 that names the range asked for but carries the whole file from its first byte.
HttpReply WholeFileAsTheRangesBody(ServedFile& file, Range range) {
  // The headers are built for the requested range before the body is swapped, so they look right
  // on their own; the reply has to be refused for carrying more than the range.
  HttpReply reply = file.rangeReply(range.start, range.end);
  reply.body = file.content();
  return reply;
}

// Without an announced length the excess cannot be seen in the headers. The engine has to notice
// it when the body runs past the end of the range, and must not have written the first bytes by
// then.
HttpReply WholeFileWithoutALength(ServedFile& file, Range range) {
  HttpReply reply = WholeFileAsTheRangesBody(file, range);
  reply.framing = HttpReply::Framing::kCloseDelimited;
  return reply;
}

// The range gzip-encoded, its end told by closing the connection.
HttpReply GzipRange(ServedFile& file, Range range) {
  HttpReply reply = file.rangeReply(range.start, range.end);
  reply.gzip = true;
  reply.framing = HttpReply::Framing::kCloseDelimited;
  return reply;
}

// A byte each 20 ms is about 50 bytes a second. Such a connection does not fall silent for a whole
// second, so it has to be judged by how little it brings and not by silence.
HttpReply Trickle(ServedFile& file, Range range) {
  HttpReply reply = file.rangeReply(range.start, range.end);
  reply.bodyByteGap = 20ms;
  return reply;
}

// The range, after the pause a loaded machine may take before a connection's first bytes.
HttpReply Late(ServedFile& file, Range range) {
  HttpReply reply = file.rangeReply(range.start, range.end);
  // Longer than the 300 ms idle that one row sets, so that row really has connections quiet beyond
  // its limit. The row expects completion because the idle is counted in whole seconds.
  reply.delay = 700ms;
  return reply;
}

// This reply is complete in itself: its framing matches its body. For a file of 6 * G + 500 bytes
// it brings 3 * G + 250, and just the comparison with the size from the HEAD shows that half is
// missing.
HttpReply HalfTheBody(const std::string& bytes) {
  HttpReply reply;
  reply.body = bytes.substr(0, bytes.size() / 2);
  return reply;
}

HttpReply CutAtHalf(const std::string& bytes, HttpReply::Framing framing) {
  HttpReply reply;
  reply.body = bytes;
  reply.framing = framing;
  // The other framings stop in the middle of the body. For the chunked one the bytes arrive in
  // full and the closing chunk is what is missing, so a client that merely counts bytes would take
  // it for finished.
  if (framing != HttpReply::Framing::kChunkedWithoutLastChunk) reply.closeAfterBodyBytes = bytes.size() / 2;
  return reply;
}

// A validator of intercept `type` that refuses segment `index` (the first time only, or always).
void RefuseSegment(Download& download, std::vector<std::unique_ptr<Hook>>& hooks, IDleIntercept::InterceptType type,
                   uint64_t index, bool onlyOnce) {
  // Shared by the copies of the hook's function and alive for as long as the hook is, since this
  // function returns before the download starts.
  auto refusals = std::make_shared<std::atomic<int>>(0);
  hooks.push_back(std::make_unique<Hook>([=](IDleIntercept::InterceptType, const void* data, uint64_t) {
    if (static_cast<const DLESegmentRecord*>(data)->segmentIndex != index) return 0;
    // 1 refuses, 0 accepts. With onlyOnce the first call for the segment sees a count of 0 and
    // refuses, and the repeated fetch sees 1 and passes. Without it the counter is skipped and the
    // segment is refused each time it comes.
    return (!onlyOnce || refusals->fetch_add(1) == 0) ? 1 : 0;
  }));
  // The engine gets the address of the hook itself. Because the vector holds unique_ptrs, that
  // address stays valid when the vector grows.
  download.handle.registerIntercept(type, hooks.back().get());
}

// The rows separate faults that pass from faults that stay. A fault tied to one ordinal, a first
// few answers or a first refusal is gone at the retry, so the run must complete; the same fault
// made permanent must end in a pause or a failure with the right error type, and a server that
// misdescribes a range must leave no bytes behind.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultTable,
    ::testing::Values(
        Fault{"DropMidBodyOnceFetchesTheSegmentAgain",
              [](ServedFile& file, Download&, auto&) {
                file.setFault([&file](const RecordedRequest& request, std::optional<Range> range,
                                      int ordinal) -> std::optional<HttpReply> {
                  if (!IsSegmentGet(request, range) || ordinal != 3) return std::nullopt;
                  return Cut(file.rangeReply(range->start, range->end), 1000);
                });
              },
              State::kCompleted, ERROR_NONE, false},
        Fault{"DropMidBodyAlwaysPausesAfterThirteen",
              [](ServedFile& file, Download&, auto&) {
                file.setFault([&file](const RecordedRequest& request, std::optional<Range> range,
                                      int) -> std::optional<HttpReply> {
                  if (!IsSegmentGet(request, range)) return std::nullopt;
                  return Cut(file.rangeReply(range->start, range->end), 1000);
                });
              },
              State::kPaused, ERROR_SERVER_UNRESPONSIVE, true},
        Fault{"StallAfterTheRequestCancelsTheJobAndRunsItAgain",
              [](ServedFile& file, Download&, auto&) {
                file.setFault([&file](const RecordedRequest& request, std::optional<Range> range,
                                      int ordinal) -> std::optional<HttpReply> {
                  if (!IsSegmentGet(request, range) || ordinal != 3) return std::nullopt;
                  return Stalled(file.rangeReply(range->start, range->end));
                });
              },
              State::kCompleted, ERROR_NONE, false, ShortDeadConnectionIdle},
        Fault{"StallInASingleStreamIsATimeOutRetried",
              [](ServedFile& file, Download& download, auto&) {
                download.preferences.singleStream = true;
                file.setFault([](const RecordedRequest& request, std::optional<Range>,
                                 int ordinal) -> std::optional<HttpReply> {
                  if (request.method != "GET" || ordinal != 1) return std::nullopt;
                  return Stalled();
                });
              },
              State::kCompleted, ERROR_NONE, false},
        Fault{"RangeIgnoredAtTheProbeDownloadsAsOneStream",
              [](ServedFile& file, Download&, auto&) {
                file.setFault([&file](const RecordedRequest& request, std::optional<Range> range,
                                      int) -> std::optional<HttpReply> {
                  if (request.method != "GET" || !range) return std::nullopt;
                  HttpReply whole;
                  whole.body = file.content();
                  return whole;  // no ETag, no range
                });
              },
              State::kCompleted, ERROR_NONE, false},
        Fault{"WholeFileAnsweringARangeWritesNothingAndPauses",
              [](ServedFile& file, Download&, auto&) {
                // The answer carries an entity tag, so it does not look like another file; what
                // makes it unusable for a segment is that it is the whole file and not the range.
                file.setFault([&file](const RecordedRequest& request, std::optional<Range> range,
                                      int) -> std::optional<HttpReply> {
                  if (!IsSegmentGet(request, range)) return std::nullopt;
                  HttpReply whole;
                  whole.headers = {{"ETag", "\"v1\""}};
                  whole.body = file.content();
                  return whole;
                });
              },
              State::kPaused, ERROR_HTTP_FAILURE, true},
        Fault{"AnotherRangeWritesNothingAndPauses",
              [](ServedFile& file, Download&, auto&) {
                file.setFault([&file](const RecordedRequest& request, std::optional<Range> range,
                                      int) -> std::optional<HttpReply> {
                  // The answer is shifted by one byte: a request for G to 2 * G - 1 gets G - 1 to
                  // 2 * G - 2. The length is right, so the Content-Range alone gives it away. The
                  // segment at 0 is served normally, as start - 1 would wrap around.
                  if (!IsSegmentGet(request, range) || range->start == 0) return std::nullopt;
                  return file.rangeReply(range->start - 1, range->end - 1);
                });
              },
              State::kPaused, ERROR_HTTP_FAILURE, true},
        Fault{"RangedUnsatisfiableOnAnUnchangedFileIsFatalAndKeepsTheFiles",
              [](ServedFile& file, Download&, auto&) {
                file.setFault([](const RecordedRequest& request, std::optional<Range> range,
                                 int ordinal) -> std::optional<HttpReply> {
                  if (!IsSegmentGet(request, range) || ordinal != 4) return std::nullopt;
                  HttpReply refused;
                  refused.status = 416;
                  refused.headers = {{"Content-Range", "bytes */" + std::to_string(kFaultFileSize)}};
                  return refused;
                });
              },
              State::kFailed, ERROR_HTTP_FAILURE, true},
        Fault{"RangedUnsatisfiableOnAChangedFileCleansUp",
              [](ServedFile& file, Download&, auto&) {
                file.setFault([&file](const RecordedRequest& request, std::optional<Range> range,
                                      int ordinal) -> std::optional<HttpReply> {
                  if (!IsSegmentGet(request, range) || ordinal != 4) return std::nullopt;
                  // The served file is exchanged before the refusal goes out, so a check the
                  // engine makes on receiving the 416 already meets the new tag and half the size.
                  // Partial data of the old file is then worthless and has to be removed.
                  file.setContent(RandomBytes(kFaultFileSize / 2, 5), "\"v2\"");
                  HttpReply refused;
                  refused.status = 416;
                  refused.headers = {{"Content-Range", "bytes */" + std::to_string(kFaultFileSize / 2)}};
                  return refused;
                });
              },
              State::kFailed, ERROR_BITS_SWAPPED_ON_SERVER, false},
        Fault{"BackOffInASingleStreamPausesAtTheThird",
              [](ServedFile& file, Download& download, auto&) { SingleStreamAnswered(file, download, Busy("0")); },
              State::kPaused, ERROR_HTTP_FAILURE, true},
        Fault{"RetryAfterAboveTheMaximumIsFatal",
              [](ServedFile& file, Download& download, auto&) { SingleStreamAnswered(file, download, Busy("120")); },
              State::kFailed, ERROR_HTTP_FAILURE, true},
        Fault{"ValidatorRejectingASegmentOnceFetchesItAgain",
              [](ServedFile&, Download& download, auto& hooks) {
                RefuseSegment(download, hooks, IDleIntercept::SEGMENT_RECEIVED, 2, true);
              },
              State::kCompleted, ERROR_NONE, false},
        Fault{"ValidatorRejectingAWrittenSegmentOnceFetchesItAgain",
              [](ServedFile&, Download& download, auto& hooks) {
                RefuseSegment(download, hooks, IDleIntercept::SEGMENT_WRITTEN, 4, true);
              },
              State::kCompleted, ERROR_NONE, false},
        Fault{"ValidatorRejectingOneSegmentElevenTimesEndsTheDownload",
              [](ServedFile&, Download& download, auto& hooks) {
                // Refuses segment 3 without end, so a fresh fetch cannot help. The engine has to
                // give up by itself; without a limit on refusals of one segment this row would
                // loop.
                RefuseSegment(download, hooks, IDleIntercept::SEGMENT_RECEIVED, 3, false);
              },
              State::kFailed, ERROR_DOWNLOAD_FILE_INVALID, true},
        // A single stream (the server refuses ranges) whose body ends short is a dropped connection every time:
        // it pauses after the intermittent limit, with bounded traffic, and never completes.
        Fault{"NoRangesAndAGetShorterThanTheHeadNeverCompletes",
              [](ServedFile& file, Download&, auto&) { NoRangesAndStreamAnswered(file, HalfTheBody); },
              State::kPaused, ERROR_SERVER_UNRESPONSIVE, true, nullptr, false, kStreamTrafficBound},
        Fault{"NoRangesAndACloseDelimitedBodyCutAtHalfNeverCompletes",
              [](ServedFile& file, Download&, auto&) {
                NoRangesAndStreamAnswered(file, [](const std::string& bytes) {
                  return CutAtHalf(bytes, HttpReply::Framing::kCloseDelimited);
                });
              },
              State::kPaused, ERROR_SERVER_UNRESPONSIVE, true, nullptr, false, kStreamTrafficBound},
        Fault{"NoRangesAndAChunkedBodyWithoutItsLastChunkNeverCompletes",
              [](ServedFile& file, Download&, auto&) {
                NoRangesAndStreamAnswered(file, [](const std::string& bytes) {
                  return CutAtHalf(bytes, HttpReply::Framing::kChunkedWithoutLastChunk);
                });
              },
              State::kPaused, ERROR_SERVER_UNRESPONSIVE, true, nullptr, false, kStreamTrafficBound},
        Fault{"NoRangesAndEveryAttemptCutAtHalfPausesWithBoundedTraffic",
              [](ServedFile& file, Download&, auto&) {
                NoRangesAndStreamAnswered(file, [](const std::string& bytes) {
                  return CutAtHalf(bytes, HttpReply::Framing::kContentLength);
                });
              },
              State::kPaused, ERROR_SERVER_UNRESPONSIVE, true, nullptr, false, kStreamTrafficBound},
        // A 206 is taken only as the range asked: its body, its length, no coding.
        Fault{"ARangeAnsweredWithTheWholeFileIsRefusedAndFetchedAgain",
              [](ServedFile& file, Download&, auto&) { SegmentsAnswered(file, WholeFileAsTheRangesBody, 3); },
              State::kCompleted, ERROR_NONE, false},
        Fault{"ARangeAlwaysAnsweredWithTheWholeFileWritesNothing",
              [](ServedFile& file, Download&, auto&) { SegmentsAnswered(file, WholeFileAsTheRangesBody, 0); },
              State::kPaused, ERROR_HTTP_FAILURE, true, nullptr, true},
        Fault{"ARangeRunningPastItsEndWithoutALengthWritesNothing",
              [](ServedFile& file, Download&, auto&) { SegmentsAnswered(file, WholeFileWithoutALength, 0); },
              State::kPaused, ERROR_HTTP_FAILURE, true, nullptr, true},
        Fault{"AGzipEncodedRangeIsRefusedAndFetchedAgain",
              [](ServedFile& file, Download&, auto&) { SegmentsAnswered(file, GzipRange, 2); }, State::kCompleted,
              ERROR_NONE, false},
        Fault{"AGzipEncodedRangeAlwaysWritesNothing",
              [](ServedFile& file, Download&, auto&) { SegmentsAnswered(file, GzipRange, 0); }, State::kPaused,
              ERROR_HTTP_FAILURE, true, nullptr, true},
        // A connection whose first bytes are late, as on a loaded machine, is not dead.
        Fault{"LateFirstBytesOnEveryConnectionAreNoDeadConnection",
              [](ServedFile& file, Download&, auto&) { SegmentsAnswered(file, Late, 0); }, State::kCompleted,
              ERROR_NONE, false},
        // Idle is counted in whole seconds, and the error is a time, not a number of checks: with the check every
        // 200 ms and an idle under a second, no connection without activity "for the last 0 seconds" is cancelled.
        Fault{"LateFirstBytesUnderASubSecondIdleAreNoDeadConnection",
              [](ServedFile& file, Download&, auto&) { SegmentsAnswered(file, Late, 0); }, State::kCompleted,
              ERROR_NONE, false, [](DleTimings& timings) {
                timings.deadConnectionIdle = 300ms;
                timings.deadConnectionLimit = 2s;
              }},
        // A trickle below the live-connection bytes is a dead connection at the interval.
        Fault{"OneByteAtATimeOnEveryConnectionEndsInTheDeadConnectionPause",
              [](ServedFile& file, Download&, auto&) { SegmentsAnswered(file, Trickle, 0); }, State::kPaused,
              ERROR_SERVER_UNRESPONSIVE, true, [](DleTimings& timings) {
                ShortDeadConnectionIdle(timings);
                timings.deadConnectionLimit = 2s;
              }},
        Fault{"AHeadInThirtyPiecesIsRead",
              [](ServedFile& file, Download&, auto&) {
                file.setFault([&file](const RecordedRequest& request, std::optional<Range>,
                                      int) -> std::optional<HttpReply> {
                  if (request.method != "HEAD") return std::nullopt;
                  HttpReply head;
                  // The filler makes the head long enough for thirty pieces to split inside header
                  // lines. With 5 ms between pieces the head takes about 150 ms, so the client
                  // must put it together from many reads.
                  head.headers = {{"ETag", "\"v1\""}, {"X-Filler", std::string(300, 'f')}};
                  head.body = file.content();
                  head.headPieces = 30;
                  head.headPieceGap = 5ms;
                  return head;
                });
              },
              State::kCompleted, ERROR_NONE, false},
        // Every redirect is held to the rule of the first URL: https, or http to this machine.
        Fault{"HttpsRedirectedToPlainHttpOnThisMachineCompletes",
              [](ServedFile& file, Download&, auto&) { GetsRedirectedTo(file, "http://localhost/file.bin"); },
              State::kCompleted, ERROR_NONE, false, nullptr, false, 0, true},
        Fault{"HttpsRedirectedToPlainHttpOffThisMachineIsRefused",
              [](ServedFile& file, Download&, auto&) { GetsRedirectedTo(file, "http://far.test/file.bin"); },
              State::kFailed, ERROR_HTTP_INVALID_URL, true, nullptr, true, 0, true},
        Fault{"HttpsRedirectedToAnotherSchemeIsRefused",
              [](ServedFile& file, Download&, auto&) { GetsRedirectedTo(file, "ftp://origin.test/file.bin"); },
              State::kFailed, ERROR_HTTP_INVALID_URL, true, nullptr, true, 0, true}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// --- Resume between runs ---------------------------------------------------------------------------------------

constexpr uint64_t kResumeFileSize = 6 * G + 300;
constexpr uint64_t kDoneInFirstRun = 3;  // segments 0 to 2 are on disk when the first run ends
// Two dates a day apart in the form HTTP headers use. Rows without an entity tag rely on this pair
// as the one sign of a changed file.
constexpr char kMonday[] = "Mon, 01 Jan 2024 00:00:00 GMT";
constexpr char kTuesday[] = "Tue, 02 Jan 2024 00:00:00 GMT";

// A first run that ends (closed) with the first three segments on disk: the fourth stalls until the close.
void RunUntilThreeSegments(ServedFile& file, const std::string& url, const std::string& folder) {
  // The request of the stalled segment is in the server's record before the run ends, so that a count taken
  // after this holds every request of the first run.
  auto stalledSeen = std::make_shared<std::atomic<bool>>(false);
  // Stalls the segment at 3 * G and lets the rest through. The flag is set in the handler, so it
  // also shows that the request has reached the server.
  file.setFault([stalledSeen](const RecordedRequest& request, std::optional<Range> range,
                              int) -> std::optional<HttpReply> {
    if (request.method != "GET" || !range || range->start != kDoneInFirstRun * G) return std::nullopt;
    stalledSeen->store(true);
    return Stalled();
  });
  Download first(url, folder);
  // One downloader takes the segments in order, so 0, 1 and 2 are complete before 3 is asked for.
  // With more threads, later segments could be on disk too and the count below would not be exact.
  first.preferences.threadCount = 1;
  ASSERT_EQ(first.start(), 0);
  // Waits for both facts, the bytes on disk and the stalled request, for at most about 5000 * 2
  // ms, ten seconds. The two assertions after the loop tell which of them was missed.
  for (int wait = 0; wait < 5000 && (first.bytesDone() < kDoneInFirstRun * G || !stalledSeen->load()); ++wait) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(first.bytesDone(), kDoneInFirstRun * G);
  ASSERT_TRUE(stalledSeen->load());
  EXPECT_EQ(first.handle.closeDownloader(), 0);
  // Cleared after the close and not before, since a retry of the stalled segment would otherwise
  // be served and the first run would get further than three segments.
  file.setFault(nullptr);
}

struct Between {
  const char* name;
  // Runs while no download is active, between the close of the first run and the start of the
  // second, so it may alter the files on disk as well as the served file.
  std::function<void(ServedFile&, const std::string& partial, const std::string& state)> change;
  // True when the second run must fetch segments 0 to 2 again, false when it must not ask for any
  // of them.
  bool fresh;
  // The served file's validators for both runs (before the first).
  std::function<void(ServedFile&)> before = nullptr;
};

void PrintTo(const Between& row, std::ostream* out) { *out << row.name; }

class ResumeTable : public DownloadTest, public ::testing::WithParamInterface<Between> {};

// Makes an interrupted run, applies the row's change, and downloads again. The finished file must
// be right in both cases; what differs is which segments were requested, and that is read from the
// part of the server's record that belongs to the second run.
TEST_P(ResumeTable, ResumesOnlyWhatStillBelongsToTheFile) {
  const Between& row = GetParam();
  ServedFile file(server, kPath, RandomBytes(kResumeFileSize, 3));
  if (row.before) row.before(file);
  RunUntilThreeSegments(file, url(), sandbox.folder());
  ASSERT_TRUE(Exists(partial()));
  ASSERT_TRUE(Exists(stateFile()));
  row.change(file, partial(), stateFile());
  // Marks where the second run begins in the record. RunUntilThreeSegments returns after the
  // stalled request was recorded, so no request of the first run falls behind this mark.
  const size_t before = server.Requests().size();

  Download second(url(), sandbox.folder());
  ASSERT_EQ(second.start(), 0);
  ASSERT_EQ(second.waitForEnd(), State::kCompleted);
  // Compared with what the server holds now. After a change of content the old bytes would fail
  // here, so a wrong resume shows even if the requests looked plausible.
  EXPECT_TRUE(ReadFile(target()) == file.content());
  EXPECT_FALSE(Exists(stateFile()));
  std::set<uint64_t> fetched;
  const std::vector<RecordedRequest> all = server.Requests();
  for (size_t i = before; i < all.size(); ++i) {
    std::optional<Range> range = RangeOf(all[i]);
    // Ends are inclusive, so the two-byte probe has a difference of 1 and is dropped, while the
    // last segment of 300 bytes has 299 and stays.
    if (all[i].method == "GET" && range && range->end - range->start > 1) fetched.insert(range->start);
  }
  for (uint64_t segment = 0; segment < kDoneInFirstRun; ++segment) {
    SCOPED_TRACE(segment);
    EXPECT_EQ(fetched.count(segment * G) == 1, row.fresh);
  }
  // The fourth segment was not on disk after the first run, so it has to be fetched whether the
  // run resumes or starts afresh.
  EXPECT_EQ(fetched.count(kDoneInFirstRun * G), 1u);
}

// The rows cut the state file to 30 bytes and the partial file to 2 * G, one segment less than the
// 3 * G bytes the first run had on disk. A resume that believed the state file alone would then
// leave a hole.
void Truncate(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0); }

INSTANTIATE_TEST_SUITE_P(
    Table, ResumeTable,
    ::testing::Values(
        Between{"UnchangedFetchesOnlyTheMissingSegments", [](ServedFile&, const std::string&, const std::string&) {},
                false},
        Between{"EntityTagChanged",
                [](ServedFile& file, const std::string&, const std::string&) {
                  file.setContent(RandomBytes(kResumeFileSize, 4), "\"v2\"");
                },
                true},
        Between{"SizeChanged",
                [](ServedFile& file, const std::string&, const std::string&) {
                  // The tag stays "v1" and the file grows by five bytes, so the size is what must
                  // prevent the resume.
                  file.setContent(RandomBytes(kResumeFileSize + 5, 3), "\"v1\"");
                },
                true},
        Between{"StateFileDamaged",
                [](ServedFile&, const std::string&, const std::string& state) {
                  // Opened for reading and writing, which keeps the rest of the file: just its
                  // first four bytes are overwritten. Opening for writing alone would empty it and
                  // test a missing state instead of a damaged one.
                  std::fstream out(state, std::ios::in | std::ios::out | std::ios::binary);
                  out.write("XXXX", 4);
                },
                true},
        Between{"StateFileTruncated",
                [](ServedFile&, const std::string&, const std::string& state) { Truncate(state, 30); }, true},
        Between{"PartialFileGone",
                [](ServedFile&, const std::string& partial, const std::string&) {
                  ASSERT_EQ(unlink(partial.c_str()), 0);
                },
                true},
        Between{"PartialFileShort",
                [](ServedFile&, const std::string& partial, const std::string&) { Truncate(partial, 2 * G); },
                true},
        Between{"NoEntityTagAndLastModifiedUnchanged", [](ServedFile&, const std::string&, const std::string&) {},
                false, [](ServedFile& file) { file.setContent(file.content(), "", kMonday); }},
        Between{"NoEntityTagAndLastModifiedChanged",
                [](ServedFile& file, const std::string&, const std::string&) {
                  file.setContent(RandomBytes(kResumeFileSize, 4), "", kTuesday);
                },
                true, [](ServedFile& file) { file.setContent(file.content(), "", kMonday); }},
        Between{"NeitherValidatorRecordedStartsAfresh", [](ServedFile&, const std::string&, const std::string&) {},
                true, [](ServedFile& file) { file.setContent(file.content(), "", ""); }},
        // The header block cannot hold the tag (the entry would end early): nothing is resumed from it.
        Between{"AnEntityTagEndingInTheBlocksEndMarker", [](ServedFile&, const std::string&, const std::string&) {},
                true, [](ServedFile& file) { file.setContent(file.content(), "x@END"); }}),
    [](const ::testing::TestParamInfo<Between>& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, AResumeWithEverySegmentOnDiskFetchesNothing) {
  ServedFile file(server, kPath, RandomBytes(kResumeFileSize, 3));
  RunUntilThreeSegments(file, url(), sandbox.folder());
  // The rest of the file as a run would have left it: bytes in the partial file, full counts in the state file.
  {
    const std::string bytes = file.content();
    // Opened for reading and writing so that the three segments already there survive. The streams
    // and the state object live in this block and are closed at its end, before the second run
    // opens the same files.
    std::fstream out(partial(), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kDoneInFirstRun * G));
    out.write(bytes.data() + kDoneInFirstRun * G, static_cast<std::streamsize>(kResumeFileSize - kDoneInFirstRun * G));
    MAMDFileManager state;
    ASSERT_TRUE(state.init(stateFile()));
    // Records full counts for segments 3, 4 and 5; the last, segment 6, holds 300 bytes. Together
    // with the first three this makes 6 * G + 300, the whole file.
    for (uint64_t i = kDoneInFirstRun; i < 6; ++i) ASSERT_TRUE(state.updateMAMDSegmentData(i, G));
    ASSERT_TRUE(state.updateMAMDSegmentData(6, 300));
  }
  const size_t before = SegmentRequests(server, kPath, kResumeFileSize).size();
  Download second(url(), sandbox.folder());
  ASSERT_EQ(second.start(), 0);
  ASSERT_EQ(second.waitForEnd(), State::kCompleted);
  // No segment request was added, so the file was completed from the disk alone. bytesDone below
  // must still report the full size, which means resumed bytes are counted in.
  EXPECT_EQ(SegmentRequests(server, kPath, kResumeFileSize).size(), before);
  EXPECT_TRUE(ReadFile(target()) == file.content());
  EXPECT_EQ(second.bytesDone(), kResumeFileSize);
}

// --- Handle codes against a server ------------------------------------------------------------------------------

TEST_F(DownloadTest, PauseResumeAndRestartCodes) {
  ServedFile file(server, kPath, RandomBytes(kResumeFileSize, 3));
  file.setFault([](const RecordedRequest& request, std::optional<Range> range, int) -> std::optional<HttpReply> {
    // Holding back the third segment keeps the download running for as long as the calls below
    // need; a small file would otherwise be complete before the first of them.
    if (request.method != "GET" || !range || range->start != 2 * G) return std::nullopt;
    return Stalled();
  });
  Download download(url(), sandbox.folder());
  download.preferences.threadCount = 1;
  ASSERT_EQ(download.start(), 0);
  EXPECT_EQ(download.handle.resumeDownload(), 0);  // not paused: nothing changes
  EXPECT_EQ(download.handle.startDownload(), DLEReturnCodes::kAlreadyInitialised);
  // Preferences are fixed while a run is active, so the call is refused by its code and the run
  // goes on with the ones it has.
  EXPECT_EQ(download.handle.setPreference(DLEPrefStruct{}), DLEReturnCodes::kRunning);
  EXPECT_EQ(download.handle.pauseDownload(), 0);
  // The second pause finds nothing running and says so; it must not disturb the paused run, which
  // is resumed to completion right after.
  EXPECT_EQ(download.handle.pauseDownload(), DLEReturnCodes::kNotRunning);
  file.setFault(nullptr);
  EXPECT_EQ(download.handle.resumeDownload(), 0);
  ASSERT_EQ(download.waitForEnd(), State::kCompleted);
  EXPECT_TRUE(ReadFile(target()) == file.content());
  // Completion closed the run's data: another start needs a new init.
  EXPECT_EQ(download.handle.startDownload(), DLEReturnCodes::kGeneralFailure);
}

// A file that changes on the server in the middle of a run, by the validators it has: never a mix of the two
// versions; the run pauses and a resume reports the change.
struct Validators {
  // The validators of a file before and after its change. A row sets the ones the server would
  // send, and an empty string is passed where a row does not use a validator.
  const char* name;
  const char* etag;
  const char* lastModified;
  const char* changedEtag;
  const char* changedLastModified;
};

void PrintTo(const Validators& row, std::ostream* out) { *out << row.name; }

class ChangedFileTable : public DownloadTest, public ::testing::WithParamInterface<Validators> {};

// Exchanges the file when the third segment is requested and checks that the run stops with the
// two old segments untouched. Resuming must then name the change and stay paused, instead of going
// on with the new file behind the old bytes.
TEST_P(ChangedFileTable, AFileChangedInTheMiddleOfARunIsNeverMixedAndResumeReportsTheChange) {
  const Validators& row = GetParam();
  ServedFile file(server, kPath, RandomBytes(kResumeFileSize, 3), row.etag);
  file.setContent(file.content(), row.etag, row.lastModified);
  file.setFault([&file, &row](const RecordedRequest& request, std::optional<Range> range,
                              int) -> std::optional<HttpReply> {
    if (request.method == "GET" && range && range->start == 2 * G) {
      // The exchange happens before the normal service answers, so this same request already meets
      // the new file. A retry repeats the exchange with the same seed and validators and therefore
      // changes nothing further.
      file.setContent(RandomBytes(kResumeFileSize, 9), row.changedEtag, row.changedLastModified);
    }
    return std::nullopt;
  });
  Download download(url(), sandbox.folder());
  download.preferences.threadCount = 1;
  ASSERT_EQ(download.start(), 0);
  ASSERT_EQ(download.waitForEnd(), State::kPaused);
  EXPECT_EQ(download.lastError().errorType, ERROR_HTTP_FAILURE);
  EXPECT_EQ(download.bytesDone(), 2 * G);  // nothing of the new file was written
  const std::string kept = ReadFile(partial());
  const std::string first = RandomBytes(kResumeFileSize, 3);
  EXPECT_TRUE(kept.substr(0, 2 * G) == first.substr(0, 2 * G));
  // After the first 2 * G bytes the partial file may hold nothing but zero bytes; a stray byte of
  // the second version would be found here.
  EXPECT_EQ(kept.find_first_not_of('\0', 2 * G), std::string::npos);
  EXPECT_EQ(download.handle.resumeDownload(), DLEReturnCodes::kFileChangedOnServer);
  const ErrorStruct error = download.lastError();
  EXPECT_EQ(error.errorType, ERROR_BITS_SWAPPED_ON_SERVER);
  EXPECT_EQ(error.recoveryAction, DLERecoveryAction::kFileChangedOnServer);
  DLEProgressStruct progress;
  download.handle.getDownloadProgress(progress);
  EXPECT_EQ(progress.downloadState, State::kPaused);
  EXPECT_FALSE(Exists(target()));
}

// The weak tags have rows of their own because HTTP does not let a weak tag guard a ranged request
// through If-Range; the change has to be noticed for them as reliably as for a strong tag or a
// date.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangedFileTable,
    ::testing::Values(Validators{"AStrongEntityTag", "\"v1\"", "", "\"v2\"", ""},
                      Validators{"AWeakEntityTag", "W/\"v1\"", "", "W/\"v2\"", ""},
                      Validators{"AWeakEntityTagAndLastModified", "W/\"v1\"", kMonday, "W/\"v2\"", kTuesday},
                      Validators{"OnlyLastModified", "", kMonday, "", kTuesday}),
    [](const ::testing::TestParamInfo<Validators>& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, ARedirectLoopFailsTheStart) {
  // The HEAD is redirected to its own path, so the loop is met while the size is being looked up.
  // start() has to return the failure itself, and no partial file may exist afterwards.
  server.Route("HEAD", kPath, [&](const RecordedRequest&) {
    HttpReply loop;
    loop.status = 302;
    loop.headers = {{"Location", std::string(kPath)}};
    return loop;
  });
  Download download(url(), sandbox.folder());
  EXPECT_EQ(download.start(), DLEReturnCodes::kGeneralFailure);
  const ErrorStruct error = download.lastError();
  EXPECT_EQ(error.errorType, ERROR_HTTP_FAILURE);
  EXPECT_EQ(error.extendedErrorCode, platform::StreamErrorCode::kHttpRedirectionLoop);  // the loop, not a time-out
  EXPECT_FALSE(Exists(partial()));
}

TEST_F(DownloadTest, AContentLengthWithABlankAfterItIsTheFilesSize) {
  const std::string bytes = "hello";
  ServedFile file(server, kPath, bytes);
  file.setFault([](const RecordedRequest& request, std::optional<Range>, int) -> std::optional<HttpReply> {
    if (request.method != "HEAD") return std::nullopt;
    HttpReply head;
    // The length is given by hand with a trailing blank, which HTTP allows around a header value.
    // Parsing has to yield 5; if the header were rejected, the size would be unknown.
    head.headers = {{"ETag", "\"v1\""}, {"Content-Length", "5 "}};
    return head;
  });
  Download download(url(), sandbox.folder());
  // Initialised and started in separate steps, unlike start() elsewhere, because the size and the
  // range support are to be read between the two.
  ASSERT_EQ(download.handle.initFileDownloader(download.request), 0);
  uint64_t size = 0;
  bool ranges = false;
  ASSERT_EQ(download.handle.getFileSize(size, ranges), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_TRUE(ranges);
  ASSERT_EQ(download.handle.startDownload(), 0);
  ASSERT_EQ(download.waitForEnd(), State::kCompleted);
  EXPECT_EQ(ReadFile(target()), bytes);
}

// A completed download leaves no state file beside the target, also none that an earlier run left there.
TEST_F(DownloadTest, ACompletedDownloadLeavesNoStateFileOfAnEarlierRun) {
  struct Row {
    const char* name;
    bool singleStream;
    bool resumable;
  };
  const Row rows[] = {
      {"a single stream", true, true},
      {"a run that keeps no state", false, false},
      {"a segmented run", false, true},
  };
  const std::string bytes = RandomBytes(3 * G + 7, 12);
  ServedFile file(server, kPath, bytes);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the target of the previous row, so that the comparison below can be met just by this
    // row's download.
    unlink(target().c_str());
    {
      // The block closes the stream, so the stale state file is completely on disk before the
      // download looks at the folder.
      std::ofstream stale(stateFile(), std::ios::binary);
      stale << "Morva_Download_001\n" << std::string(100, '\0') << "<headers></headers>";
    }
    Download download(url(), sandbox.folder());
    download.preferences.singleStream = row.singleStream;
    download.request.resumable = row.resumable;
    ASSERT_EQ(download.start(), 0);
    ASSERT_EQ(download.waitForEnd(), State::kCompleted);
    EXPECT_TRUE(ReadFile(target()) == bytes);
    EXPECT_FALSE(Exists(stateFile()));
  }
}

// --- Single stream with gzip ------------------------------------------------------------------------------------

TEST_F(DownloadTest, AGzipStreamIsDecodedIntoTheFinalFile) {
  // Random bytes hardly shrink and the run of one letter shrinks almost to nothing, so the coded
  // length differs clearly from the decoded one; a mix-up of the two would leave a file of the
  // wrong size.
  const std::string bytes = RandomBytes(300000, 2) + std::string(200000, 'a');
  server.Route("GET", kPath, [&](const RecordedRequest&) {
    HttpReply reply;
    reply.body = bytes;
    reply.gzip = true;
    return reply;
  });
  Download download(url(), sandbox.folder());
  download.preferences.singleStream = true;
  ASSERT_EQ(download.start(), 0);
  ASSERT_EQ(download.waitForEnd(), State::kCompleted);
  EXPECT_TRUE(ReadFile(target()) == bytes);
  EXPECT_FALSE(Exists(partial()));
  // Here the engine itself offered gzip. The last recorded request is the stream's GET, and the
  // offer has to be in it, since a server may otherwise send the file uncoded and the decoding
  // would go untested.
  EXPECT_EQ(server.Requests().back().Header("Accept-Encoding").value_or(""), "gzip");
}

// The transfer itself succeeds and the damage shows when the body is decoded, hence the end state
// for a failed placing. The unpacked working file has to be removed, while the downloaded bytes
// stay in the partial file.
TEST_F(DownloadTest, ADamagedGzipStreamKeepsThePartialFileAndPlacesNothing) {
  server.Route("GET", kPath, [&](const RecordedRequest&) {
    HttpReply reply;
    reply.body = RandomBytes(300000, 2);
    reply.gzip = true;
    reply.corruptGzip = true;
    return reply;
  });
  Download download(url(), sandbox.folder());
  download.preferences.singleStream = true;
  ASSERT_EQ(download.start(), 0);
  ASSERT_EQ(download.waitForEnd(), State::kPlacingFailed);
  EXPECT_FALSE(Exists(target()));
  EXPECT_FALSE(Exists(target() + ".mamdunzip"));
  EXPECT_TRUE(Exists(partial()));
}

// --- A single stream the server codes of its own accord -------------------------------------------------------

// The server refuses ranges, so the engine asks for no coding, yet the server codes the stream anyway: each coding
// libcurl decodes is undone, whatever its case and however many are stacked; one it cannot undo fails the download
// and never leaves a file.
TEST_F(DownloadTest, AStreamCodedWithoutBeingAskedIsDecodedOrFails) {
  using namespace codedbodies;
  struct Row {
    const char* name;
    std::vector<std::string> encodings;  // one Content-Encoding header each
    // Codes the body to match the row's headers. Codings are listed in the order they were
    // applied, so "gzip" followed by "br" is Brotli(Gzip(d)) and has to be undone from the last to
    // the first.
    std::function<std::string(const std::string&)> code;
    int32_t endState;
  };
  const Row rows[] = {
      {"gzip", {"gzip"}, Gzip, State::kCompleted},
      {"GZIP", {"GZIP"}, Gzip, State::kCompleted},
      {"x-gzip", {"x-gzip"}, Gzip, State::kCompleted},
      {"gzip, gzip", {"gzip, gzip"}, [](const std::string& d) { return Gzip(Gzip(d)); }, State::kCompleted},
      {"deflate", {"deflate"}, [](const std::string& d) { return Deflate(d); }, State::kCompleted},
      {"Deflate as raw data", {"Deflate"}, RawDeflate, State::kCompleted},
      {"br", {"br"}, Brotli, State::kCompleted},
      {"zstd", {"zstd"}, Zstd, State::kCompleted},
      {"gzip then br in two headers", {"gzip", "br"}, [](const std::string& d) { return Brotli(Gzip(d)); },
       State::kCompleted},
      {"identity", {"identity"}, [](const std::string& d) { return d; }, State::kCompleted},
      {"compress", {"compress"}, Gzip, State::kFailed},
      {"gzip, then a coding nobody decodes", {"gzip, x-unknown"}, Gzip, State::kFailed},
      {"gzip cut short", {"gzip"}, [](const std::string& d) { std::string c = Gzip(d); return c.substr(0, c.size() / 2); },
       State::kPlacingFailed},
  };
  const std::string bytes = RandomBytes(300000, 21) + std::string(300000, 'q');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(target().c_str());
    // The row cut short ends with a partial file, and rows share one folder; both names are
    // cleared so that no row starts from the leftovers of another.
    unlink(partial().c_str());
    // A server for each row keeps the request records apart; the check of Accept-Encoding below
    // then looks at the requests of this row alone.
    testsupport::HttpTestServer coded;
    ASSERT_TRUE(coded.Start());
    ServedFile file(coded, kPath, bytes);
    // Coded once: the server answers at once, as a server with the coded file at hand does.
    HttpReply reply;
    reply.body = row.code(bytes);
    for (const std::string& encoding : row.encodings) reply.headers.emplace_back("Content-Encoding", encoding);
    NoRangesAndStreamAnswered(file, [reply](const std::string&) { return reply; });
    Download download(coded.BaseUrl() + kPath, sandbox.folder());
    ASSERT_EQ(download.start(), 0);
    const int32_t state = download.waitForEnd();
    EXPECT_EQ(state, row.endState);
    if (state != row.endState) {
      const std::string log = ReadFile(dleLogger::logFilePath());
      std::cerr << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << std::endl;
    }
    // The stream's request asked for no coding.
    bool streamAsked = false;
    for (const RecordedRequest& request : coded.Requests()) {
      // Skips the HEAD and the ranged probe, leaving the GET of the stream.
      if (request.method != "GET" || RangeOf(request)) continue;
      streamAsked = true;
      EXPECT_FALSE(request.Header("Accept-Encoding").has_value());
    }
    // Without this the check inside the loop would pass just as well if no stream had been
    // requested.
    EXPECT_TRUE(streamAsked);
    if (row.endState == State::kCompleted) {
      EXPECT_TRUE(ReadFile(target()) == bytes);
      EXPECT_FALSE(Exists(partial()));
    } else {
      EXPECT_FALSE(Exists(target()));
      EXPECT_FALSE(Exists(target() + ".mamdunzip"));
      // A coding that cannot be undone ends as an HTTP failure, and its error type is checked. The
      // gzip body cut short arrives in full by its own length and fails later, in the placing, so
      // it is left out here.
      if (row.endState == State::kFailed) {
        EXPECT_EQ(download.lastError().errorType, ERROR_HTTP_FAILURE) << download.lastError().errorMessage;
      }
    }
    coded.Stop();
  }
}

// --- Disk full -------------------------------------------------------------------------------------------------

// A small file system of its own for the target folder; unmounted at the end.
class SmallFileSystem {
 public:
  // The parameter hides the member of the same name and has been moved from when the body runs, so
  // the body has to say this->folder; the bare name would be the emptied parameter.
  SmallFileSystem(std::string folder, const char* size) : folder(std::move(folder)) {
    mkdir(this->folder.c_str(), 0755);
    // Without the right to mount, or without tmpfs, mounted stays false and the tests skip
    // themselves, rather than filling the disk of the machine.
    mounted = mount("tmpfs", this->folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    // A lazy unmount detaches the folder at once even if something still has a file open there, so
    // the sandbox can remove its folder afterwards.
    if (mounted) umount2(folder.c_str(), MNT_DETACH);
  }
  // Writes a file of its own until the file system is full.
  void fillUp(const std::string& name) const {
    const int fd = open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(65536, 'f');
    // A short write still returns a positive count, so the loop goes on and takes the last bytes
    // too; it ends when a write fails for lack of room. A failed open gives a negative descriptor
    // and skips both the loop and the close.
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) close(fd);
  }

  std::string folder;
  bool mounted = false;
};

// Fills the disk behind the download's back when the segment at 4 * G is requested. The run has to
// pause with a resumable disk-full error, and after the filler is deleted the same handle must
// finish the file.
TEST_F(DownloadTest, ADiskThatFillsDuringTheRunPausesAndAResumeWithRoomCompletes) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  SmallFileSystem disk(sandbox.folder() + "/small", "2m");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here";
  ServedFile file(server, kPath, RandomBytes(16 * G, 8));
  // Room for the file at the start; something else takes it while the download runs.
  std::atomic<bool> filled{false};
  file.setFault([&](const RecordedRequest& request, std::optional<Range> range, int) -> std::optional<HttpReply> {
    // exchange returns the earlier value, so the disk is filled the first time alone. After the
    // resume the same segment may be requested again, and filling up once more would pause the run
    // a second time.
    if (request.method == "GET" && range && range->start == 4 * G && !filled.exchange(true)) disk.fillUp("filler");
    return std::nullopt;
  });
  Download download(url(), disk.folder);
  download.preferences.threadCount = 1;
  ASSERT_EQ(download.start(), 0);
  ASSERT_EQ(download.waitForEnd(), State::kPaused);
  const ErrorStruct error = download.lastError();
  EXPECT_EQ(error.errorType, ERROR_OUTPUT_DISK_FULL) << error.errorMessage;
  EXPECT_TRUE(error.isResumable);
  ASSERT_EQ(unlink((disk.folder + "/filler").c_str()), 0);
  ASSERT_EQ(download.handle.resumeDownload(), 0);
  ASSERT_EQ(download.waitForEnd(), State::kCompleted);
  EXPECT_TRUE(ReadFile(disk.folder + "/file.bin") == file.content());
}

constexpr uint64_t kTebibyte = 1ull << 40;

// The server claims a file of `size` bytes: HEAD and the range probe say so; segment GETs get no answer.
void AnnounceSize(ServedFile& file, uint64_t size) {
  // For a tebibyte the probe is answered with "bytes 1099511627774-1099511627775/1099511627776"
  // and a body of two bytes, the length of that range. HEAD, probe and later answers carry the
  // same tag, so they describe one file.
  file.setFault([size](const RecordedRequest& request, std::optional<Range> range, int) -> std::optional<HttpReply> {
    HttpReply reply;
    reply.headers = {{"ETag", "\"huge\""}};
    if (request.method == "HEAD") {
      // Announces the size without a body of that size existing, which is what makes a tebibyte
      // testable.
      reply.announcedLength = size;
      return reply;
    }
    if (range && range->start == size - 2) {
      reply.status = 206;
      reply.headers.emplace_back("Content-Range",
                                 "bytes " + std::to_string(size - 2) + "-" + std::to_string(size - 1) + "/" +
                                     std::to_string(size));
      reply.body = "ab";
      return reply;
    }
    return Stalled();
  });
}

TEST_F(DownloadTest, AnAnnouncedTebibyteOnASmallDiskFailsWithDiskFullBeforeAnythingIsMade) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  SmallFileSystem disk(sandbox.folder() + "/small", "256k");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here";
  ServedFile file(server, kPath, "irrelevant");
  AnnounceSize(file, kTebibyte);
  Download download(url(), disk.folder);
  // The announced size is held against the free space during the start, so the failure comes from
  // start() itself. That neither file exists and no segment was requested shows the check precedes
  // both the creation and the transfer.
  EXPECT_EQ(download.start(), DLEReturnCodes::kGeneralFailure);
  const ErrorStruct error = download.lastError();
  EXPECT_EQ(error.errorType, ERROR_OUTPUT_DISK_FULL) << error.errorMessage;
  EXPECT_FALSE(Exists(disk.folder + "/file.bin.mamdownload"));
  EXPECT_FALSE(Exists(disk.folder + "/file.bin.mamdownload.mamd"));
  EXPECT_EQ(SegmentRequests(server, kPath, kTebibyte).size(), 0u);
}

// With room for it, a download of an announced tebibyte holds jobs and segments for a few segments at a time only.
TEST_F(DownloadTest, AnAnnouncedTebibyteMakesOnlyAWindowOfJobs) {
  platform::FakeDiskSpace disk;
  // Reports room for twice the announced size, so the space check passes whatever the machine has;
  // the test is about memory and not about the disk.
  disk.free = 2 * kTebibyte;
  ServedFile file(server, kPath, "irrelevant");
  AnnounceSize(file, kTebibyte);
  FileDownloadManager manager;
  // Serves as the holder of a request and preferences here. The run itself is driven through the
  // manager, because the test needs its globalData().
  Download download(url(), sandbox.folder());
  download.preferences.segmentSize = DLEPreference::kMaxSegmentSize;
  ASSERT_EQ(manager.initFileDownloader(download.request), 0);
  ASSERT_EQ(manager.setPreference(download.preferences), 0);
  ASSERT_EQ(manager.startDownload(), 0);
  const uint64_t threads = download.preferences.threadCount;
  ASSERT_TRUE(server.WaitForRequests(2 + threads, 10s));  // the HEAD, the probe and a request per downloader
  DownloadGlobalData& data = manager.globalData();
  // The bound depends on the thread count and not on the size of the file. If jobs were made for
  // the whole file up front, their number would grow with it and pass this limit at once.
  const uint64_t window = std::max<uint64_t>(SegmentPlan::kMinJobWindow, SegmentPlan::kJobWindowPerThread * threads);
  EXPECT_LE(data.getJobsCount(DOWNLOAD_JOB), window);
  // Beyond the segments of the waiting jobs, each downloader can hold the one it is working on,
  // hence the thread count on top.
  EXPECT_LE(data.getSegmentPool().segmentsHeld(), window + threads);
  // The outstanding work is kept as a number for the whole file although few jobs exist, so the
  // end of the download can still be recognised.
  EXPECT_EQ(data.getWriterBacklog().segmentsToFinish.load(),
            static_cast<int64_t>(kTebibyte / DLEPreference::kMaxSegmentSize));
  EXPECT_EQ(manager.closeDownloader(), 0);
}

// --- Waits on the writer -----------------------------------------------------------------------------------------

// The downloaders' waits on the writer (its backlog, the buffers it holds, a single stream's earlier pieces) and the
// monitor's tick are bounded by pauses set far beyond the run here; a writer slowed by its intercept makes the
// downloaders wait on it. Each wait ends when the writer writes, so a missing signal shows as a wait of the bound;
// and a downloader takes a new buffer only once the writer holds none, so it holds at most one per downloader.
struct WriterWait {
  const char* name;
  bool singleStream;
  uint64_t backlogBytes;  // DleTimings::writerBacklogBytes
  bool longTick;          // the monitor's tick too
};

class WriterWaits : public DownloadTest, public ::testing::WithParamInterface<WriterWait> {};

// Slows the writer by 20 ms a call and sets the fallback pauses to 30 s. 24 * kSegment + 100 bytes
// are 25 segments, about half a second of added delay, so a run that takes 20 s or more must have
// slept through a pause because a signal did not come.
TEST_P(WriterWaits, EndWhenTheWriterHasWrittenNotAtTheirBound) {
  const WriterWait& row = GetParam();
  DleTimings timings = FastTimings();
  timings.readSleep = 30s;
  timings.writerBacklogBytes = row.backlogBytes;
  // With a limit of one held buffer, a downloader that wants a new one has to wait until the
  // writer has given back what it holds.
  timings.writerHeldBuffers = 1;
  if (row.longTick) timings.monitorTick = 30s;
  FastEngine slow(timings);
  const std::string bytes = RandomBytes(24 * kSegment + 100, 5);
  ServedFile file(server, kPath, bytes);
  FileDownloadManager manager;
  std::atomic<int> written{0};
  std::atomic<uint64_t> mostHeld{0};
  Hook writer([&](IDleIntercept::InterceptType, const void*, uint64_t) {
    // Runs in the write path, so it samples the buffers held at the moment a segment has been
    // written and then delays the next write. The highest sample is compared with one segment per
    // downloader after the run.
    ++written;
    const uint64_t held = manager.globalData().getWriterBacklog().buffersWithWriter.load();
    if (held > mostHeld.load()) mostHeld = held;
    std::this_thread::sleep_for(20ms);
    return 0;
  });
  Download download(url(), sandbox.folder());
  download.preferences.singleStream = row.singleStream;
  ASSERT_EQ(manager.registerIntercept(IDleIntercept::SEGMENT_WRITTEN, &writer), 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(manager.initFileDownloader(download.request), 0);
  ASSERT_EQ(manager.setPreference(download.preferences), 0);
  ASSERT_EQ(manager.startDownload(), 0);
  DLEProgressStruct progress;
  // The manager is used directly, so the test polls the progress itself. The 60 s are an outer
  // limit that keeps a hanging run from blocking the suite; the real requirement is the 20 s
  // checked afterwards.
  for (auto until = started + 60s; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
    manager.getDownloadProgress(progress);
    if (progress.downloadState == State::kCompleted || progress.downloadState == State::kFailed) break;
  }
  ASSERT_EQ(progress.downloadState, State::kCompleted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_GT(written.load(), 0);
  if (!row.singleStream) {
    EXPECT_LE(mostHeld.load(), download.preferences.threadCount * kSegment);
  }
  EXPECT_EQ(ReadFile(target()), bytes);
  EXPECT_EQ(manager.closeDownloader(), 0);
}

// The rows choose which wait the downloaders run into. A backlog of 0 makes unwritten bytes hold
// up the next read, while 8 MiB leaves the wait to the held buffers. The long tick adds the
// monitor, which has to be woken by the last segment instead of finishing its 30 s.
INSTANTIATE_TEST_SUITE_P(
    Rows, WriterWaits,
    ::testing::Values(WriterWait{"AnyBacklogHoldsTheNextRead", false, 0, false},
                      WriterWait{"HeldBuffersHoldTheNextSegment", false, 8ull << 20, false},
                      WriterWait{"TheLastSegmentEndsTheMonitorsTick", false, 8ull << 20, true},
                      WriterWait{"AStreamsPiecesWaitForTheWriter", true, 0, true}),
    [](const ::testing::TestParamInfo<WriterWait>& info) { return std::string(info.param.name); });

// --- Closing while the monitor waits ------------------------------------------------------------------------------

TEST_F(DownloadTest, ClosingDuringABackOffWaitReturnsPromptly) {
  ServedFile file(server, kPath, RandomBytes(2 * G, 8));
  std::atomic<bool> refused{false};
  file.setFault([&](const RecordedRequest& request, std::optional<Range>, int) -> std::optional<HttpReply> {
    if (request.method != "GET") return std::nullopt;
    // Tells the test that a refusal is on its way, so it does not close before the download has
    // had a reason to wait.
    refused = true;
    return Busy("50");  // a wait of 50 s, under the maximum
  });
  Download download(url(), sandbox.folder());
  download.preferences.singleStream = true;
  ASSERT_EQ(download.start(), 0);
  for (int wait = 0; wait < 2000 && !refused; ++wait) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // the error step is in its wait by now
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(download.handle.closeDownloader(), 0);
  // Five seconds are far below the 50 s of the back-off, so passing means the wait was broken off
  // and not sat out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  DLEProgressStruct progress;
  // After the close there is no run left to report on, and the handle answers with a code instead
  // of old figures.
  EXPECT_EQ(download.handle.getDownloadProgress(progress), DLEReturnCodes::kNotRunning);
}

// --- A server that caps its connections ------------------------------------------------------------------------

TEST_F(DownloadTest, AServerCappingItsConnectionsIsServedByFewerDownloaders) {
  constexpr int kThreads = 6;
  constexpr size_t kCap = 3;
  // The engine's own error interval: refusals before the first bodies flow are decided together with them.
  DleTimings timings = FastTimings();
  timings.errorInterval = DleTimings{}.errorInterval;
  // Refusals before any accepted connection's head is read count as intermittent errors, retried at once: on a
  // loaded machine a refused downloader ran through the engine's 13 before the accepted ones were scheduled.
  timings.intermittentRetryLimit = 1000;
  FastEngine engineWithErrorInterval(timings);
  // Segments long enough that bodies stay in progress while the refused downloaders ask.
  constexpr uint64_t kLongSegment = 1 << 20;
  // Four segments of 1 MiB for six downloaders, of which the server lets three connect. The
  // refused ones can complete nothing until a connection becomes free, so they have to step back.
  const std::string bytes = RandomBytes(4 * kLongSegment, 13);
  server.SetKeepAlive(true);
  server.SetResource(kPath, bytes, "\"cap\"");
  server.SetRate(4 << 20);
  server.SetConnectionCap(kCap, "1");
  std::atomic<int> fewestActive{kThreads};
  Hook queues([&](IDleIntercept::InterceptType, const void* data, uint64_t) {
    const int active = static_cast<const DLEQueueStatistics*>(data)->activeDownloaderThreads;
    // A count of 0 is ignored: it would say that no downloader is active at that moment, not that
    // their number was reduced, and it would make the final comparison pass without proof.
    if (active > 0 && active < fewestActive) fewestActive = active;
    return 0;
  });
  Download download(url(), sandbox.folder());
  download.preferences.threadCount = kThreads;
  download.preferences.segmentSize = kLongSegment;
  download.handle.registerIntercept(IDleIntercept::QUEUE_STATISTICS, &queues);
  ASSERT_EQ(download.start(), 0);
  const int32_t state = download.waitForEnd();
  if (state != State::kCompleted) {
    const std::string log = ReadFile(dleLogger::logFilePath());
    for (const RecordedRequest& request : server.Requests()) {
      // On an unexpected end, the request record shows which connection asked for which range and
      // how far each body got, which tells refusals from cut transfers.
      std::cerr << request.method << " " << request.Header("Range").value_or("-") << " conn " << request.connectionId
                << " sent " << request.bodyBytesSent << "\n";
    }
  }
  ASSERT_EQ(state, State::kCompleted) << download.lastError().errorType;
  EXPECT_TRUE(ReadFile(target()) == bytes);
  EXPECT_LT(fewestActive.load(), kThreads);  // refused downloaders left the active set instead of hammering
}

TEST_F(DownloadTest, TheSizeProbeLeavesTheServersOnlyConnectionToTheDownloader) {
  // One connection at a time: a probe connection kept open would get every downloader request refused.
  const std::string bytes = RandomBytes(3 * G + 100, 21);
  // Keep-alive is what makes the test meaningful: without it the server would close the probe's
  // connection after the answer, and the one allowed connection would be free in any case.
  server.SetKeepAlive(true);
  server.SetResource(kPath, bytes, "\"one\"");
  server.SetConnectionCap(1, "0");
  Download download(url(), sandbox.folder());
  // A single downloader matches the cap of one connection, so a refusal could come just from a
  // connection left open by the size lookup and not from a second downloader.
  download.preferences.threadCount = 1;
  ASSERT_EQ(download.start(), 0);
  ASSERT_EQ(download.waitForEnd(), State::kCompleted) << download.lastError().errorType;
  EXPECT_TRUE(ReadFile(target()) == bytes);
}

}  // namespace
