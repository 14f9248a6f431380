/*
 * Runs the client's side of the install helper's handshake over a CommBridgeImpl, and builds and
 * reads the XML messages about products. Connect does the opening steps for InstallThroughHelper,
 * GreetHelper and HandOverHelper and reports by string: an empty one means the handshake went
 * through, anything else is the reason it did not. Those three each make their own bridge, send
 * what they have to send only after Connect succeeded, and close the bridge before returning.
 * Replies are told apart by /msg/msgId, and waiting for them is polling in NextPacket.
 */
#include "testsupport/libraries/product_install/helper_requests.h"

#include <unistd.h>

#include <thread>

#include "foundation/comm_bridge_impl.h"
#include "foundation/install_helper_messages.h"
#include "foundation/xml_parser.h"

namespace stand_in_product {
namespace {

constexpr uint32_t kPeerGoneType = CommunicationBridge::CB_PktID_Terminate;
constexpr char kTrue[] = "true";

// The next packet's text within the time; false on time-out, a closed bridge or the peer gone.
bool Next(CommBridgeImpl& bridge, const HelperClientTimings& timings, std::string& text) {
  CommunicationBridge::CBPacket packet;
  // A terminate packet is a successful read, so it has to be told from a message by its type; text
  // keeps its old value on false.
  if (!NextPacket(bridge, packet, timings.answer, timings.readPoll) || packet.type == kPeerGoneType) return false;
  text = packet.data;
  return true;
}

// Opens the pipe and runs the handshake; "" when the helper answered as an elevated, genuine helper, else why not.
std::string Connect(CommBridgeImpl& bridge, const std::string& pipeName, CommBridgeImpl::FifoOwner owner,
                    const HelperClientTimings& timings) {
  CommBridgeImpl::Timings bridgeTimings;
  bridgeTimings.openRetryInterval = timings.openRetry;
  bridge.setTimings(bridgeTimings);
  bridge.setFifoOwner(owner);
  if (bridge.initCommBridge(CommunicationBridge::CB_PipeContext_ReadIn1, pipeName, true,
                            static_cast<uint32_t>(timings.open.count()), nullptr, nullptr) != 0) {
    return "the install helper did not come to its pipe";
  }
  std::string text;
  // The helper speaks first, so nothing is sent until its SYNC has been read; a message with
  // another msgId ends the attempt instead of being skipped.
  if (!Next(bridge, timings, text) || MessageValue(text, "/msg/msgId") != kInstallHelperSync) {
    return "the install helper sent no SYNC";
  }
  // The token depends on the current minute, so it is made only now, after the wait for the pipe
  // and SYNC, which may have taken many seconds.
  const std::string token = AuthToken(std::time(nullptr));
  if (token.empty() || !SendToPeer(bridge, BuildInstallHelperMessage(kInstallHelperAuth, {{"token", token}, {"pid", std::to_string(getpid())}}))) {
    return "AUTH could not be sent";
  }
  if (!Next(bridge, timings, text) || MessageValue(text, "/msg/msgId") != kInstallHelperAuthResponse) {
    return "the install helper sent no AUTH_RESP";
  }
  // Only a helper that runs as root and is the maker's is asked for anything.
  if (MessageValue(text, "/msg/eStatus") != kTrue || MessageValue(text, "/msg/signStatus") != kTrue) {
    // A value missing from the reply reads as "" and ends here just as "false" does.
    return "the install helper is not elevated or not genuine";
  }
  return {};
}

}  // namespace

std::string AuthToken(std::time_t when) { return BuildAuthTokenAt({TOKEN_PREFIX, TOKEN_SUFFIX}, when); }

bool SendToPeer(CommBridgeImpl& bridge, const std::string& text) {
  CommunicationBridge::CBPacket packet;
  packet.type = kInstallHelperPacketType;
  packet.data = text;
  // The length counts the terminating zero: a text of 120 characters goes out as 121.
  packet.length = static_cast<uint32_t>(text.size() + 1);
  return bridge.CBWritePacket(packet) == 0;
}

bool NextPacket(CommBridgeImpl& bridge, CommunicationBridge::CBPacket& packet, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
  // The steady clock keeps the limit right when the system time is changed. A limit of zero
  // returns false without reading once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int status = bridge.CBReadPacket(packet);
    if (status == 0) return true;
    // A negative status ends the wait at once, while a positive one means nothing has come yet and
    // is asked again after poll.
    if (status < 0) return false;
    std::this_thread::sleep_for(poll);
  }
  return false;
}

