#include "testsupport/libraries/product_install/helper_requests.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "foundation/comm_bridge_impl.h"
#include "foundation/crypt_utils.h"
#include "foundation/xml_parser.h"

namespace stand_in_product {
namespace {

constexpr uint32_t kPacketType = 10;
constexpr uint32_t kPeerGoneType = CommunicationBridge::CB_PktID_Terminate;
constexpr char kSync[] = "SYNC";
constexpr char kAuth[] = "AUTH";
constexpr char kAuthResponse[] = "AUTH_RESP";
constexpr char kReinit[] = "REINIT";
constexpr char kTrue[] = "true";

bool Send(CommBridgeImpl& bridge, const std::string& text) {
  CommunicationBridge::CBPacket packet;
  packet.type = kPacketType;
  packet.data = text;
  packet.length = static_cast<uint32_t>(text.size() + 1);
  return bridge.CBWritePacket(packet) == 0;
}

// The next packet's text within the time; false on time-out, a closed bridge or the peer gone.
bool Next(CommBridgeImpl& bridge, const HelperClientTimings& timings, std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + timings.answer;
  while (std::chrono::steady_clock::now() < deadline) {
    CommunicationBridge::CBPacket packet;
    const int status = bridge.CBReadPacket(packet);
    if (status == 0) {
      text = packet.data;
      return packet.type != kPeerGoneType;
    }
    if (status < 0) return false;
    std::this_thread::sleep_for(timings.readPoll);
  }
  return false;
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
  if (!Next(bridge, timings, text) || MessageValue(text, "/msg/msgId") != kSync) {
    return "the install helper sent no SYNC";
  }
  const std::string token = AuthToken(std::time(nullptr));
  if (token.empty() || !Send(bridge, BuildMessage(kAuth, {{"token", token}, {"pid", std::to_string(getpid())}}))) {
    return "AUTH could not be sent";
  }
  if (!Next(bridge, timings, text) || MessageValue(text, "/msg/msgId") != kAuthResponse) {
    return "the install helper sent no AUTH_RESP";
  }
  // Only a helper that runs as root and is the maker's is asked for anything.
  if (MessageValue(text, "/msg/eStatus") != kTrue || MessageValue(text, "/msg/signStatus") != kTrue) {
    return "the install helper is not elevated or not genuine";
  }
  return {};
}

}  // namespace

std::string AuthToken(std::time_t when) {
  std::tm utc{};
  if (gmtime_r(&when, &utc) == nullptr) return {};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d%02d%04d:%02d:%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900,
                utc.tm_hour, utc.tm_min);
  const std::string text = std::string(TOKEN_PREFIX) + stamp + TOKEN_SUFFIX;
  unsigned char* digest = nullptr;
  uint32_t length = 0;
  if (QUILUtils::CryptUtils::getHash(text.data(), text.size(), digest, length) != 0 || digest == nullptr) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0F]);
  }
  delete[] digest;
  return hex;
}

bool TokenFitsNow(const std::string& token) {
  const std::time_t now = std::time(nullptr);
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

std::string BuildMessage(const std::string& msgId,
                         std::initializer_list<std::pair<const char*, std::string>> children) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  std::string xml;
  if (!document.initWithXMLString("<msg/>") || !document.getRootNode(root) ||
      !document.addChildToNode("msgId", msgId, root)) {
    return {};
  }
  for (const auto& [name, value] : children) {
    if (!document.addChildToNode(name, value, root)) return {};
  }
  return document.getXMLString(xml) ? xml : std::string();
}

std::string BuildRequest(const ProductRequest& request) {
  return BuildMessage(kInstallProductRequest,
                      {{"product", request.product}, {"version", request.version}, {"folder", request.folder}});
}

bool ParseRequest(const std::string& xml, ProductRequest& request) {
  QUILUtils::XMLParser document;
  std::string msgId;
  if (!document.initWithXMLString(xml) || !document.stringValueForXQuery("/msg/msgId", msgId) ||
      msgId != kInstallProductRequest) {
    return false;
  }
  document.stringValueForXQuery("/msg/product", request.product);
  document.stringValueForXQuery("/msg/version", request.version);
  document.stringValueForXQuery("/msg/folder", request.folder);
  return true;
}

std::string BuildAnswer(const HelperAnswer& answer) {
  return BuildMessage(kInstallProductAnswer,
                      {{"status", answer.installed ? kStatusOk : kStatusFailed}, {"error", answer.error}});
}

HelperAnswer InstallThroughHelper(const std::string& pipeName, const ProductRequest& request,
                                  const HelperClientTimings& timings) {
  CommBridgeImpl bridge;
  std::string why = Connect(bridge, pipeName, CommBridgeImpl::FifoOwner::kConsoleUser, timings);
  HelperAnswer answer{false, why};
  if (why.empty()) {
    std::string text;
    if (!Send(bridge, BuildRequest(request))) {
      answer.error = "the request could not be sent";
    } else if (!Next(bridge, timings, text) || MessageValue(text, "/msg/msgId") != kInstallProductAnswer) {
      answer.error = "the install helper did not answer the request";
    } else if (MessageValue(text, "/msg/status") == kStatusOk) {
      answer.installed = true;
    } else {
      answer.error = MessageValue(text, "/msg/error");
      if (answer.error.empty()) answer.error = "the install helper could not install it";
    }
  }
  bridge.closeBridge();
  return answer;
}

bool HandOverHelper(const std::string& pipeName, const std::string& nextPipeName, std::string& error,
                    const HelperClientTimings& timings) {
  CommBridgeImpl bridge;
  error = Connect(bridge, pipeName, CommBridgeImpl::FifoOwner::kSelf, timings);
  if (error.empty() && !Send(bridge, BuildMessage(kReinit, {{"pipeName", nextPipeName}}))) {
    error = "REINIT could not be sent";
  }
  bridge.closeBridge();
  return error.empty();
}

}  // namespace stand_in_product
