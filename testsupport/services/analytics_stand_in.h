// Stand-in for the maker's two analytics services on the loopback test server: the collection service
// (POST /ravix/?api_key=<key>, answers 200 "{}") and the event-tracking service (POST /hsmessaging/rest[?env=...],
// answers the acknowledgement of the posted event's GUID). It keeps every post with its body parsed.
//
// Start() serves TLS with a certificate of a run-time CA that it installs as the HTTP test CA; StartPlain()
// serves plain HTTP, for the forward-proxy mode. Switches make it misbehave: other statuses, wrong or missing
// acknowledgements, stalls past the client's time-out, hang-ups; Stop() leaves nothing listening.
//
//   testsupport::AnalyticsStandIn services;
//   ASSERT_TRUE(services.Start());
//   services.WriteServicesFile(folder + "/analytics_services.xml", "key");
//
// Thread rules: any member from the test thread while the server answers on its own threads. Ownership: owns
// the server, the CA and its certificate file.
#pragma once

#include <json/json.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/http_test_server.h"
#include "testsupport/scoped_temp_folder.h"

namespace testsupport {

class TestCertificateAuthority;

// The services' answers to a post they take: the collection service's 200 "{}", and the event-tracking service's
// 200 acknowledging the GUID of the event in the posted "eventList" ("" when it names none). The local services
// answer with them too.
HttpReply CollectionReply();
HttpReply TrackingReply(const std::string& postedBody);

struct CollectionPost {
  RecordedRequest request;
  bool parsed = false;  // the body is JSON
  Json::Value body;
};

struct TrackingPost {
  RecordedRequest request;
  bool parsed = false;  // the body is an "eventList" with a "HostedServicesEvent"
  std::string eventGuid;
  std::vector<std::pair<std::string, std::string>> fields;  // the event's child elements but the parameters
  std::vector<std::pair<std::string, std::string>> params;  // "eventParam" name and text, in order
};

class AnalyticsStandIn {
 public:
  enum class Reply {
    kNormal,
    kRedirect,      // 302
    kServerError,   // 500
    kAckOtherGuid,  // tracking: acknowledges another GUID
    kAckNone,       // tracking: an acknowledgement without EventAck
    kAckNotXml,     // tracking: a body that is not XML
    kAckEmpty,      // tracking: an empty body
    kStall,         // waits `stall` before answering
    kHangUp,        // closes without answering
  };

  static constexpr char kCollectionPath[] = "/ravix/";
  static constexpr char kTrackingPath[] = "/hsmessaging/rest";

  AnalyticsStandIn();
  ~AnalyticsStandIn();
  AnalyticsStandIn(const AnalyticsStandIn&) = delete;
  AnalyticsStandIn& operator=(const AnalyticsStandIn&) = delete;

  bool Start();
  bool StartPlain();
  void Stop();

  void SetReply(Reply reply);
  void SetStall(std::chrono::milliseconds stall);
  void RequireProxyAuth(const std::string& user, const std::string& password, bool keepRefusing = false);

  // The services-file entry for this stand-in: "127.0.0.1:<port>" (TLS) or "http://127.0.0.1:<port>" (plain).
  std::string ServiceEntry() const;
  // Writes an analytics_services.xml that sends every service here (an entry given overrides all of them).
  bool WriteServicesFile(const std::string& path, const std::string& apiKey,
                         const std::string& entryOverride = std::string()) const;

  std::vector<CollectionPost> CollectionPosts() const;
  std::vector<TrackingPost> TrackingPosts() const;
  // Every request that arrived, routed or not (proxy refusals included).
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(count, timeout);
  }

 private:
  HttpReply Answer(const RecordedRequest& request, bool tracking);
  void Install();

  HttpTestServer server_;
  ScopedTempFolder folder_;
  std::unique_ptr<TestCertificateAuthority> ca_;
  bool tls_ = false;
  mutable std::mutex mutex_;
  Reply reply_ = Reply::kNormal;               // guarded by mutex_
  std::chrono::milliseconds stall_{60000};     // guarded by mutex_
  std::vector<CollectionPost> collection_;     // guarded by mutex_
  std::vector<TrackingPost> tracking_;         // guarded by mutex_
};

}  // namespace testsupport
