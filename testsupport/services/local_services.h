// Stand-in for the maker's catalogue, applications, feature and context services on the loopback test server,
// answering from a fixtures folder (catalogue/<sapCode>.xml, catalogue/all.xml, applications.xml, features.xml,
// context.xml), and for the identity service (identity(), see identity_stand_in.h). Routes: the product catalogue
// (API form with the "/morva-glim-external" prefix and CDN form), the static catalogue copies, the applications
// list, the features and the context (GET; a POST replaces it for the run), the identity service's, and the
// audience-matching service ("/ibs:..." with its values in the path; an empty 200, each path recorded). Each
// endpoint has a fault switch; every request is in the server's log.
//
// Start serves plain HTTP; StartTls serves every route over https with a leaf for 127.0.0.1 and localhost issued
// by a CA made at run time (CaCertificatePem; tests trust it with platform::SetHttpTestCaFileForTesting).
//
//   testsupport::LocalServices services(fixturesFolder);
//   ASSERT_TRUE(services.Start());
//   ... aim a LOCAL host table at services.BaseUrl() ...
//
// Thread rules: any member from the test thread while the server answers on its own threads (guarded).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/http_test_server.h"
#include "testsupport/services/identity_stand_in.h"

namespace testsupport {

class LocalServices {
 public:
  enum class Endpoint { kCatalogue, kStaticCatalogue, kApplications, kFeatures, kContext, kAudienceMatch };
  struct Fault {
    std::optional<int> status;  // answer with this status and the usual body
    bool emptyBody = false;
    bool notXml = false;
    std::chrono::milliseconds delay{0};
  };

  explicit LocalServices(std::string fixturesFolder);
  // On 127.0.0.1:port; 0 takes an ephemeral port.
  bool Start(int port = 0);
  // The same over https, with a new run-time CA.
  bool StartTls(int port = 0);
  // The CA of StartTls, PEM ("" before it).
  std::string CaCertificatePem() const { return caPem_; }
  void Stop() { server_.Stop(); }
  std::string BaseUrl() const { return server_.BaseUrl(); }
  int port() const { return server_.port(); }
  void SetFault(Endpoint endpoint, Fault fault);
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  // The path of every audience-matching request, in order ("/ibs:dpid=813&dpuuid=...&d_uuid=...").
  std::vector<std::string> AudienceMatchPaths() const;
  IdentityStandIn& identity() { return identity_; }

 private:
  HttpReply Answer(Endpoint endpoint, int status, std::string body);
  HttpReply Catalogue(const RecordedRequest& request);
  std::string Fixture(const std::string& name) const;

  const std::string fixtures_;
  HttpTestServer server_;
  IdentityStandIn identity_{server_};
  std::string caPem_;
  mutable std::mutex mutex_;
  std::map<Endpoint, Fault> faults_;
  std::optional<std::string> context_;  // set by a POST
  std::vector<std::string> audienceMatchPaths_;
};

// A GET of `url` through the installer's HTTP connector (5 s time-out): the status and the body.
std::pair<int32_t, std::string> FetchWithConnector(const std::string& url);

}  // namespace testsupport
