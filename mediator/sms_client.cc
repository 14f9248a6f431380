/*
 * Posts the text-message request on a worker thread that the owner can cancel. start claims
 * running_ and launches run, which builds the XML body, publishes its connector under mutex_ while
 * the request is out, calls the completion and only then clears running_. finish sets cancelled_,
 * repeats the cancel message until running_ is cleared, and joins the worker. The completion must
 * not call finish, because running_ stays true until the completion returns.
 */
#include "mediator/sms_client.h"

#include <map>
#include <utility>

#include "foundation/http_connector.h"
#include "foundation/http_request.h"
#include "foundation/xml_parser.h"
#include "mediator/internal/page_json.h"

namespace {

constexpr char kRequestRoot[] = "<send-sms-request/>";
constexpr char kPhoneNumberElement[] = "phone-number";
constexpr char kLocaleElement[] = "locale";
constexpr char kTemplateNameElement[] = "template-name";
constexpr char kTemplatePrefix[] = "com.morva.zeph.v1:mobile.application.";

constexpr char kAuthorizationHeader[] = "Authorization";
constexpr char kBearerPrefix[] = "Bearer ";
constexpr char kAppIdHeader[] = "x-morva-app-id";
constexpr char kApiKeyHeader[] = "x-api-key";
constexpr char kAcceptHeader[] = "Accept";
constexpr char kContentTypeHeader[] = "Content-Type";
constexpr char kJsonType[] = "application/json";
constexpr char kXmlType[] = "application/xml";
constexpr char kPost[] = "POST";

constexpr int32_t kCreated = 201;
constexpr char kCancelPortPrefix[] = "Cancel Port";
constexpr int32_t kCancelMessage = 1;

constexpr char kStatusKey[] = "status";
constexpr char kResponseCodeKey[] = "responseCode";
constexpr char kSuccess[] = "success";
constexpr char kError[] = "error";

}  // namespace

std::optional<std::string> BuildSMSRequestBody(const std::string& phoneNumber, const std::string& locale,
                                               const std::string& mobileApp) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  std::string xml;
  // The order matters: getRootNode supplies the node the children are added to, and the first step
  // that fails ends the chain with nullopt.
  if (!document.initWithXMLString(kRequestRoot) || !document.getRootNode(root) ||
      !document.addChildToNode(kPhoneNumberElement, phoneNumber, root) ||
      !document.addChildToNode(kLocaleElement, locale, root) ||
      !document.addChildToNode(kTemplateNameElement, kTemplatePrefix + mobileApp, root) ||
      !document.getXMLString(xml)) {
    return std::nullopt;
  }
  return xml;
}

std::string SMSResponseData(bool success, int32_t responseCode) {
  Json::Value data(Json::objectValue);
  data[kStatusKey] = success ? kSuccess : kError;
  // The code is written as JSON text, not as a number: 201 becomes "201".
  data[kResponseCodeKey] = std::to_string(responseCode);
  return mediator::CompactJson(data);
}

SMSClient::SMSClient(const SMSTimings& timings) : timings_(timings) {}

SMSClient::~SMSClient() { finish(); }

bool SMSClient::start(SMSRequest request, Completion done) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (running_) return false;
    // Claimed under the same lock as the check, and cancelled_ is reset so that an earlier finish
    // does not stop the new request.
    running_ = true;
    cancelled_ = false;
  }
  // The last worker has given its completion back; only its return is left.
  if (worker_.joinable()) worker_.join();
  // The lambda owns the request and the completion, so the references run receives stay valid
  // until the thread ends.
  worker_ = std::thread([this, request = std::move(request), done = std::move(done)] { run(request, done); });
  return true;
}

void SMSClient::finish() {
  {
    std::unique_lock<std::mutex> hold(mutex_);
    cancelled_ = true;
    while (running_) {
      // The connector's cancel port exists only while an attempt runs: the cancel is repeated until one took it.
      if (connector_ != nullptr) {
        // Sent with mutex_ held: run needs the mutex to clear connector_, so the connector cannot
        // be destroyed while its GUID is read.
        QUILUtils::HTTPConnector::SendCancelPortMessage(kCancelPortPrefix + connector_->getCancelPortGUID(),
                                                        kCancelMessage);
      }
      // Waiting releases mutex_, which run needs to publish its connector and to end. Waking early
      // only repeats the cancel.
      ended_.wait_for(hold, timings_.cancelRepeat);
    }
  }
  if (worker_.joinable()) worker_.join();
}

void SMSClient::run(const SMSRequest& request, const Completion& done) {
  QUILUtils::HTTPConnector::Limits limits;
  // Makes http.timeout below count milliseconds: the default of 60 seconds is passed as 60000.
  limits.timeoutUnit = std::chrono::milliseconds(1);
  QUILUtils::HTTPConnector connector(limits);
  if (!request.proxyUserName.empty()) connector.setProxyCredentials(request.proxyUserName, request.proxyPassword);

  QUILUtils::HTTPRequest http;
  http.baseURL = request.url;
  http.method = kPost;
  http.timeout = static_cast<int32_t>(timings_.requestTimeout.count());
  // Without a token the Authorization entry has an empty value rather than a bare "Bearer ".
  http.headers = {
      {kAuthorizationHeader, request.accessToken.empty() ? std::string() : kBearerPrefix + request.accessToken},
      {kAppIdHeader, request.clientId},
      {kAcceptHeader, kJsonType},
      {kContentTypeHeader, kXmlType},
      {kApiKeyHeader, request.clientId},
  };

  SMSOutcome outcome;
  const std::optional<std::string> body = BuildSMSRequestBody(request.phoneNumber, request.locale, request.mobileApp);
  if (body) {
    http.body = *body;
    bool go = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Checking the flag and publishing the connector under one lock leaves no gap: either run
      // sees the cancel and sends nothing, or finish finds the connector.
      go = !cancelled_;
      if (go) connector_ = &connector;
    }
    if (go) {
      std::map<std::string, std::string> headers;
      connector.sendHTTPRequest(http, &headers, outcome.responseBody);
      outcome.responseCode = connector.getHTTPResponseCode();
      // The status alone decides, so even a 200 is reported as an error.
      outcome.success = outcome.responseCode == kCreated;
    }
  }

  bool cancelled = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Withdrawn before the local connector goes out of scope, so finish never reaches a destroyed
    // one.
    connector_ = nullptr;
    // Copied so that the completion runs without mutex_ held; a start called from it returns false
    // instead of deadlocking. A finish that comes after this copy waits for the completion to
    // return.
    cancelled = cancelled_;
  }
  // A body that cannot be written reaches no service: the page learns of a failure without a status.
  if (!cancelled) done(outcome);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Cleared only after the completion, which is why start refuses a new request until then.
    running_ = false;
  }
  ended_.notify_all();
}
