// SMSClient: sends the request that has the maker's notification service text a link to its mobile application
// to a phone, on a worker thread of its own, and hands the outcome to a completion the owner gives (the view
// mediator answers the page with "sendSMSResponse").
//
// The request: POST to the notification service's "/mns/v1/sms" address with the XML body
//   <send-sms-request><phone-number/><locale/><template-name>com.morva.zeph.v1:mobile.application.<app></...>
// (values escaped by the XML writer), headers "Authorization" ("Bearer <access token>", none without a token),
// "x-morva-app-id" and "x-api-key" (the installer's public client id of the identity environment), "Accept"
// "application/json", "Content-Type" "application/xml"; the proxy credentials the user gave; no logger on the
// connector, so neither the token nor the phone number reaches a log. Only status 201 is a success.
//
// One request at a time: start refuses a second while one runs (its completion included). The owner's thread
// never waits for the service; only the destructor (or finish) waits, after cancelling the request in flight,
// and a cancelled request's completion is not called.
//
// Thread rules: start and finish from one thread at a time (the main thread, the gateway's reader); the
// completion runs on the worker. Ownership: the client owns and joins its worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace QUILUtils {
class HTTPConnector;
}

struct SMSTimings {
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
  // How often finish repeats its cancel while the request has not yet reached the connector.
  std::chrono::milliseconds cancelRepeat{std::chrono::milliseconds(10)};
};

struct SMSRequest {
  std::string url;  // the notification service's SMS address
  std::string phoneNumber;
  std::string mobileApp;
  std::string locale;
  std::string accessToken;  // "" when nobody is signed in
  std::string clientId;
  std::string proxyUserName;
  std::string proxyPassword;
};

struct SMSOutcome {
  bool success = false;       // status 201
  int32_t responseCode = 0;   // the HTTP status, or what the connector reports without one
  std::string responseBody;
};

// The request's XML body; nullopt when a value cannot be written as XML text.
std::optional<std::string> BuildSMSRequestBody(const std::string& phoneNumber, const std::string& locale,
                                               const std::string& mobileApp);
// The page's answer: {"responseCode":"<code>","status":"success"|"error"} (JsonCpp's compact form, with its
// line break).
std::string SMSResponseData(bool success, int32_t responseCode);

class SMSClient {
 public:
  using Completion = std::function<void(const SMSOutcome&)>;

  explicit SMSClient(const SMSTimings& timings = SMSTimings());
  ~SMSClient();
  SMSClient(const SMSClient&) = delete;
  SMSClient& operator=(const SMSClient&) = delete;

  // Starts the request on the worker; false (nothing started) while another one runs.
  bool start(SMSRequest request, Completion done);
  // Cancels a request in flight (its completion is not called) and joins the worker.
  void finish();

 private:
  void run(const SMSRequest& request, const Completion& done);

  const SMSTimings timings_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;     // guarded by mutex_
  bool cancelled_ = false;   // guarded by mutex_
  QUILUtils::HTTPConnector* connector_ = nullptr;  // guarded by mutex_: the connector at work
  std::thread worker_;       // started and joined by the owner's thread
};