bool TokenFitsNow(const std::string& token) {
  const std::time_t now = std::time(nullptr);
  // Tokens change by the minute, so steps of 60 seconds cover the neighbours: at 12:00:30 those of
  // 11:59, 12:00 and 12:01 fit. An empty token is turned down first, because AuthToken can itself
  // return an empty string.
  for (std::time_t when : {now - 60, now, now + 60}) {
    if (!token.empty() && token == AuthToken(when)) return true;
  }
  return false;
}

std::string MessageValue(const std::string& xml, const std::string& query) {
  QUILUtils::XMLParser document;
  std::string value;
  if (document.initWithXMLString(xml)) document.stringValueForXQuery(query, value);
  return value;
}

std::string BuildRequest(const ProductRequest& request) {
  return BuildInstallHelperMessage(kInstallProductRequest,
                      {{"product", request.product}, {"version", request.version}, {"folder", request.folder}});
}

bool ParseRequest(const std::string& xml, ProductRequest& request) {
  QUILUtils::XMLParser document;
  std::string msgId;
  if (!document.initWithXMLString(xml) || !document.stringValueForXQuery("/msg/msgId", msgId) ||
      msgId != kInstallProductRequest) {
    return false;
  }
  // Only the msgId decides the result; a missing product, version or folder still gives true, and
  // InstallProduct is what refuses empty ones.
  document.stringValueForXQuery("/msg/product", request.product);
  document.stringValueForXQuery("/msg/version", request.version);
  document.stringValueForXQuery("/msg/folder", request.folder);
  return true;
}

std::string BuildAnswer(const HelperAnswer& answer) {
  return BuildInstallHelperMessage(kInstallProductAnswer,
                      {{"status", answer.installed ? kStatusOk : kStatusFailed}, {"error", answer.error}});
}

HelperAnswer InstallThroughHelper(const std::string& pipeName, const ProductRequest& request,
                                  const HelperClientTimings& timings) {
  CommBridgeImpl bridge;
  std::string why = Connect(bridge, pipeName, CommBridgeImpl::FifoOwner::kConsoleUser, timings);
  // Starts as not installed with Connect's reason, which stays the answer when the handshake
  // failed.
  HelperAnswer answer{false, why};
  if (why.empty()) {
    std::string text;
    if (!SendToPeer(bridge, BuildRequest(request))) {
      answer.error = "the request could not be sent";
    } else if (!Next(bridge, timings, text) || MessageValue(text, "/msg/msgId") != kInstallProductAnswer) {
      answer.error = "the install helper did not answer the request";
    } else if (MessageValue(text, "/msg/status") == kStatusOk) {
      answer.installed = true;
    } else {
      answer.error = MessageValue(text, "/msg/error");
      // Keeps the rule that an answer which is not installed carries a reason, even when the
      // helper gave none.
      if (answer.error.empty()) answer.error = "the install helper could not install it";
    }
  }
  bridge.closeBridge();
  return answer;
}

bool GreetHelper(const std::string& pipeName, std::string& error, const HelperClientTimings& timings) {
  CommBridgeImpl bridge;
  error = Connect(bridge, pipeName, CommBridgeImpl::FifoOwner::kConsoleUser, timings);
  bridge.closeBridge();
  return error.empty();
}

bool HandOverHelper(const std::string& pipeName, const std::string& nextPipeName, std::string& error,
                    const HelperClientTimings& timings) {
  CommBridgeImpl bridge;
  error = Connect(bridge, pipeName, CommBridgeImpl::FifoOwner::kSelf, timings);
  // True means only that REINIT was written, as no reply is awaited; a following
  // InstallThroughHelper on nextPipeName waits up to timings.open for the helper to arrive there.
  if (error.empty() && !SendToPeer(bridge, BuildInstallHelperMessage(kInstallHelperReinit, {{"pipeName", nextPipeName}}))) {
    error = "REINIT could not be sent";
  }
  bridge.closeBridge();
  return error.empty();
}

}  // namespace stand_in_product
