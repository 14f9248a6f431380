#include "download_engine/http_communicator.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

// One download's preferences, sessions and communicator for a URL.
struct Download {
  DLEPreference preferences;
  DLEGlobalSessionsContainer sessions;
  std::unique_ptr<HttpCommunicator> communicator;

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
    std::string buffer(room, '\0');
    int32_t result = HTTP_MORE_DATA_AVAILABLE;
    while (result == HTTP_MORE_DATA_AVAILABLE) {
      uint64_t length = 0;
      result = communicator->downloadRemainingData(reinterpret_cast<unsigned char*>(buffer.data()), length, false,
                                                   buffer.size());
      if (length > 0 && reads != nullptr) ++*reads;
      body.append(buffer.data(), length);
      if (result == HTTP_MORE_DATA_AVAILABLE) std::this_thread::sleep_for(10ms);
    }
    return result;
  }
};

class HttpCommunicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DleTimings timings;
    timings.pumpSlice = 50ms;
    timings.droppedConnectionSleep = 1ms;
    timings.probePoll = 1ms;
    timings.probeStall = 300ms;
    timings.probeRetrySleep = 1ms;
    timings.cancelWaitPoll = 1ms;
    timings.connectTimeout = 2000ms;
    SetDleTimingsForTesting(timings);
    platform::ClearStoredCookiesForTesting();
  }
  void TearDown() override {
    server.Stop();
    ResetDleTimingsForTesting();
    platform::ClearStoredCookiesForTesting();
  }

  std::string Url(const std::string& path) const { return server.BaseUrl() + path; }

  enginetest::Sandbox sandbox;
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
  ASSERT_TRUE(download.communicator->initHttpDownload(1000, 50999));
  std::string body;
  EXPECT_EQ(download.ReadAll(body), kReadComplete);
  EXPECT_EQ(body, bytes.substr(1000, 50000));
  EXPECT_EQ(download.communicator->lastStatusCode(), 206);
  EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=1000-50999");
}

}  // namespace
