// Every TLS connection of the process verifies with a store made once for its source and shared: a CA file that
// changes on disk is read again, a CA file that cannot be read fails the connection as a bad CA file, and many
// connections opening at once all verify with the one store.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_stream.h"
#include "platform/http_transport.h"
#include "platform/local_services_tls.h"
#include "testsupport/http_test_server.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_ca.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpTestServer;
using testsupport::TestCertificateAuthority;

platform::HttpTransferResult Get(const std::string& url) {
  platform::HttpTransferRequest request;
  request.url = url;
  request.method = "GET";
  request.timeout = 20s;
  return platform::GetHttpTransport().Transfer(request);
}

// The status of a GET through the engine's stream (which keeps its thread's connections); 0 when it failed.
long StreamStatus(const std::string& url) {
  platform::HttpStream stream;
  platform::HttpStreamRequest request;
  request.url = url;
  request.connectTimeout = 10s;
  if (!stream.Open(request)) return 0;
  long status = stream.WaitForHead(100ms, 100) ? stream.Status() : 0;
  // Read to the end, so that the connection is kept for the thread's next request.
  unsigned char buffer[256];
  platform::HttpReadStatus read = platform::HttpReadStatus::kMore;
  for (int i = 0; status != 0 && read == platform::HttpReadStatus::kMore && i < 1000; ++i) {
    size_t count = 0;
    read = stream.Read(buffer, sizeof buffer, count, 100ms, 1);
  }
  if (read != platform::HttpReadStatus::kComplete) status = 0;
  stream.Close();
  return status;
}

class TlsTrustStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    first_ = TestCertificateAuthority::Create("First CA");
    second_ = TestCertificateAuthority::Create("A Second Test Certificate Authority");
    ASSERT_TRUE(first_ && second_);
    const testsupport::TestCertificate firstLeaf = first_->Issue({"127.0.0.1"});
    const testsupport::TestCertificate secondLeaf = second_->Issue({"127.0.0.1"});
    ASSERT_TRUE(firstServer_.StartTls(firstLeaf.certificatePem, firstLeaf.keyPem));
    ASSERT_TRUE(secondServer_.StartTls(secondLeaf.certificatePem, secondLeaf.keyPem));
    HttpReply first;
    first.body = "first";
    firstServer_.SetDefaultReply(first);
    HttpReply second;
    second.body = "second";
    secondServer_.SetDefaultReply(second);
    // No LOCAL CA: the test CA file alone decides.
    platform::SetLocalServicesTlsForTesting({"", ""});
    caFile_ = folder_.Join("ca.pem");
  }
  void TearDown() override {
    platform::SetHttpTestCaFileForTesting("");
    platform::ResetLocalServicesTlsForTesting();
  }

  testsupport::ScopedTempFolder folder_;
  std::unique_ptr<TestCertificateAuthority> first_;
  std::unique_ptr<TestCertificateAuthority> second_;
  HttpTestServer firstServer_;
  HttpTestServer secondServer_;
  std::string caFile_;
};

TEST_F(TlsTrustStoreTest, ACaFileRewrittenInPlaceIsTrustedAsItNowReads) {
  ASSERT_TRUE(first_->WriteCertificate(caFile_));
  platform::SetHttpTestCaFileForTesting(caFile_);
  EXPECT_EQ(Get(firstServer_.BaseUrl() + "/").body, "first");
  EXPECT_EQ(Get(secondServer_.BaseUrl() + "/").error, platform::HttpStreamError::kSslNoRootCertificate);

  // The same path, another CA: the store made from the first one is not used again.
  ASSERT_TRUE(second_->WriteCertificate(caFile_));
  EXPECT_EQ(Get(secondServer_.BaseUrl() + "/").body, "second");
  EXPECT_EQ(Get(firstServer_.BaseUrl() + "/").error, platform::HttpStreamError::kSslNoRootCertificate);
}

TEST_F(TlsTrustStoreTest, AConnectionKeptFromBeforeTheTrustChangedCarriesNoLaterRequest) {
  // The server keeps connections and the stream keeps its thread's: neither the kept connection nor a resumed TLS
  // session of the trusted one lets a request through once its CA is no longer trusted.
  firstServer_.SetKeepAlive(true);
  ASSERT_TRUE(first_->WriteCertificate(caFile_));
  platform::SetHttpTestCaFileForTesting(caFile_);
  EXPECT_EQ(StreamStatus(firstServer_.BaseUrl() + "/"), 200);
  EXPECT_EQ(StreamStatus(firstServer_.BaseUrl() + "/"), 200);
  ASSERT_EQ(firstServer_.Requests().size(), 2u);
  EXPECT_EQ(firstServer_.Requests()[1].connectionId, firstServer_.Requests()[0].connectionId);  // kept
  ASSERT_TRUE(second_->WriteCertificate(caFile_));
  platform::SetHttpTestCaFileForTesting(caFile_);
  EXPECT_EQ(StreamStatus(firstServer_.BaseUrl() + "/"), 0);
  EXPECT_EQ(firstServer_.Requests().size(), 2u);
}

TEST_F(TlsTrustStoreTest, ACaFileThatCannotBeReadFailsTheConnection) {
  struct Case {
    const char* name;
    std::string content;  // "" for no file at all
  };
  const Case cases[] = {
      {"no file", ""},
      {"no certificate in it", "not a certificate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_.Join(std::string("bad-") + (c.content.empty() ? "missing" : "text") + ".pem");
    if (!c.content.empty()) {
      FILE* out = std::fopen(path.c_str(), "w");
      ASSERT_NE(out, nullptr);
      std::fputs(c.content.c_str(), out);
      std::fclose(out);
    }
    platform::SetHttpTestCaFileForTesting(path);
    const platform::HttpTransferResult result = Get(firstServer_.BaseUrl() + "/");
    EXPECT_EQ(result.status, platform::HttpTransferStatus::kFailed);
    EXPECT_EQ(result.error, platform::HttpStreamError::kSsl) << result.errorText;
    EXPECT_TRUE(firstServer_.Requests().empty());
  }
}

TEST_F(TlsTrustStoreTest, ConnectionsOpeningAtOnceAllVerify) {
  ASSERT_TRUE(first_->WriteCertificate(caFile_));
  platform::SetHttpTestCaFileForTesting(caFile_);
  constexpr int kConnections = 12;
  std::vector<std::string> bodies(kConnections);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] { bodies[i] = Get(firstServer_.BaseUrl() + "/").body; });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(bodies[i], "first") << "connection " << i;
}

}  // namespace
