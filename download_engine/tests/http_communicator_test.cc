/*
 * Drives HttpCommunicator against local test servers and checks the requests it sends, the bytes
 * it hands back and the error it records. A test gives a server a resource and perhaps a fault,
 * starts it, and builds a Download, which wires preferences, sessions and communicator for one
 * URL. The communicator is then either asked for the size or for byte-range support, or opened
 * with an init method and read until the result is no longer HTTP_MORE_DATA_AVAILABLE. Timings,
 * stored cookies and the test CA file live outside the fixture: the fixture resets the first two
 * around a test, while a test that sets the CA file resets it itself.
 */
#include "download_engine/http_communicator.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "download_engine/fakes/short_dle_timings.h"
#include "download_engine/tests/engine_sandbox.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "platform/http_stream.h"
#include "platform/http_transport.h"
#include "testsupport/http_test_server.h"
#include "testsupport/test_ca.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpFault;
using testsupport::HttpReply;

// The bytes depend on their position, so a slice taken at a wrong offset compares unequal. Index 1
// gives 131 and index 2 gives 262 & 0xff = 6. The product alone would repeat after 256 bytes; the
// i / 251 term breaks that, so index 256 gives 1 where index 0 gives 0. A shorter pattern is a
// prefix of a longer one.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

// One download's preferences, sessions and communicator for a URL.
struct Download {
  DLEPreference preferences;
  DLEGlobalSessionsContainer sessions;
  // Declared last so that it is destroyed first: it is built from the addresses of the two members
  // above, which have to outlive it.
  std::unique_ptr<HttpCommunicator> communicator;

  // Builds the three members in the order they depend on each other: the sessions are initialised
  // from the preferences, and the communicator gets both. The checks are EXPECT because
  // GoogleTest's ASSERT macros return from the function, which a constructor does not allow; a
  // failed init is therefore reported and construction goes on.
  explicit Download(const std::string& url, const DLEPrefStruct& given = DLEPrefStruct(),
                    const std::string& headUrl = std::string()) {
    DLEInputStruct request;
    request.serverFullPath = url;
    request.serverPathForHeadCall = headUrl;
    request.preferences = given;
    preferences.setPreference(given);
    EXPECT_TRUE(preferences.init(&request));
    ErrorStruct error;
    EXPECT_TRUE(sessions.init(&preferences, error));
    communicator = std::make_unique<HttpCommunicator>(&sessions, &preferences);
  }

  // Reads a whole ranged or open-ended response; the number of reads that delivered bytes in `reads`.
  int32_t ReadAll(std::string& body, int* reads = nullptr, size_t room = 4 * 1024 * 1024) {
    // The buffer's size is the most that one read may deliver, so a small room forces many reads.
    // Bytes are appended to `body`, and `reads` is counted up from the value the caller gave it.
    std::string buffer(room, '\0');
    int32_t result = HTTP_MORE_DATA_AVAILABLE;
    while (result == HTTP_MORE_DATA_AVAILABLE) {
      // Reset for each round, so a read that leaves the length untouched adds nothing to the body.
      uint64_t length = 0;
      result = communicator->downloadRemainingData(reinterpret_cast<unsigned char*>(buffer.data()), length, false,
                                                   buffer.size());
      // A read may return HTTP_MORE_DATA_AVAILABLE with no bytes when nothing came in time; such
      // rounds are not counted.
      if (length > 0 && reads != nullptr) ++*reads;
      // Appended before the result is examined, since the read that reports the end can carry the
      // last bytes.
      body.append(buffer.data(), length);
      if (result == HTTP_MORE_DATA_AVAILABLE) std::this_thread::sleep_for(10ms);
    }
    // Whatever ended the loop: kReadComplete, or kReadFailed with the reason in getCurrentError().
    return result;
  }
};

class HttpCommunicatorTest : public ::testing::Test {
 protected:
  // Starts a test from short waits and an empty cookie store, so a cookie set by an earlier test
  // cannot turn up in this one's requests. Tests that need other waits copy CurrentDleTimings()
  // and change single fields, which keeps the values set here.
  void SetUp() override {
    DleTimings timings = dle_fakes::ShortDleTimings();
    timings.probePoll = 1ms;
    timings.probeStall = 300ms;
    timings.connectTimeout = 2000ms;
    SetDleTimingsForTesting(timings);
    platform::ClearStoredCookiesForTesting();
  }
  // Also runs for tests that did not start `server`, such as those with a server per row. Timings
  // that a test replaced are put back here, so the tests need no cleanup for them.
  void TearDown() override {
    server.Stop();
    ResetDleTimingsForTesting();
    platform::ClearStoredCookiesForTesting();
  }

  std::string Url(const std::string& path) const { return server.BaseUrl() + path; }

  enginetest::Sandbox sandbox;
  // Begins with an empty dictionary, so requests go straight to the test server until a test sets
  // a proxy.
  platform::FakeProxySettings proxies{platform::ProxyDictionary{}};
  testsupport::HttpTestServer server;
};

TEST_F(HttpCommunicatorTest, SizeAndETagComeFromTheHeadRequest) {
  server.SetResource("/file.bin", Pattern(5000), "\"v1\"");
  ASSERT_TRUE(server.Start());
  Download download(Url("/file.bin"));
  uint64_t size = 0;
  ASSERT_TRUE(download.communicator->getRemoteFileSize(size));
  EXPECT_EQ(size, 5000u);
  std::string etag;
  // Read from the answer the size request already got: one HEAD serves both questions, hence the
  // single recorded request. The quotes belong to the ETag's value and are kept.
  download.communicator->getResponseHeader("etag", etag);
  EXPECT_EQ(etag, "\"v1\"");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "HEAD");
  EXPECT_EQ(server.Requests()[0].Header("User-Agent"), "Lumera");
}

TEST_F(HttpCommunicatorTest, ARangedReadDeliversExactlyTheRange) {
  const std::string bytes = Pattern(100000);
  server.SetResource("/file.bin", bytes, "\"v1\"");
  ASSERT_TRUE(server.Start());
  Download download(Url("/file.bin"));
  // Both ends are inclusive, as in the Range header: 1000 to 50999 is 50999 - 1000 + 1 = 50000
  // bytes.
  ASSERT_TRUE(download.communicator->initHttpDownload(1000, 50999));
  std::string body;
  EXPECT_EQ(download.ReadAll(body), kReadComplete);
  EXPECT_EQ(body, bytes.substr(1000, 50000));
  EXPECT_EQ(download.communicator->lastStatusCode(), 206);
  EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=1000-50999");
}


