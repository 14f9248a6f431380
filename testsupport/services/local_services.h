// Stand-in for the maker's catalogue, applications, feature and context services on the loopback test server,
// answering from a fixtures folder (catalogue/<sapCode>.xml, catalogue/all.xml, applications.xml, features.xml,
// context.xml). Routes: the product catalogue (API form with the "/morva-glim-external" prefix and CDN form),
// the static catalogue copies, the applications list, the features and the context (GET; a POST replaces it for
// the run), and the audience-matching service ("/ibs:..." with its values in the path; an empty 200, each path
// recorded). Each endpoint has a fault switch; every request is in the server's log.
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
  void Stop() { server_.Stop(); }
  std::string BaseUrl() const { return server_.BaseUrl(); }
  int port() const { return server_.port(); }
  void SetFault(Endpoint endpoint, Fault fault);
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  // The path of every audience-matching request, in order ("/ibs:dpid=813&dpuuid=...&d_uuid=...").
  std::vector<std::string> AudienceMatchPaths() const;

 private:
  HttpReply Answer(Endpoint endpoint, int status, std::string body);
  HttpReply Catalogue(const RecordedRequest& request);
  std::string Fixture(const std::string& name) const;

  const std::string fixtures_;
  HttpTestServer server_;
  mutable std::mutex mutex_;
  std::map<Endpoint, Fault> faults_;
  std::optional<std::string> context_;  // set by a POST
  std::vector<std::string> audienceMatchPaths_;
};

// A GET of `url` through the installer's HTTP connector (5 s time-out): the status and the body.
std::pair<int32_t, std::string> FetchWithConnector(const std::string& url);

}  // namespace testsupport
