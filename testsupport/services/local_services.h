// Stand-in for the maker's catalogue, applications, feature and context services on the loopback test server,
// answering from a fixtures folder (catalogue/<sapCode>.xml, catalogue/all.xml, applications.xml, features.xml,
// context.xml, carousel.json), and for the identity service (identity(), see identity_stand_in.h). Routes: the
// product catalogue (API form with the "/morva-glim-external" prefix and CDN form), the static catalogue copies,
// the applications list, the features, the identity service's, and:
//   GET  .../core/v2/context       the user's context: context.xml, or the last posted context data inside the
//                                  same "context-response" envelope; needs "producerId" and "x-morva-app-id"
//                                  "zkui_survey"
//   POST .../core/v2/context       takes the JSON body's "context-data" text (needs "x-morva-app-id")
//   POST /v1/fetchcontent          the personalised carousel (carousel.json); needs "x-api-key" of the installer's
//                                  client, a bearer token the identity stand-in issued, and a body of the
//                                  carousel surface ("clientCode" and "surfaceID" "tavrin")
//   GET  /event                    the audience-data service: 200, empty
//   GET  /b/ss/<suites>/1/<version>/<id>  the web-analytics beacon: 200 with a 1x1 GIF
//   POST /mns/v1/sms               the notification service's text message: 201 with a JSON body; needs
//                                  "x-api-key" of the installer's client
//   GET  /ibs:dpid=...             audience matching (its values in the path): 200, empty; each path recorded
//   GET  /welcome/...              the page a sign-in ends on (the LOCAL identity row's redirect base): 200, HTML
//   POST /ravix/, /hsmessaging/rest  the two analytics services (analytics_stand_in.h): 200 "{}", and 200 with the
//                                  acknowledgement of the posted event's GUID
// A refusal is 400 (401 for a bad bearer token, 403 for a bad key). Each endpoint has a fault switch; every
// request is in the server's log.
//
// A payload folder (ServePayload, made by make-payload for the address the services answer at) adds the package
// service's files: GET and HEAD of /packages/<path> answer <folder>/<path> with ranges, ETags and Last-Modified
// (payload_files.h), and the applications list is <folder>/applications.xml. Files are read at each request, so
// the folder may be filled after the services started. Faults as data (faults(), service_faults.h) apply to every answer but those of
//   POST /__faults                 puts the JSON document of faults in the body in force (200), or refuses it (400,
//                                  the reason as text)
//   GET  /__faults                 {"faults": <rules in force>, "stalled": <answers waiting in a stall now>}
// The server listens on 127.0.0.1 only, so only this machine can set faults.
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
#include "testsupport/services/service_faults.h"

namespace testsupport {

class LocalServices {
 public:
  enum class Endpoint {
    kCatalogue,
    kStaticCatalogue,
    kApplications,
    kFeatures,
    kContext,
    kPersonalization,
    kAudienceData,
    kWebAnalytics,
    kSms,
    kAudienceMatch,
  };
  struct Fault {
    std::optional<int> status = std::nullopt;  // answer with this status and the usual body
    bool emptyBody = false;
    bool notXml = false;  // "this is not XML" (nor JSON)
    std::chrono::milliseconds delay{0};
    std::optional<std::string> body = std::nullopt;  // this body instead of the usual one
  };

  static constexpr char kContextPath[] = "/morva-glim-external/core/v2/context";
  static constexpr char kPersonalizationPath[] = "/v1/fetchcontent";
  static constexpr char kAudienceDataPath[] = "/event";
  static constexpr char kWebAnalyticsPrefix[] = "/b/ss/";
  static constexpr char kSmsPath[] = "/mns/v1/sms";
  static constexpr char kApplicationsPath[] = "/core/v1/applications";
  static constexpr char kPayloadPrefix[] = "/packages/";
  static constexpr char kFaultsPath[] = "/__faults";
  static constexpr char kWelcomePrefix[] = "/welcome/";
  // The endpoint names a fault may give, and the path prefixes of each: the Endpoint values ("catalogue",
  // "staticCatalogue", "applications", "features", "context", "personalization", "audienceData",
  // "webAnalytics", "sms", "audienceMatch"), "identity", "payload", "analytics" and "welcome".
  static ServiceFaults::EndpointTable FaultEndpoints();

  explicit LocalServices(std::string fixturesFolder);
  ~LocalServices();
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;
  // On 127.0.0.1:port; 0 takes an ephemeral port.
  bool Start(int port = 0);
  // The same over https, with a new run-time CA.
  bool StartTls(int port = 0);
  // The same over https with this certificate chain and key (PEM), e.g. the build's for the LOCAL environment.
  bool StartTls(const std::string& certificateChainPem, const std::string& keyPem, int port);
  // The CA of StartTls, PEM ("" before it and with a given certificate).
  std::string CaCertificatePem() const { return caPem_; }
  // Ends every stalled answer, then the server.
  void Stop();
  // Serves the payload folder (see above); call before Start.
  void ServePayload(std::string folder);
  ServiceFaults& faults() { return serviceFaults_; }
  // `observer` hears of every answered request.
  void SetAnswerObserver(HttpAnswerObserver observer) { server_.SetAnswerObserver(std::move(observer)); }
  std::string BaseUrl() const { return server_.BaseUrl(); }
  int port() const { return server_.port(); }
  void SetFault(Endpoint endpoint, Fault fault);
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  // Waits (up to `timeout`) until at least `count` requests arrived.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(count, timeout);
  }
  // Waits (up to `timeout`) until the first `count` requests were answered: a client can have the whole answer
  // before the server has logged its status.
  bool WaitForAnswers(size_t count, std::chrono::milliseconds timeout) const {
    return server_.WaitForAnswers(count, timeout);
  }
  // The path of every audience-matching request, in order ("/ibs:dpid=813&dpuuid=...&d_uuid=...").
  std::vector<std::string> AudienceMatchPaths() const;
  IdentityStandIn& identity() { return identity_; }

 private:
  HttpReply Answer(Endpoint endpoint, int status, std::string body);
  HttpReply Catalogue(const RecordedRequest& request);
  HttpReply ContextGet(const RecordedRequest& request);
  HttpReply ContextPost(const RecordedRequest& request);
  HttpReply Personalization(const RecordedRequest& request);
  HttpReply WebAnalytics(const RecordedRequest& request);
  HttpReply Sms(const RecordedRequest& request);
  HttpReply Applications();
  HttpReply SetFaults(const RecordedRequest& request);
  HttpReply FaultState();
  std::string Fixture(const std::string& name) const;

  const std::string fixtures_;
  HttpTestServer server_;
  IdentityStandIn identity_{server_};
  std::string caPem_;
  mutable std::mutex mutex_;
  std::map<Endpoint, Fault> faults_;
  std::optional<std::string> context_;  // the context data of the last POST
  std::vector<std::string> audienceMatchPaths_;
  std::string payload_;                 // the payload folder; "" for none
  ServiceFaults serviceFaults_{FaultEndpoints()};
};

// A GET of `url` through the installer's HTTP connector (5 s time-out), with these headers: the status and the
// body.
std::pair<int32_t, std::string> FetchWithConnector(const std::string& url,
                                                   const std::map<std::string, std::string>& headers = {});

}  // namespace testsupport
