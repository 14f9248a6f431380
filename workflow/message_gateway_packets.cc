// What each packet of the message gateway carries and what the receiver does with it.
#include "workflow/message_gateway_packets.h"

#include <cctype>
#include <vector>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/launch_config.h"
#include "foundation/comm_bridge_impl.h"
#include "foundation/xml_parser.h"
#include "workflow/message_gateway.h"
#include "workflow/proxy_data_packet.h"
#include "workflow/workflow_manager.h"
#include "workflow/workflow_view.h"

// The bridge queues its own end-of-channel packets under the id the gateway calls its error packet.
static_assert(static_cast<uint32_t>(CB_PktID_Error) == CommunicationBridge::CB_PktID_Terminate);

namespace {

// Each root constant is a complete, empty XML document, because AddChildren parses it and then
// hangs the values under its root node. The receiving side spells the same root names again in its
// queries, so a root renamed here must be renamed there too.
constexpr char kInitRoot[] = "<init/>";
constexpr char kViewMessageRoot[] = "<msg/>";
// parseInitData appends an element name to this prefix: sessionId is looked up as /init/sessionId.
constexpr char kInitQuery[] = "/init/";
constexpr char kTrue[] = "true";
constexpr size_t kGuidLength = 36;
constexpr char kValueNotCarried[] = "The value of %s holds text XML cannot carry; it is sent empty.";

// The root with one child per value. A value XML cannot carry (a control character, bytes that are not UTF-8) is
// refused on its own: its element goes empty and its name into `refused`, and the other values still travel.
bool AddChildren(QUILUtils::XMLParser& document, const char* rootXml,
                 std::initializer_list<std::pair<const char*, const std::string*>> children, std::string& xml,
                 std::vector<std::string>* refused) {
  // The parser owns the tree and hands out the root as an untyped pointer, so root is good only
  // while document lives.
  void* root = nullptr;
  if (!document.initWithXMLString(rootXml) || !document.getRootNode(root)) return false;
  for (const auto& [name, value] : children) {
    const bool carried = QUILUtils::XMLParser::CanCarryText(*value);
    if (!carried && refused != nullptr) refused->push_back(name);
    // Even a refused value gets its element. Only a failure of the parser itself ends the loop,
    // and then the whole document is given up, not just one child.
    if (!document.addChildToNode(name, carried ? *value : std::string(), root)) return false;
  }
  return document.getXMLString(xml);
}

}  // namespace

// An empty string means that the document could not be built. Refused values do not cause that;
// they only show up in refused, which may be null when the caller does not want the names.
std::string BuildInitPayload(const GatewayInitData& data, std::vector<std::string>* refused) {
  QUILUtils::XMLParser document;
  std::string xml;
  // The list holds pointers into data, not copies, and they are used only during this call. The
  // names are matched as text by parseInitData, so a spelling changed on one side alone makes that
  // value go unread on the other.
  if (!AddChildren(document, kInitRoot,
                   {{"tempLocation", &data.tempLocation},
                    {"installHelperPipeName", &data.installHelperPipeName},
                    {"installHelper2PipeName", &data.installHelper2PipeName},
                    {"sessionId", &data.sessionId},
                    {"isEDTWorkflow", &data.isEDTWorkflow},
                    {"userGuid", &data.userGuid},
                    {"userServiceLevel", &data.userServiceLevel},
                    {"userServiceCode", &data.userServiceCode},
                    {"countryCode", &data.countryCode},
                    {"contextGUID", &data.contextGUID},
                    {"contextInit", &data.contextInit}},
                   xml, refused)) {
    return {};
  }
  return xml;
}

std::string BuildViewMessagePayload(const std::string& message, const std::string& data,
                                    std::vector<std::string>* refused) {
  QUILUtils::XMLParser document;
  std::string xml;
  if (!AddChildren(document, kViewMessageRoot, {{"message", &message}, {"data", &data}}, xml, refused)) return {};
  return xml;
}