// Compares getUrl() right after construction, so no server is needed. A port is dropped where it
// is the scheme's own default, which is why 80 stays in an https URL.
TEST_F(HttpCommunicatorTest, UrlsOmitDefaultPortsAndKeepEscapes) {
  struct Row {
    const char* name;
    const char* url;
    bool alreadyEncoded;
    const char* expected;
  };
  // A percent sign counts as an escape when two hex digits follow. In "100%zz%4" the first is
  // followed by letters outside that range and the second by a single digit, so both become %25.
  // The two UTF-8 bytes C3 A9 are escaped one by one as %C3%A9. With alreadyEncoded set, even a
  // raw blank is left alone.
  const Row rows[] = {
      {"http on 80 writes no port", "http://h.example:80/a/f.bin", false, "http://h.example/a/f.bin"},
      {"https on 443 writes no port", "https://h.example:443/f.bin", false, "https://h.example/f.bin"},
      {"https on 80 writes the port", "https://h.example:80/f.bin", false, "https://h.example:80/f.bin"},
      {"http on 8080 writes the port", "http://h.example:8080/f.bin", false, "http://h.example:8080/f.bin"},
      {"escapes stay as they are", "http://h.example/a%20b%2Fc?x=%26%3D", false,
       "http://h.example/a%20b%2Fc?x=%26%3D"},
      {"a raw blank and unsafe characters are escaped", "http://h.example/a b\"<>{|}^`\\.bin", false,
       "http://h.example/a%20b%22%3C%3E%7B%7C%7D%5E%60%5C.bin"},
      {"a percent that starts no escape is escaped", "http://h.example/100%zz%4", false,
       "http://h.example/100%25zz%254"},
      {"non-ASCII is escaped as UTF-8", "http://h.example/caf\xc3\xa9.bin", false,
       "http://h.example/caf%C3%A9.bin"},
      {"an already-encoded URL goes as given", "http://h.example/a b.bin", true, "http://h.example/a b.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DLEPrefStruct given;
    given.urlAlreadyEncoded = row.alreadyEncoded;
    Download download(row.url, given);
    EXPECT_EQ(download.communicator->getUrl(), row.expected);
  }
}

TEST_F(HttpCommunicatorTest, AnAlreadyEncodedUrlWithABlankGoesOnTheWireUnchanged) {
  server.SetResource("/a b.bin", "xyz", "\"e\"");
  ASSERT_TRUE(server.Start());
  DLEPrefStruct given;
  given.urlAlreadyEncoded = true;
  Download download(Url("/a b.bin"), given);
  uint64_t size = 0;
  ASSERT_TRUE(download.communicator->getRemoteFileSize(size));
  EXPECT_EQ(size, 3u);
  // A raw blank does not belong in an HTTP request target, so seeing it here shows that no layer
  // between the preference and the socket encoded the URL again.
  EXPECT_EQ(server.Requests()[0].target, "/a b.bin");
}

// Checks both the verdict on byte ranges and its cost in requests. The probe wants two bytes, so a
// file of one byte is accepted with no GET at all. A refusal is not an error for the caller: it
// means the file has to come as a single stream.
TEST_F(HttpCommunicatorTest, TheByteRangeProbeDecides) {
  struct Row {
    const char* name;
    uint64_t size;
    std::optional<HttpFault> fault;
    bool accepted;
    size_t gets;  // probe requests the server saw
  };
  HttpFault ignoreRange;
  ignoreRange.kind = HttpFault::Kind::kIgnoreRange;
  ignoreRange.always = true;
  HttpFault silence;
  silence.kind = HttpFault::Kind::kStall;
  // Tied to GET so that the HEAD sent ahead of the probe gets a normal answer and leaves the fault
  // for the probe.
  silence.method = "GET";
  silence.bytes = 0;
  HttpFault busy;
  busy.kind = HttpFault::Kind::kReply;
  busy.method = "GET";
  // Stays in force for repeated requests, so the five GETs expected for 503 come from the probe's
  // own limit and not from the server recovering.
  busy.always = true;
  busy.reply.status = 503;
  // Copies the method and the repetition from `busy`. A 404 that was wrongly retried would thus
  // meet another 404 and show up as more than one GET.
  HttpFault missing = busy;
  missing.reply.status = 404;
  const Row rows[] = {
      {"206 with two bytes accepts", 1000, std::nullopt, true, 1},
      {"200 with the whole file refuses", 1000, ignoreRange, false, 1},
      {"a file below two bytes accepts without asking", 1, std::nullopt, true, 0},
      {"silence falls back to single stream", 1000, silence, false, 1},
      {"a retryable error stops after five tries", 1000, busy, false, 5},
      {"a fatal error stops at once", 1000, missing, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A server per row keeps one row's faults and recorded requests out of the next row's count.
    testsupport::HttpTestServer probed;
    probed.SetResource("/file.bin", Pattern(row.size), "\"v\"");
    if (row.fault) probed.AddFault(*row.fault);
    ASSERT_TRUE(probed.Start());
    Download download(probed.BaseUrl() + "/file.bin");
    EXPECT_EQ(download.communicator->checkByteRangeAcceptanceByServer(row.size, true), row.accepted);
    size_t gets = 0;
    // Adds 1 for a GET and 0 otherwise, which leaves the HEAD out of the count.
    for (const auto& request : probed.Requests()) gets += request.method == "GET";
    EXPECT_EQ(gets, row.gets);
    probed.Stop();
  }
}

// The probe's pause before it reads again only waits for its two bytes: it ends when they come, not at its bound
// (set far beyond the run here, as is the probe's stall). The answer comes after the first read has given up.
TEST_F(HttpCommunicatorTest, TheProbesPauseEndsWhenItsBytesCome) {
  DleTimings timings = CurrentDleTimings();
  timings.probePoll = 30000ms;
  timings.probeStall = 60000ms;
  // One slice of 50 ms per call makes the first read give up at about 50 ms, well before the
  // answer at 400 ms. The probe is therefore in its pause when the bytes arrive, which is the
  // situation under test.
  timings.pumpSlice = 50ms;
  timings.pumpSlicesPerCall = 1;
  SetDleTimingsForTesting(timings);
  server.SetResource("/file.bin", Pattern(1000), "\"v\"");
  HttpFault late;
  late.kind = HttpFault::Kind::kReply;
  late.method = "GET";
  late.reply.status = 206;
  // Bytes 998 and 999 are the last two of the 1000, and the body below is cut from the same offset
  // so that header and content agree.
  late.reply.headers = {{"Content-Range", "bytes 998-999/1000"}};
  late.reply.body = Pattern(1000).substr(998);
  late.reply.delay = 400ms;
  server.AddFault(late);
  ASSERT_TRUE(server.Start());
  Download download(Url("/file.bin"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(download.communicator->checkByteRangeAcceptanceByServer(1000, true));
  // Half of the 30 s pause: a pause that ran to its bound could not pass, while a slow machine
  // still has plenty of room beyond the 400 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15000ms);
}

TEST_F(HttpCommunicatorTest, TheProbeStopsRetryingWhenItsWindowHasPassed) {
  DleTimings timings = CurrentDleTimings();
  // With no window at all, the time for retries is over once the first attempt has failed. The
  // server goes on answering 503, which would otherwise lead to five GETs.
  timings.probeWindow = 0ms;
  SetDleTimingsForTesting(timings);
  server.SetResource("/file.bin", Pattern(100), "\"v\"");
  HttpFault busy;
  busy.kind = HttpFault::Kind::kReply;
  busy.method = "GET";
  busy.always = true;
  busy.reply.status = 503;
  server.AddFault(busy);
  ASSERT_TRUE(server.Start());
  Download download(Url("/file.bin"));
  EXPECT_FALSE(download.communicator->checkByteRangeAcceptanceByServer(100, true));
  EXPECT_EQ(server.Requests().size(), 2u);  // the HEAD and one probe
}

// Two downloads run one after the other on the same thread, and the second has to go out on the
// connection the first one left. This needs keep-alive on the server and a first response read to
// its end, since HTTP/1.1 can take a new request on a connection only after the old body is
// through.
TEST_F(HttpCommunicatorTest, ASegmentComesInAFewReadsAndTheThreadsNextRequestReusesTheConnection) {
  const std::string bytes = Pattern(3 * 1024 * 1024);
  server.SetResource("/file.bin", bytes, "\"v1\"");
  server.SetKeepAlive(true);
  ASSERT_TRUE(server.Start());
  {
    // The block ends this Download before the next one is built, so its connection is free to be
    // used again.
    Download first(Url("/file.bin"));
    ASSERT_TRUE(first.communicator->initHttpDownload(0, 2 * 1024 * 1024 - 1));
    std::string body;
    int reads = 0;
    EXPECT_EQ(first.ReadAll(body, &reads, 2 * 1024 * 1024), kReadComplete);
    EXPECT_EQ(body, bytes.substr(0, 2 * 1024 * 1024));
    // With a room of 2 MiB, 16 reads mean at least 128 KiB per read on average. Many small reads
    // would fail here even though the bytes are right.
    EXPECT_LE(reads, 16);
  }
  Download second(Url("/file.bin"));
  // Takes up where the first range stopped: from 2 MiB to the last byte, which is 1 MiB.
  ASSERT_TRUE(second.communicator->initHttpDownload(2 * 1024 * 1024, bytes.size() - 1));
  std::string rest;
  EXPECT_EQ(second.ReadAll(rest), kReadComplete);
  EXPECT_EQ(rest, bytes.substr(2 * 1024 * 1024));
  std::vector<testsupport::RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connectionId, requests[1].connectionId);
  // The server sent just the 2 MiB asked for, not the whole 3 MiB, so the connection was not
  // dropped with unsent data behind it.
  EXPECT_EQ(requests[0].bodyBytesSent, 2u * 1024 * 1024);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(HttpCommunicatorTest, AfterTheSizeProbeTheThreadKeepsNoConnectionOpen) {
  const std::string bytes = Pattern(64 * 1024);
  server.SetResource("/file.bin", bytes, "\"v1\"");
  server.SetKeepAlive(true);
  ASSERT_TRUE(server.Start());
  Download probe(Url("/file.bin"));
  uint64_t size = 0;
  ASSERT_TRUE(probe.communicator->getRemoteFileSize(size));
  ASSERT_TRUE(probe.communicator->checkByteRangeAcceptanceByServer(size, false));
  {
    // Another transfer of this thread still open: nothing is closed under it.
    Download busy(Url("/file.bin"));
    // Opened but not yet read, so this transfer is in use when the close is tried below.
    ASSERT_TRUE(busy.communicator->initHttpDownload(0, 9));
    // The refusal covers the whole thread, although it is asked through another communicator. The
    // ten bytes read afterwards show that the open transfer was left intact.
    EXPECT_FALSE(probe.communicator->closeThreadConnections());
    std::string body;
    EXPECT_EQ(busy.ReadAll(body), kReadComplete);
    EXPECT_EQ(body, bytes.substr(0, 10));
  }
  EXPECT_TRUE(probe.communicator->closeThreadConnections());
  // Taken after the close, so the next download has to add exactly one connection. Had one been
  // kept, keep-alive would have let it be used again and the count would stay the same.
  const int connectionsBefore = server.ConnectionCount();
  Download next(Url("/file.bin"));
  ASSERT_TRUE(next.communicator->initHttpDownload(10, 19));
  std::string body;
  EXPECT_EQ(next.ReadAll(body), kReadComplete);
  EXPECT_EQ(body, bytes.substr(10, 10));
  EXPECT_EQ(server.ConnectionCount(), connectionsBefore + 1);  // a new connection: none was kept
}

TEST_F(HttpCommunicatorTest, ACancelFromAnotherThreadEndsABlockedReadAtOnce) {
  DleTimings timings = CurrentDleTimings();
  timings.pumpSlice = 2000ms;  // a read left alone would wait 20 s
  SetDleTimingsForTesting(timings);
  server.SetResource("/file.bin", Pattern(100000), "\"v\"");
  HttpFault stall;
  stall.kind = HttpFault::Kind::kStall;
  // The server sends 1000 bytes and then goes silent with the connection open, so a later read has
  // nothing to return and no end to report.
  stall.bytes = 1000;
  server.AddFault(stall);
  ASSERT_TRUE(server.Start());
  Download download(Url("/file.bin"));
  ASSERT_TRUE(download.communicator->initHttpDownload(0, 99999));
  std::string body;
  std::string buffer(200000, '\0');
  uint64_t length = 0;
  int32_t result = HTTP_MORE_DATA_AVAILABLE;
  // Takes the 1000 bytes off the stream first, in as many reads as they need. A byte left over
  // would let the next read return by itself and the wake would prove nothing.
  while (body.size() < 1000 && result == HTTP_MORE_DATA_AVAILABLE) {
    result = download.communicator->downloadRemainingData(reinterpret_cast<unsigned char*>(buffer.data()), length,
                                                          false, buffer.size());
    body.append(buffer.data(), length);
  }
  ASSERT_EQ(body.size(), 1000u);

  // A wake ends the wait with nothing read; a cancel ends it for good.
  std::thread waker([&] {
    // Gives the main thread time to get into the blocking read before the wake comes.
    std::this_thread::sleep_for(100ms);
    download.communicator->wakeBlockedRead();
  });
  auto start = std::chrono::steady_clock::now();
  result = download.communicator->downloadRemainingData(reinterpret_cast<unsigned char*>(buffer.data()), length,
                                                        false, buffer.size());
  // Joined before the results are compared: destroying a thread object that is still joinable ends
  // the process.
  waker.join();
  // To the caller a wake looks like a read that found no data in time, so the download stays open
  // and can be read again, as it is below.
  EXPECT_EQ(result, HTTP_MORE_DATA_AVAILABLE);
  EXPECT_EQ(length, 0u);
  // Less than one pump slice of 2000 ms, so the read cannot have returned because a slice ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(download.communicator->cancelCurrentDownload());
  });
  start = std::chrono::steady_clock::now();
  result = download.communicator->downloadRemainingData(reinterpret_cast<unsigned char*>(buffer.data()), length,
                                                        false, buffer.size());
  canceller.join();
  EXPECT_EQ(result, kReadFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // A cancelled read reports kReadFailed but records no error, which is how a caller tells a
  // cancel from a real failure.
  EXPECT_EQ(download.communicator->getCurrentError().errorType, INTERNAL_ERROR_NONE);
  // A second cancel succeeds as well, so callers need not keep track of whether one has been made.
  EXPECT_TRUE(download.communicator->cancelCurrentDownload());
  EXPECT_FALSE(download.communicator->isInitialised());
}

TEST_F(HttpCommunicatorTest, TlsIsVerifiedAgainstTheTrustedCa) {
  auto ca = testsupport::TestCertificateAuthority::Create("Engine Test Root");
  ASSERT_NE(ca, nullptr);
  const std::string caFile = sandbox.folder() + "/ca.pem";
  ASSERT_TRUE(ca->WriteCertificate(caFile));
  testsupport::TestCertificate leaf = ca->Issue({"127.0.0.1"});
  server.SetResource("/file.bin", Pattern(64), "\"v\"");
  ASSERT_TRUE(server.StartTls(leaf.certificatePem, leaf.keyPem));

  platform::SetHttpTestCaFileForTesting(caFile);
  {
    Download trusted(Url("/file.bin"));
    uint64_t size = 0;
    EXPECT_TRUE(trusted.communicator->getRemoteFileSize(size));
    EXPECT_EQ(size, 64u);
  }
  // From here on the transport no longer knows the test root, so the certificate accepted above
  // has to be refused.
  platform::SetHttpTestCaFileForTesting("");
  Download untrusted(Url("/file.bin"));
  uint64_t size = 0;
  EXPECT_FALSE(untrusted.communicator->getRemoteFileSize(size));
  const ErrorStruct refused = untrusted.communicator->getCurrentError();
  EXPECT_EQ(refused.errorType, INTERNAL_ERROR_HTTP_NOT_RETRIED);
  // The one request is from the first download: the handshake of the second fails before its HEAD
  // is written.
  EXPECT_EQ(server.Requests().size(), 1u);  // nothing was sent over the unverified connection
  // The message is the transport's own, never the text of whatever errno happened to hold.
  EXPECT_FALSE(refused.errorMessage.empty());
  for (int code = 0; code < 134; ++code) EXPECT_NE(refused.errorMessage, std::strerror(code)) << code;
}

TEST_F(HttpCommunicatorTest, AFailureOutsideTheMappedDomainsKeepsItsOwnText) {
  Download download("http://127.0.0.1:1/f.bin");
  // Planted so that a handler which took its text from errno would show "Permission denied"
  // instead of the expected message.
  errno = EACCES;
  // No text is passed, so the general message is used while the code 7 is kept. The later call
  // passes a text, and that text becomes the message.
  download.communicator->handleError(platform::StreamErrorDomain::kMacOSStatus, 7);
  ErrorStruct error = download.communicator->getCurrentError();
  EXPECT_EQ(error.errorType, INTERNAL_ERROR_HTTP_NOT_RETRIED);
  EXPECT_EQ(error.extendedErrorCode, 7);
  EXPECT_EQ(error.errorMessage, "An unknown error has occured.");
  download.communicator->handleError(platform::StreamErrorDomain::kSsl, 60, "SSL certificate problem");
  EXPECT_EQ(download.communicator->getCurrentError().errorMessage, "SSL certificate problem");
}

// A HEAD answer is read as the server sent it: blanks around header values, a head in many pieces, a redirect
// chain that never ends.
TEST_F(HttpCommunicatorTest, TheSizeProbeReadsTheHeadAsTheServerSendsIt) {
  struct Row {
    const char* name;
    HttpFault fault;
    bool ok;
    // Compared in rows that succeed; the type and code below it are compared in rows that fail.
    uint64_t size;
    int32_t type;
    int64_t code;
  };
  HttpFault blank;
  blank.kind = HttpFault::Kind::kReply;
  // The blank after the 5 is part of the test: the value has to be read as 5 and not rejected as
  // malformed.
  blank.reply.headers = {{"ETag", "\"v\""}, {"Content-Length", "5 "}};
  blank.reply.body = "hello";
  HttpFault pieces;
  pieces.kind = HttpFault::Kind::kReply;
  pieces.reply.headers = {{"ETag", "\"v\""}, {"X-Filler", std::string(200, 'f')}};
  pieces.reply.body = Pattern(1234);
  // Thirty pieces 5 ms apart spread the head over roughly 145 ms, so the size request has to go on
  // reading until the head is complete.
  pieces.reply.headPieces = 30;
  pieces.reply.headPieceGap = 5ms;
  HttpFault loop;
  loop.kind = HttpFault::Kind::kRedirect;
  loop.always = true;
  // Points back at the path being asked for, and the fault repeats, so following it cannot end;
  // the redirect limit has to stop it.
  loop.location = "/file.bin";
  const Row rows[] = {
      {"a Content-Length with a blank after it", blank, true, 5, INTERNAL_ERROR_NONE, 0},
      {"a head in 30 pieces 5 ms apart", pieces, true, 1234, INTERNAL_ERROR_NONE, 0},
      {"a redirect loop", loop, false, 0, INTERNAL_ERROR_REDIRECT_LOOP, platform::StreamErrorCode::kHttpRedirectionLoop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::HttpTestServer answering;
    // The fault answers in place of this resource, so a size of 10 would mean that the scripted
    // reply was not used.
    answering.SetResource("/file.bin", "irrelevant", "\"v\"");
    answering.AddFault(row.fault);
    ASSERT_TRUE(answering.Start());
    Download download(answering.BaseUrl() + "/file.bin");
    uint64_t size = 0;
    EXPECT_EQ(download.communicator->getRemoteFileSize(size), row.ok);
    if (row.ok) {
      EXPECT_EQ(size, row.size);
      std::string etag;
      download.communicator->getResponseHeader("ETag", etag);
      EXPECT_EQ(etag, "\"v\"");
    } else {
      const ErrorStruct error = download.communicator->getCurrentError();
      EXPECT_EQ(error.errorType, row.type);
      EXPECT_EQ(error.extendedErrorCode, row.code);
    }
    answering.Stop();
  }
}

TEST_F(HttpCommunicatorTest, ProxyUserNamesSplitAtTheFirstBackslash) {
  struct Row {
    const char* name;
    const char* given;
    const char* domain;
    const char* user;
  };
  const Row rows[] = {
      {"no backslash", "user", "", "user"},
      {"domain and user", "DOM\\user", "DOM", "user"},
      {"a second backslash stays in the user", "DOM\\user\\x", "DOM", "user\\x"},
      {"a leading backslash gives an empty domain", "\\user", "", "user"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string domain;
    std::string user;
    HttpCommunicator::splitAccountDomain(row.given, domain, user);
    EXPECT_EQ(domain, row.domain);
    EXPECT_EQ(user, row.user);
  }
}

// The proxy test server is the origin too: an http request arrives in absolute form, an https one in a tunnel.
class HttpCommunicatorProxyTest : public HttpCommunicatorTest, public ::testing::WithParamInterface<bool> {};

// Follows a proxy's 407 through the re-sent request, over plain http and through a CONNECT tunnel.
// The caller just reads: the 407 is answered inside the read, and its body must not be mixed into
// the data. With wrong credentials the attempts are limited and the read fails with the 407 as its
// error.
TEST_P(HttpCommunicatorProxyTest, A407IsAnsweredWithTheStoredProxyCredentials) {
  const bool secure = GetParam();
  // The re-sent request makes a new tunnel with a TLS handshake: its head and first bytes get a bound no loaded
  // machine reaches (the waits end as soon as they are there).
  DleTimings timings = CurrentDleTimings();
  timings.pumpSlicesPerCall = 200;
  timings.connectTimeout = 20000ms;
  SetDleTimingsForTesting(timings);
  auto ca = testsupport::TestCertificateAuthority::Create("Proxy Test Root");
  ASSERT_NE(ca, nullptr);
  const std::string caFile = sandbox.folder() + "/ca.pem";
  ASSERT_TRUE(ca->WriteCertificate(caFile));
  testsupport::TestCertificate leaf = ca->Issue({"127.0.0.1", "origin.test"});
  platform::SetHttpTestCaFileForTesting(caFile);

  struct Row {
    const char* name;
    const char* password;
    bool succeeds;
    size_t proxyRequests;  // requests the proxy saw for one read
  };
  const Row rows[] = {
      {"right credentials", "secret", true, 2},
      {"wrong credentials make two attempts", "wrong", false, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::HttpTestServer proxy;
    proxy.RequireProxyAuth("user", "secret");
    proxy.SetResource("/file.bin", Pattern(300000), "\"v\"");
    if (secure) {
      // After a CONNECT the same server also speaks TLS inside the tunnel as the origin, so it
      // needs the certificate issued above.
      ASSERT_TRUE(proxy.SetTunnelTls(leaf.certificatePem, leaf.keyPem));
    }
    ASSERT_TRUE(proxy.Start());
    const std::string port = std::to_string(proxy.port());
    // Has entries for both schemes with the same port, so one dictionary serves both parameter
    // values.
    proxies.Set(platform::ProxyDictionary{{platform::kProxyHTTPEnable, "1"},
                                          {platform::kProxyHTTPProxy, "127.0.0.1"},
                                          {platform::kProxyHTTPPort, port},
                                          {platform::kProxyHTTPSEnable, "1"},
                                          {platform::kProxyHTTPSProxy, "127.0.0.1"},
                                          {platform::kProxyHTTPSPort, port}});
    DLEPrefStruct given;
    given.proxyUserName = "user";
    given.proxyPassword = row.password;
    Download download(std::string(secure ? "https" : "http") + "://127.0.0.1:" + port + "/file.bin", given);
    ASSERT_TRUE(download.communicator->initHttpDownload(0, 199999));
    std::string body;
    // Small reads: the answer after the re-send takes many.
    int32_t result = download.ReadAll(body, nullptr, 16384);
    if (row.succeeds) {
      EXPECT_EQ(result, kReadComplete) << download.communicator->getCurrentError().errorType;
      EXPECT_EQ(body.size(), 200000u);
      // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 bytes; EXPECT_EQ
      // would.
      EXPECT_TRUE(body == Pattern(300000).substr(0, 200000));
    } else {
      EXPECT_EQ(result, kReadFailed);
      // The proxy's error page is not handed over as if it were file content.
      EXPECT_EQ(body, "");
      EXPECT_EQ(download.communicator->getCurrentError().errorType, INTERNAL_ERROR_HTTP_407);
      EXPECT_EQ(download.communicator->getCurrentError().extendedErrorCode, 407);
    }
    size_t proxied = 0;
    // For https the proxy's answer concerns the CONNECT, while the GET travels inside the tunnel;
    // for http the GET itself is challenged.
    for (const auto& request : proxy.Requests()) proxied += request.method == (secure ? "CONNECT" : "GET");
    // Right credentials take two requests: one answered with 407 and one with the file. Wrong ones
    // take three: the first without a usable answer to the challenge, then two attempts with the
    // credentials.
    EXPECT_EQ(proxied, row.succeeds ? 2u : 3u);
    if (row.succeeds) {
      EXPECT_EQ(proxy.Requests().back().Path(), "/file.bin");
    }
    proxy.Stop();
  }
  platform::SetHttpTestCaFileForTesting("");
}

// Runs each proxy test twice, with false named Http and true named Https in the test's full name.
INSTANTIATE_TEST_SUITE_P(Schemes, HttpCommunicatorProxyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

// The error type depends on the status and on how the download runs. Single-stream downloads turn
// 408, 429, 503 and 504 into a backoff. Segmented ones get a timeout for 408, an intermittent
// error for 503 and 504, and no retry for 429. The no-retry setting overrides this in the rows
// that use it.
TEST_F(HttpCommunicatorTest, StatusesBecomeErrorTypes) {
  struct Row {
    const char* name;
    int status;
    bool singleStream;
    bool noRetry;
    std::vector<std::pair<std::string, std::string>> headers;
    int32_t type;
    // Seconds taken from Retry-After. A value of 30 is kept with the backoff; 120 is over the
    // maximum, so the error becomes one that is not retried, yet the 120 is still reported. A date
    // is not converted and gives 0.
    int64_t waitSeconds;
  };
  const Row rows[] = {
      {"206 is fine", 206, false, false, {}, INTERNAL_ERROR_NONE, 0},
      {"304 is fine", 304, false, false, {}, INTERNAL_ERROR_NONE, 0},
      {"401", 401, false, false, {}, INTERNAL_ERROR_HTTP_401, 0},
      {"404", 404, false, false, {}, INTERNAL_ERROR_NOT_FOUND, 0},
      {"408 segmented", 408, false, false, {}, INTERNAL_ERROR_TIMEOUT, 0},
      {"408 single stream", 408, true, false, {}, INTERNAL_ERROR_BACKOFF, 0},
      {"408 no retry", 408, true, true, {}, INTERNAL_ERROR_HTTP_NOT_RETRIED, 0},
      {"429 segmented", 429, false, false, {}, INTERNAL_ERROR_HTTP_NOT_RETRIED, 0},
      {"429 single stream", 429, true, false, {}, INTERNAL_ERROR_BACKOFF, 0},
      {"429 single stream, no retry", 429, true, true, {}, INTERNAL_ERROR_HTTP_NOT_RETRIED, 0},
      {"503 segmented", 503, false, false, {}, INTERNAL_ERROR_HTTP_INTERMITTENT, 0},
      {"503 no retry", 503, false, true, {}, INTERNAL_ERROR_HTTP_NOT_RETRIED, 0},
      {"503 single stream waits the Retry-After", 503, true, false, {{"Retry-After", "30"}}, INTERNAL_ERROR_BACKOFF, 30},
      {"503 single stream, Retry-After over the maximum", 503, true, false, {{"Retry-After", "120"}}, INTERNAL_ERROR_HTTP_NOT_RETRIED, 120},
      {"503 single stream, an HTTP-date reads 0", 503, true, false,
       {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, INTERNAL_ERROR_BACKOFF, 0},
      {"504 segmented", 504, false, false, {}, INTERNAL_ERROR_HTTP_INTERMITTENT, 0},
      {"504 single stream", 504, true, false, {}, INTERNAL_ERROR_BACKOFF, 0},
      {"302 without a Location reaches the check", 302, false, false, {}, INTERNAL_ERROR_HTTP_NOT_RETRIED, 0},
      {"500", 500, false, false, {}, INTERNAL_ERROR_HTTP_NOT_RETRIED, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::HttpTestServer answering;
    HttpFault fault;
    fault.kind = HttpFault::Kind::kReply;
    fault.reply.status = row.status;
    fault.reply.headers = row.headers;
    // For 206 the two bytes match the range 0 to 1 requested below. The other statuses get a text
    // that would be noticed if it reached the caller.
    fault.reply.body = row.status == 206 ? "ab" : "error page";
    answering.SetResource("/file.bin", "ab", "\"v\"");
    answering.AddFault(fault);
    ASSERT_TRUE(answering.Start());
    DLEPrefStruct given;
    given.singleStream = row.singleStream;
    given.noRetryOnSpecificHttpErrors = row.noRetry ? 1 : 0;
    Download download(answering.BaseUrl() + "/file.bin", given);
    // These two fields are set directly, after the constructor has initialised the preferences and
    // before the download is opened, so that the status is judged in the row's mode.
    download.preferences.singleStreamInEffect = row.singleStream;
    download.preferences.runNoRetryOnSpecificHttpErrors = row.noRetry;
    ASSERT_TRUE(download.communicator->initHttpDownload(0, 1));
    std::string body;
    int32_t result = download.ReadAll(body);
    EXPECT_EQ(download.communicator->lastStatusCode(), row.status);
    if (row.type == INTERNAL_ERROR_NONE) {
      EXPECT_EQ(result, kReadComplete);
    } else {
      EXPECT_EQ(result, kReadFailed);
      EXPECT_EQ(body, "");  // no byte of a refused response reaches the caller
      ErrorStruct error = download.communicator->getCurrentError();
      EXPECT_EQ(error.errorType, row.type);
      // The extended code carries the HTTP status itself, so a caller can still tell apart
      // statuses that share one type, such as 429 and 500.
      EXPECT_EQ(error.extendedErrorCode, row.status);
      EXPECT_EQ(error.waitSeconds, row.waitSeconds);
    }
    answering.Stop();
  }
}

TEST_F(HttpCommunicatorTest, TransportFailuresBecomeErrorTypes) {
  DleTimings timings = CurrentDleTimings();
  // Long enough to be measured in the rows where a dropped connection is followed by a pause.
  timings.droppedConnectionSleep = 150ms;
  SetDleTimingsForTesting(timings);
  // A port with nobody listening.
  testsupport::HttpTestServer closed;
  ASSERT_TRUE(closed.Start());
  const std::string closedPort = std::to_string(closed.port());
  // Stopped at once: the port was valid a moment ago, but a connection to it is now refused.
  closed.Stop();

  struct Row {
    const char* name;
    std::optional<HttpFault> fault;
    std::string url;  // empty: the test server's resource
    bool viaClosedProxy;
    int32_t type;
    int64_t code;
    bool sleeps;  // the pause after a dropped connection
  };
  HttpFault shortBody;
  shortBody.kind = HttpFault::Kind::kShortBody;
  shortBody.bytes = 10;
  // Sends the same 10 bytes as the row before, but ends with a TCP reset instead of an orderly
  // close. Both have to give the same error.
  HttpFault reset = shortBody;
  reset.reset = true;
  HttpFault hangUp;
  hangUp.kind = HttpFault::Kind::kReply;
  hangUp.reply.hangUp = true;
  HttpFault loop;
  loop.kind = HttpFault::Kind::kRedirect;
  loop.always = true;
  loop.location = "/file.bin";
  HttpFault hugeHead;
  hugeHead.kind = HttpFault::Kind::kReply;
  // A single header of 70 KiB makes the head too large to be accepted, although it is otherwise
  // well formed.
  hugeHead.reply.headers = {{"X-Filler", std::string(70 * 1024, 'x')}};
  // Connections lost during or before the answer share one type and are followed by the pause; the
  // other failures are not timed. The last row has a working server and no fault, so its failure
  // shows that the request really went to the closed proxy.
  const Row rows[] = {
      {"short body then close", shortBody, "", false, INTERNAL_ERROR_CONNECTION, -4, true},
      {"short body then reset", reset, "", false, INTERNAL_ERROR_CONNECTION, -4, true},
      {"closed without an answer", hangUp, "", false, INTERNAL_ERROR_CONNECTION, -4, true},
      {"a redirection loop", loop, "", false, INTERNAL_ERROR_REDIRECT_LOOP, -2, false},
      {"an oversized head", hugeHead, "", false, INTERNAL_ERROR_HTTP_UNPARSABLE, -1, false},
      {"connection refused", std::nullopt, "http://127.0.0.1:" + closedPort + "/f.bin", false, INTERNAL_ERROR_CONNECTION, 61, false},
      {"a host that does not resolve", std::nullopt, "http://host.invalid/f.bin", false, INTERNAL_ERROR_SERVER_UNREACHABLE, 8, false},
      {"an unreachable proxy", std::nullopt, "", true, INTERNAL_ERROR_SERVER_UNREACHABLE, -2094, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::HttpTestServer failing;
    failing.SetResource("/file.bin", Pattern(1000), "\"v\"");
    if (row.fault) failing.AddFault(*row.fault);
    ASSERT_TRUE(failing.Start());
    if (row.viaClosedProxy) {
      proxies.Set(platform::ProxyDictionary{{platform::kProxyHTTPEnable, "1"},
                                            {platform::kProxyHTTPProxy, "127.0.0.1"},
                                            {platform::kProxyHTTPPort, closedPort}});
    } else {
      // `proxies` belongs to the fixture and outlasts a row, so a row without a proxy clears it
      // explicitly.
      proxies.Set(platform::ProxyDictionary{});
    }
    Download download(row.url.empty() ? failing.BaseUrl() + "/file.bin" : row.url);
    // Opening succeeds even for a host that does not resolve: the failure comes out in the read,
    // where the error is recorded.
    ASSERT_TRUE(download.communicator->initHttpDownload(0, 999));
    std::string body;
    // The clock starts after the init because the pause for a dropped connection is spent inside
    // the read.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(download.ReadAll(body), kReadFailed);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ErrorStruct error = download.communicator->getCurrentError();
    EXPECT_EQ(error.errorType, row.type);
    EXPECT_EQ(error.extendedErrorCode, row.code);
    if (row.sleeps) {
      EXPECT_GE(elapsed, 150ms);
    }
    failing.Stop();
  }
}

TEST_F(HttpCommunicatorTest, CookiesAServerSetsGoBackWithTheNextRequest) {
  server.SetResource("/file.bin", Pattern(100), "\"v\"");
  HttpFault cookie;
  cookie.kind = HttpFault::Kind::kSetCookie;
  // Only the HEAD's answer sets the cookie, so finding it on the later GET shows that it was
  // stored in between.
  cookie.method = "HEAD";
  cookie.cookie = "session=abc123; Path=/";
  server.AddFault(cookie);
  ASSERT_TRUE(server.Start());
  Download download(Url("/file.bin"));
  uint64_t size = 0;
  ASSERT_TRUE(download.communicator->getRemoteFileSize(size));
  // Three forms of one cookie: the session keeps the header as received with its attributes,
  // getCookies() gives the pair with a semicolon after it, and the request carries the bare pair.
  EXPECT_EQ(download.sessions.getCookie(), "session=abc123; Path=/");
  EXPECT_EQ(download.communicator->getCookies(), "session=abc123;");
  ASSERT_TRUE(download.communicator->initHttpDownload(0, 9));
  std::string body;
  EXPECT_EQ(download.ReadAll(body), kReadComplete);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].Header("Cookie"), "session=abc123");
}

// A downloader's thread keeps its last libcurl handle for its next request. Every request through the reused handle
// still sends the cookie the server set, and a handle's reuse frees what its request made: under LeakSanitizer the
// row looks for leaks once the requests are done (the handle's cookie file list was lost at each reuse).
TEST_F(HttpCommunicatorTest, RequestsThroughAThreadsReusedHandleKeepTheCookiesAndLeakNothing) {
  const std::string file = Pattern(100);
  server.SetResource("/file.bin", file, "\"v\"");
  HttpFault cookie;
  cookie.kind = HttpFault::Kind::kSetCookie;
  cookie.method = "HEAD";
  cookie.cookie = "session=abc123; Path=/";
  server.AddFault(cookie);
  ASSERT_TRUE(server.Start());
  {
    // Ends with the block, after its answer has set the cookie, so the segments below start with
    // the cookie stored.
    Download probe(Url("/file.bin"));
    uint64_t size = 0;
    ASSERT_TRUE(probe.communicator->getRemoteFileSize(size));
  }
  constexpr size_t kSegments = 8;
  for (size_t i = 0; i < kSegments; ++i) {
    SCOPED_TRACE(i);
    Download segment(Url("/file.bin"));
    // Segment i covers ten bytes: i = 3 asks for 30 to 39. Eight segments reach byte 79 of the
    // 100, and each is finished and destroyed before the next begins.
    ASSERT_TRUE(segment.communicator->initHttpDownload(i * 10, i * 10 + 9));
    std::string body;
    EXPECT_EQ(segment.ReadAll(body), kReadComplete);
    EXPECT_EQ(body, file.substr(i * 10, 10));
  }
  const auto requests = server.Requests();
  // One HEAD and eight GETs, 9 in total. The loop below starts at 1 because the HEAD went out
  // before there was a cookie.
  ASSERT_EQ(requests.size(), 1 + kSegments);
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].Header("Cookie"), "session=abc123") << i;
#if defined(__SANITIZE_ADDRESS__)
  // Returns nonzero when leaks are found, without ending the process, so a leak is charged to this
  // test. It is built in only when the compiler defines the AddressSanitizer macro.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer's report above names what was lost";
#endif
}

TEST_F(HttpCommunicatorTest, CustomAuthorizationAndCookieHeadersStayWithTheirHost) {
  testsupport::HttpTestServer other;
  other.SetResource("/file.bin", Pattern(10), "\"v\"");
  ASSERT_TRUE(other.Start());
  // 127.0.0.2 also reaches the loopback server, under another host name.
  HttpFault away;
  away.kind = HttpFault::Kind::kRedirect;
  // Names the host "localhost" and another port, so following the redirect leaves the host that
  // the custom headers were given for.
  away.location = "http://localhost:" + std::to_string(other.port()) + "/file.bin";
  server.SetResource("/file.bin", Pattern(10), "\"v\"");
  server.AddFault(away);
  ASSERT_TRUE(server.Start());
  DLEPrefStruct given;
  // Two headers that carry credentials and one that does not. X-Trace has to arrive at the second
  // host, which shows that the other two were held back on purpose rather than the whole list
  // being lost.
  given.customHeaders = {{"Authorization", "Bearer t0ken"}, {"Cookie", "c=1"}, {"X-Trace", "7"}};
  Download download(Url("/file.bin"), given);
  ASSERT_TRUE(download.communicator->initHttpDownload(0, 9));
  std::string body;
  EXPECT_EQ(download.ReadAll(body), kReadComplete);
  EXPECT_EQ(body, Pattern(10));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer t0ken");
  ASSERT_EQ(other.Requests().size(), 1u);
  // An empty optional means that the header was absent, which is stricter than an empty value.
  EXPECT_EQ(other.Requests()[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(other.Requests()[0].Header("Cookie"), std::nullopt);
  EXPECT_EQ(other.Requests()[0].Header("X-Trace"), "7");
}

TEST_F(HttpCommunicatorTest, ANotInitialisedCommunicatorSaysSo) {
  Download download("http://127.0.0.1:1/f.bin");
  // Takes the communicator out of its initialised state. Both calls below then fail with their own
  // error type before a connection is tried, so nothing needs to listen at the URL; a new download
  // needs a new communicator.
  download.communicator->cancelCurrentDownload();
  uint64_t size = 0;
  EXPECT_FALSE(download.communicator->getRemoteFileSize(size));
  EXPECT_EQ(download.communicator->getCurrentError().errorType, INTERNAL_ERROR_NOT_INITIALISED);
  EXPECT_FALSE(download.communicator->initHttpDownload(0, 1));
  EXPECT_EQ(download.communicator->getCurrentError().errorType, INTERNAL_ERROR_NOT_INITIALISED);
}

TEST_F(HttpCommunicatorTest, ACancelAfterAReadHasEndedDoesNotWaitForIt) {
  DleTimings timings = CurrentDleTimings();
  timings.cancelWaitPoll = 100ms;
  timings.cancelWaitPolls = 20;  // a read still marked in progress would hold the cancel 2 s
  SetDleTimingsForTesting(timings);
  server.SetResource("/file.bin", Pattern(200000), "\"v\"");
  ASSERT_TRUE(server.Start());
  struct Row {
    const char* name;
    uint64_t room;
    int32_t lastResult;
  };
  // The file has 200000 bytes. A room of 1000 leaves the first row in the middle of the body,
  // while 400000 lets the second row read to the end.
  const Row rows[] = {
      {"after more data", 1000, HTTP_MORE_DATA_AVAILABLE},
      {"after the end", 400000, kReadComplete},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Download download(Url("/file.bin"));
    // Opens the resource without an end offset, so the response's own end decides when reading is
    // complete.
    ASSERT_TRUE(download.communicator->initIndefiniteHttpDownload());
    std::string buffer(row.room, '\0');
    int32_t result = HTTP_MORE_DATA_AVAILABLE;
    uint64_t length = 0;
    // The first row stops at the first read that brought bytes, going round again after empty
    // ones. The second goes on until the result changes.
    while (result == HTTP_MORE_DATA_AVAILABLE && (row.lastResult != HTTP_MORE_DATA_AVAILABLE || length == 0)) {
      result = download.communicator->downloadRemainingData(reinterpret_cast<unsigned char*>(buffer.data()), length,
                                                            false, buffer.size());
    }
    EXPECT_EQ(result, row.lastResult);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(download.communicator->cancelCurrentDownload());
    // Far below the 2 s that the cancel would spend polling for a read it believed to be running.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
}

}  // namespace

// The wait before a read sleeps on the connection: the bytes it asks for end it when they come, and so do a closed
// connection, a wake and a cancel; fewer bytes than asked for do not (the bound ends it then). The bounds are far
// beyond what loopback needs, so an event that does not end the wait shows as a wait of the whole bound.
TEST_F(HttpCommunicatorTest, AWaitForTheBodyEndsWhenItsBytesHaveCome) {
  constexpr size_t kBody = 64 * 1024;
  enum class Then { kNothing, kWake, kCancel };
  struct Row {
    const char* name;
    std::optional<HttpFault::Kind> fault;  // with 1000 body bytes
    size_t wanted;
    std::chrono::milliseconds bound;
    Then then;
    // False where the wait has to last its whole bound, true where something has to cut it short.
    bool endedByEvent;
  };
  const Row rows[] = {
      {"the whole body has come", std::nullopt, kBody, 30000ms, Then::kNothing, true},
      {"a body cut short by a closed connection", HttpFault::Kind::kShortBody, kBody, 30000ms, Then::kNothing, true},
      {"a stalled body and a wake", HttpFault::Kind::kStall, kBody, 30000ms, Then::kWake, true},
      {"a stalled body and a cancel", HttpFault::Kind::kStall, kBody, 30000ms, Then::kCancel, true},
      {"a stalled body with fewer bytes than asked for", HttpFault::Kind::kStall, kBody, 300ms, Then::kNothing,
       false},
  };
  const std::string bytes = Pattern(kBody);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::HttpTestServer rowServer;
    rowServer.SetResource("/file.bin", bytes, "\"v\"");
    if (row.fault) {
      HttpFault fault;
      fault.kind = *row.fault;
      // The stalled and shortened bodies stop after 1000 of the 65536 bytes wanted, so the byte
      // count alone cannot end the wait.
      fault.bytes = 1000;
      rowServer.AddFault(fault);
    }
    ASSERT_TRUE(rowServer.Start());
    Download download(rowServer.BaseUrl() + "/file.bin");
    ASSERT_TRUE(download.communicator->initHttpDownload(0, kBody - 1));
    // Started in each row, though it acts only for a wake or a cancel. The 100 ms let the main
    // thread get into the wait first.
    std::thread other([&] {
      std::this_thread::sleep_for(100ms);
      if (row.then == Then::kWake) download.communicator->wakeBlockedRead();
      if (row.then == Then::kCancel) download.communicator->cancelCurrentDownload();
    });
    const auto start = std::chrono::steady_clock::now();
    // The wait returns nothing, so the time it took is what tells an event from the bound.
    download.communicator->waitForBody(row.wanted, row.bound);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the row ends, because the lambda uses `download` and `row` by reference.
    other.join();
    if (row.endedByEvent) {
      EXPECT_LT(waited, row.bound / 2);
    } else {
      // Leaves 10 ms for timer rounding: with the bound of 300 ms, at least 290 ms must have
      // passed.
      EXPECT_GE(waited, row.bound - 10ms);
    }
    if (!row.fault) {
      // What the wait saw is there for the read.
      std::string body;
      EXPECT_EQ(download.ReadAll(body), kReadComplete);
      EXPECT_EQ(body, bytes);
    }
  }
}

// Reads of a fixed room, each after a wait for a room's worth, over a body that ends a little after a multiple of
// the room: the read that fills its room may leave the last bytes with the stream and libcurl holding the response's
// end (it has read it, the transfer is not yet ended, the socket has nothing more). The wait before the next read
// then ends at once: it is the response's end that comes, not a room's worth.
TEST_F(HttpCommunicatorTest, AWaitAfterAFullReadEndsAtOnceWhenLibcurlHoldsTheEnd) {
  struct Row {
    const char* name;
    size_t body;
    size_t room;
  };
  // The body 2 * 65536 + 100 = 131172 fills two rooms and leaves 100 bytes, for which the third
  // wait still asks for 65536. The last two rows have the same 1572964 bytes in rooms of different
  // size, so the end falls after 24 full rooms in one and 96 in the other.
  const Row rows[] = {
      {"two rooms of 64 KiB and 100 bytes", 2 * 65536 + 100, 65536},
      {"four rooms of 64 KiB and 100 bytes", 4 * 65536 + 100, 65536},
      {"24 rooms of 64 KiB and 100 bytes", 24 * 65536 + 100, 65536},
      {"96 rooms of 16 KiB and 100 bytes", 96 * 16384 + 100, 16384},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bytes = Pattern(row.body);
    testsupport::HttpTestServer rowServer;
    rowServer.SetResource("/file.bin", bytes, "\"v\"");
    ASSERT_TRUE(rowServer.Start());
    Download download(rowServer.BaseUrl() + "/file.bin");
    ASSERT_TRUE(download.communicator->initIndefiniteHttpDownload());
    std::string body;
    std::string buffer(row.room, '\0');
    int32_t result = HTTP_MORE_DATA_AVAILABLE;
    // Keeps the longest single wait. A sum would also grow with the number of rooms and hide which
    // wait had stuck.
    auto longest = std::chrono::steady_clock::duration::zero();
    while (result == HTTP_MORE_DATA_AVAILABLE) {
      const auto start = std::chrono::steady_clock::now();
      // Asks for a full room even when fewer bytes remain, as a caller that does not know the
      // length would. Near the end, only the end of the response can finish this wait early.
      download.communicator->waitForBody(row.room, 30000ms);
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      uint64_t length = 0;
      result = download.communicator->downloadRemainingData(reinterpret_cast<unsigned char*>(buffer.data()),
                                                            length, false, row.room);
      body.append(buffer.data(), length);
    }
    // A wait that missed the end would last its full 30 s, so half of that separates the two cases
    // clearly.
    EXPECT_LT(longest, 15000ms);
    EXPECT_EQ(result, kReadComplete);
    EXPECT_EQ(body, bytes);
  }
}
