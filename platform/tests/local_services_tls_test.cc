// The LOCAL environment's CA is trusted for the loopback addresses only, beside whatever store is in force, by the
// connector's transport and by the engine's stream, also for a connection a redirect makes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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

HttpReply Answer(int status, const std::string& body) {
  HttpReply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

// The port of a https URL on 127.0.0.1, written for another host name of this machine.
std::string OnHost(const HttpTestServer& server, const std::string& host) {
  return "https://" + host + ":" + std::to_string(server.port());
}

platform::HttpTransferResult Get(const std::string& url) {
  platform::HttpTransferRequest request;
  request.url = url;
  request.method = "GET";
  request.timeout = 10s;
  return platform::GetHttpTransport().Transfer(request);
}

// The final status of a GET through the engine's stream that follows redirects; 0 when it failed.
long StreamStatus(const std::string& url) {
  platform::HttpStream stream;
  platform::HttpStreamRequest request;
  request.url = url;
  request.followRedirects = true;
  request.connectTimeout = 10s;
  // A refused TLS connection may surface here or as a head that does not arrive; both end in 0,
  // the value the redirect rows expect for a failure.
  if (!stream.Open(request)) return 0;
  const bool head = stream.WaitForHead(100ms, 100);
  const long status = head ? stream.Status() : 0;
  stream.Close();
  return status;
}

// Keeps two unrelated CAs: `local_` plays the local services' CA, and `other_` signs for the store
// in force. The trust settings live outside the fixture, so TearDown resets both of them; it runs
// even when a test stops at a failed ASSERT, which keeps one test's trust out of the next.
class LocalServicesTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    local_ = TestCertificateAuthority::Create("Local Services Test CA");
    other_ = TestCertificateAuthority::Create("Other Test CA");
    // Must come before `other_` is used below, since a CA that could not be created is a null
    // pointer.
    ASSERT_TRUE(local_ && other_);
    // The store's CA is handed over as a file path, unlike the local CA, which is passed as PEM
    // text.
    otherCaFile_ = folder_.Join("other-ca.pem");
    ASSERT_TRUE(other_->WriteCertificate(otherCaFile_));
  }
  void TearDown() override {
    platform::ResetLocalServicesTlsForTesting();
    platform::SetHttpTestCaFileForTesting("");
  }

  testsupport::ScopedTempFolder folder_;
  std::unique_ptr<TestCertificateAuthority> local_;
  std::unique_ptr<TestCertificateAuthority> other_;
  std::string otherCaFile_;
};

TEST_F(LocalServicesTlsTest, TheTransportTrustsTheCaForTheLoopbackAddressesOnly) {
  // The leaf names both hosts, so the refusal of "localhost" below cannot be blamed on a name
  // mismatch; only the trust in its issuer is left to decide.
  const testsupport::TestCertificate leaf = local_->Issue({"127.0.0.1", "localhost"});
  HttpTestServer server;
  ASSERT_TRUE(server.StartTls(leaf.certificatePem, leaf.keyPem));
  server.SetDefaultReply(Answer(200, "local"));

  struct Case {
    const char* name;
    bool localCa;
    std::string host;
    bool trusted;
  };
  const Case cases[] = {
      {"a build without the environment", false, "127.0.0.1", false},
      {"the loopback address", true, "127.0.0.1", true},
      {"a host name of this machine is no address the CA may name", true, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SetLocalServicesTlsForTesting({c.localCa ? local_->certificatePem() : "", ""});
    const platform::HttpTransferResult result = Get(OnHost(server, c.host) + "/");
    if (c.trusted) {
      EXPECT_EQ(result.status, platform::HttpTransferStatus::kCompleted) << result.errorText;
      EXPECT_EQ(result.httpStatus, 200);
      EXPECT_EQ(result.body, "local");
    } else {
      EXPECT_EQ(result.status, platform::HttpTransferStatus::kFailed);
      // kFailed alone would also fit a timeout or a closed port; the error value ties the failure
      // to the missing root certificate.
      EXPECT_EQ(result.error, platform::HttpStreamError::kSslNoRootCertificate) << result.errorText;
    }
  }
}

TEST_F(LocalServicesTlsTest, TheCaIsAddedToTheStoreInForceNotInItsPlace) {
  // A server the store in force trusts (here the test CA, standing in for the system's) stays trusted on the
  // loopback address while the local CA is trusted there too.
  const testsupport::TestCertificate storeLeaf = other_->Issue({"127.0.0.1"});
  // Both leaves are for the same address and differ in their issuer, so the two servers, told
  // apart by port, need different CAs to be trusted.
  const testsupport::TestCertificate localLeaf = local_->Issue({"127.0.0.1"});
  HttpTestServer storeServer;
  HttpTestServer localServer;
  ASSERT_TRUE(storeServer.StartTls(storeLeaf.certificatePem, storeLeaf.keyPem));
  ASSERT_TRUE(localServer.StartTls(localLeaf.certificatePem, localLeaf.keyPem));
  storeServer.SetDefaultReply(Answer(200, "store"));
  localServer.SetDefaultReply(Answer(200, "local"));
  // Both trust settings are in place before either request. If the local CA replaced the store,
  // the first GET would fail; if it were ignored, the second would. The distinct bodies show which
  // server answered.
  platform::SetHttpTestCaFileForTesting(otherCaFile_);
  platform::SetLocalServicesTlsForTesting({local_->certificatePem(), ""});

  EXPECT_EQ(Get(storeServer.BaseUrl() + "/").body, "store");
  EXPECT_EQ(Get(localServer.BaseUrl() + "/").body, "local");
}

TEST_F(LocalServicesTlsTest, ARedirectAwayFromTheLoopbackAddressLeavesTheCaBehind) {
  // The origin's leaf needs only the loopback address, while the target's also names "localhost",
  // so the second hop cannot fail over the host name in the certificate.
  const testsupport::TestCertificate loopbackLeaf = local_->Issue({"127.0.0.1"});
  const testsupport::TestCertificate namedLeaf = local_->Issue({"127.0.0.1", "localhost"});
  HttpTestServer target;
  ASSERT_TRUE(target.StartTls(namedLeaf.certificatePem, namedLeaf.keyPem));
  target.SetDefaultReply(Answer(200, "target"));
  platform::SetLocalServicesTlsForTesting({local_->certificatePem(), ""});

  struct Case {
    const char* name;
    std::string location;
    long status;  // 0: the stream failed
  };
  // Both locations lead to the same running server and differ only in the host. Following the
  // first gives the target's 200; the second has to fail on its certificate, because the CA
  // accepted for the first hop no longer applies.
  const Case cases[] = {
      {"to the loopback address", OnHost(target, "127.0.0.1") + "/", 200},
      {"to another host", OnHost(target, "localhost") + "/", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new origin for each row starts with no recorded requests, which the count of 1 below
    // relies on.
    HttpTestServer origin;
    ASSERT_TRUE(origin.StartTls(loopbackLeaf.certificatePem, loopbackLeaf.keyPem));
    HttpReply redirect = Answer(302, "");
    redirect.headers = {{"Location", c.location}};
    origin.SetDefaultReply(redirect);
    EXPECT_EQ(StreamStatus(origin.BaseUrl() + "/start"), c.status);
    // One recorded request proves that the first hop was trusted and the redirect was served, so a
    // status of 0 comes from the second hop and not from the origin.
    EXPECT_EQ(origin.Requests().size(), 1u);
  }
}

}  // namespace