// The length is 32 digits plus 4 hyphens. With groups of 8, 4, 4, 4 and 12, the hyphens fall at
// indexes 8, 13, 18 and 23, and the last group fills 24 to 35. Upper and lower case both pass; a
// GUID in braces has 38 characters and fails at once. Text that passes holds no slash or dot, so
// it stays a single path component.
bool IsGuidText(const std::string& text) {
  if (text.size() != kGuidLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Does nothing in the elevated copy: init data travels one way, and parseInitData has the opposite
// test. The values are read from the context at the time of the call, so whatever is set later
// needs another packet.
void MessageGateway::sendInitData() {
  if (context_.applicationContext().isChildProcess()) return;
  GatewayInitData data;
  data.tempLocation = context_.getTempExtractionPath();
  data.installHelperPipeName = context_.text(WorkflowContext::Text::kInstallHelperPipeName);
  data.installHelper2PipeName = context_.text(WorkflowContext::Text::kInstallHelper2PipeName);
  data.sessionId = context_.text(WorkflowContext::Text::kSessionId);
  data.isEDTWorkflow = context_.text(WorkflowContext::Text::kEdtWorkflow);
  data.userGuid = context_.text(WorkflowContext::Text::kUserGuid);
  data.userServiceLevel = context_.text(WorkflowContext::Text::kUserServiceLevel);
  data.userServiceCode = context_.text(WorkflowContext::Text::kUserServiceCode);
  data.countryCode = context_.text(WorkflowContext::Text::kCountryCode);
  // contextInit has no assignment of its own; this call is what can fill it, so it has to come
  // before the payload is built.
  data.contextGUID = context_.applicationContext().getLaunchConfig().getOrCreateContextGuid(data.contextInit);
  std::vector<std::string> refused;
  const std::string payload = BuildInitPayload(data, &refused);
  // Only the element's name is logged, not its value. The packet is sent afterwards in either
  // case.
  for (const std::string& name : refused) log(quil::QUIL_LOG_WARN, kValueNotCarried, name.c_str());
  sendPacket(CB_PktID_Init, payload);
}

// The flag travels as the packet id, not in the XML: true sends id 2 and false id 3, and
// processPacket turns the id back into the flag. The log line names the message but leaves out its
// data.
void MessageGateway::sendMessageToOtherViewMediator(const std::string& message, const std::string& data,
                                                    bool fromView) {
  log(quil::QUIL_LOG_INFO, "Sending message to other viewMediator: '%s' fromView:%d", message.c_str(), fromView);
  std::vector<std::string> refused;
  const std::string payload = BuildViewMessagePayload(message, data, &refused);
  for (const std::string& name : refused) log(quil::QUIL_LOG_WARN, kValueNotCarried, name.c_str());
  sendPacket(fromView ? CB_PktID_MessageFromView : CB_PktID_MessageToView, payload);
}

void MessageGateway::sendProxyCredentials() {
  ApplicationContextInterface& application = context_.applicationContext();
  sendPacket(CB_PktID_ProxyData,
             BuildProxyDataPayload(application.getProxyUserName(), application.getProxyPassword(),
                                   context_.flag(WorkflowContext::Flag::kRememberProxy)));
}

// The version travels as bare text without an XML root, and processPacket stores the packet's
// bytes as they come. Setting it here as well gives both processes the same value.
void MessageGateway::sendDesktopAppVersion(const std::string& version) {
  context_.setText(WorkflowContext::Text::kDesktopAppVersion, version);
  sendPacket(CB_PktID_AppVersion, version);
}

// The result tells whether the channel is still usable: false for the two end packets, true for
// everything else, including records whose content was dropped and ids this switch does not know.
bool MessageGateway::processPacket(const CommunicationBridge::CBPacket& packet) {
  switch (packet.type) {
    case CB_PktID_Init:
      parseInitData(packet.data);
      return true;
    case CB_PktID_MessageFromView:
    case CB_PktID_MessageToView:
      onOtherViewMediatorMessage(packet.data, packet.type == CB_PktID_MessageFromView);
      return true;
    // The bridge queues its own end-of-channel packets under the Error id, so both ids have to end
    // the channel in the same way. Clearing channelUp_ records that end in the gateway.
    case CB_PktID_Error:
    case CB_PktID_Terminate:
      bridge_.closePipes();
      log(quil::QUIL_LOG_INFO, "Error CB_PktID_Terminate");
      channelUp_ = false;
      return false;
    case CB_PktID_WorkflowState:
      context_.workflowManager().onPeerWorkflowState(packet.data);
      return true;
    case CB_PktID_ProxyData:
      storeProxyData(packet.data);
      return true;
    case CB_PktID_WindowState:
      context_.workflowManager().onPeerWindowState(packet.data);
      return true;
    case CB_PktID_AppVersion:
      context_.setText(WorkflowContext::Text::kDesktopAppVersion, packet.data);
      return true;
    default:
      log(quil::QUIL_LOG_INFO, "Unhandled IPC message: %d", static_cast<int>(packet.type));
      return true;
  }
}

// User and password start as the application's present values, so a payload that does not parse
// hands the same credentials round again instead of blank ones. The remember text starts empty, so
// in that case the flag becomes false.
void MessageGateway::storeProxyData(const std::string& xml) {
  ApplicationContextInterface& application = context_.applicationContext();
  std::string user = application.getProxyUserName();
  std::string password = application.getProxyPassword();
  std::string remember;
  QUILUtils::XMLParser document;
  if (document.initWithXMLString(xml)) {
    document.stringValueForXQuery("//username", user);
    document.stringValueForXQuery("//password", password);
    document.stringValueForXQuery("//remember", remember);
  }
  context_.setProxyCredentials(user, password);
  // The comparison is exact: true sets the flag, while True, 1 or an empty text clears it.
  context_.setFlag(WorkflowContext::Flag::kRememberProxy, remember == kTrue);
  // The view and both analytics wrappers are given the credentials separately from the context, so
  // a new user of the proxy has to be added to this list.
  context_.viewMediator().setProxyCredentials(user, password);
  RavixWrapper::getInstance()->setProxyAuthentication(user, password);
  QELTWrapper::getInstance()->setProxyAuthentication(user, password);
}

// Runs only in the elevated copy and is the counterpart of sendInitData. Values are treated in
// three ways: pipe names must pass IsGuidText, session values are taken as they come, and the user
// values go to the analytics wrappers.
void MessageGateway::parseInitData(const std::string& xml) {
  if (!context_.applicationContext().isChildProcess()) return;
  QUILUtils::XMLParser document;
  const bool parsed = document.initWithXMLString(xml);
  // When the document did not parse, this returns false without a query and leaves out untouched,
  // so the callers below need no separate check.
  auto read = [&](const char* name, std::string& out) {
    return parsed && document.stringValueForXQuery(std::string(kInitQuery) + name, out);
  };
  std::string value;
  // Root builds FIFO paths from these names: only a GUID is taken.
  for (const auto& [name, field] : {std::pair{"installHelperPipeName", WorkflowContext::Text::kInstallHelperPipeName},
                                    std::pair{"installHelper2PipeName", WorkflowContext::Text::kInstallHelper2PipeName}}) {
    // One string serves all passes, so it is cleared to keep the previous name's text from being
    // taken for this one.
    value.clear();
    // A name that cannot be read leaves the context's present value alone.
    if (!read(name, value)) continue;
    if (IsGuidText(value)) {
      context_.setText(field, value);
    } else {
      // The length is logged in place of the text: a braced GUID, for example, is reported as 38
      // characters.
      log(quil::QUIL_LOG_WARN, "Ignored %s from the other process: not a GUID (%zu characters)", name, value.size());
    }
  }
  for (const auto& [name, field] : {std::pair{"sessionId", WorkflowContext::Text::kSessionId},
                                    std::pair{"isEDTWorkflow", WorkflowContext::Text::kEdtWorkflow}}) {
    value.clear();
    if (read(name, value)) context_.setText(field, value);
  }
  // The results of these reads are not examined. A value that was not found is an empty string,
  // and the wrappers are given it as such; only the context GUID is tested before use.
  std::string userGuid, serviceLevel, serviceCode, countryCode, contextGuid, contextInit;
  read("userGuid", userGuid);
  read("userServiceLevel", serviceLevel);
  read("userServiceCode", serviceCode);
  read("countryCode", countryCode);
  read("contextGUID", contextGuid);
  read("contextInit", contextInit);
  QELTWrapper* qelt = QELTWrapper::getInstance();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  qelt->userGuid = userGuid;
  ravix->setUserGuid(userGuid);
  ravix->setServiceLevel(serviceLevel);
  ravix->setServiceCode(serviceCode);
  qelt->countryCode = countryCode;
  ravix->setCountryCode(countryCode);
  // A packet without a context GUID would leave the run with an empty one: the one there is stays.
  if (!contextGuid.empty()) context_.applicationContext().getLaunchConfig().setContextGuid(contextGuid, contextInit);
}

// Both strings start empty and stay so when the document does not parse; the view is called all
// the same, so its handlers must cope with an empty message.
void MessageGateway::onOtherViewMediatorMessage(const std::string& xml, bool fromView) {
  std::string message;
  std::string data;
  QUILUtils::XMLParser document;
  if (document.initWithXMLString(xml)) {
    document.stringValueForXQuery("/msg/message", message);
    document.stringValueForXQuery("/msg/data", data);
  }
  log(quil::QUIL_LOG_INFO, "Message received from other viewMediator: '%s' fromView:%d", message.c_str(), fromView);
  WorkflowView& view = context_.viewMediator();
  // A message that came from the other process's view is handled here as if from a view; the other
  // kind is passed on to this process's own view.
  if (fromView) {
    view.onMessageFromView(message, data);
  } else {
    view.sendMessageToView(message, data);
  }
}
