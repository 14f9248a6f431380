// LMIMMessageManager: what the host answers the core and the applets, and the panel's other messages handed to
// the panel host. Replies are never logged: the profile XML carries the user's access and refresh tokens.
#include <json/json.h>

#include <cstring>

#include "applet_host/applet_host_context.h"
#include "applet_host/internal/json_text.h"
#include "applet_host/internal/lmim_log.h"
#include "applet_host/lmim_message_manager.h"
#include "foundation/xml_parser.h"

namespace {

using applet_host_internal::ParseJson;
using applet_host_internal::ScalarText;
using lmim_log::kLevelInfo;
using lmim_log::kLevelWarn;
using lmim_log::Log;

constexpr char kGetUserProfileXmlMessage[] = "GetUserProfileXml";
constexpr char kGetDataForServiceMessage[] = "getDataforService";
constexpr char kGetClientIDMessage[] = "getTAVOClientID";
constexpr char kGetActionsForIdMessage[] = "GetActionsForId";

constexpr char kServiceNameQuery[] = "/Service/name";
constexpr char kProductService[] = "product";
constexpr char kActionListIDQuery[] = "//data/actionListID";
constexpr char kPhaseQuery[] = "//data/phase";

constexpr char kSendingProductDataMessage[] = "Sending product data to apps panel";
constexpr char kProfileNotBuiltMessage[] = "Could not build the user profile XML; nothing sent.";

// The profile document: element and JSON member, in order.
constexpr char kProfileDocument[] = "<profileData></profileData>";
// A null member marks an element whose text is worked out in userProfileXml, which picks the rule
// by the element's name. A new null row needs a branch there too, or its element is written with
// empty text.
constexpr const char* kProfileFields[][2] = {
    {"Name", "name"},
    {"Email", "email"},
    {"UserID", "userId"},
    {"UserGuid", nullptr},  // userId up to its last "@"
    {"FirstName", "first_name"},
    {"LastName", "last_name"},
    {"DisplayName", "displayName"},
    {"CountryCode", "countryCode"},
    {"MrktPermEmail", "mrktPermEmail"},
    {"MrktPerm", "mrktPerm"},
    {"AccessToken", "access_token"},
    {"RefreshToken", "refresh_token"},
    {"DeviceID", nullptr},  // the sign-in client's device id
    {"AccountType", "account_type"},
};
constexpr char kUserIdMember[] = "userId";
constexpr char kUserGuidElement[] = "UserGuid";
constexpr char kDeviceIdElement[] = "DeviceID";
constexpr char kServiceAccountsMember[] = "serviceAccounts";
constexpr char kServiceAccountsElement[] = "serviceAccounts";
constexpr char kServiceAccountElement[] = "serviceAccount";
constexpr const char* kServiceAccountFields[] = {"serviceCode", "serviceStatus", "serviceLevel"};
constexpr char kOrgIdsMember[] = "zephAppendedOrgIds";
constexpr char kOrgIdsDocument[] = "<OrgIDs/>";
constexpr char kOrgIdElement[] = "OrgID";

// A member's value as element text: strings as they are, numbers and booleans as their text, anything else "".
std::string MemberText(const Json::Value& object, const char* name) {
  // Json::Value::find accepts only an object or a null value, and the entries of the service
  // accounts array may be of any type, so the type is tested first.
  if (!object.isObject()) return std::string();
  const Json::Value* member = object.find(name, name + std::strlen(name));
  return member == nullptr ? std::string() : ScalarText(*member);
}

// The array member, or null when absent or of another type.
const Json::Value* ArrayMember(const Json::Value& object, const char* name) {
  // Unlike MemberText this has no type test: the caller must pass an object, which userProfileXml
  // has made sure of before its calls.
  const Json::Value* member = object.find(name, name + std::strlen(name));
  return member != nullptr && member->isArray() ? member : nullptr;
}

// Cuts at the last "@", so "ab@cd@ef" gives "ab@cd". An id without "@" gives an empty text, not
// the whole id.
std::string UserGuid(const std::string& userId) {
  const size_t at = userId.rfind('@');
  return at == std::string::npos ? std::string() : userId.substr(0, at);
}

}  // namespace

// Dispatches on the message name first and on the sender second, so a panel message bearing one of
// the four names is answered here and does not reach the panel host. True means the message was
// taken, even when the reply is empty; false is left for a null message and for an unknown name
// from another sender.
bool LMIMMessageManager::processMessage(const VaskSDK::MessageStruct* message, VaskSDK::AppletMessageOutput& output) {
  if (message == nullptr) return false;
  const VaskSDK::MessageObject object(*message);
  const std::string& name = object.messageName;
  if (name == kGetUserProfileXmlMessage) {
    output.text = userProfileXml();
  } else if (name == kGetDataForServiceMessage) {
    output.text = dataForService(object.payload);
  } else if (name == kGetClientIDMessage) {
    output.text = kInstallerIdentityClientID;
  } else if (name == kGetActionsForIdMessage) {
    output.text = actionsForId(object.payload);
  } else if (object.sourceAppletID == kAppsPanelAppletID) {
    output.text.clear();
    // The panel host gets the name and payload but no output, so the sender's reply stays the
    // empty text set just above.
    appsPanel_->processAppsPanelMessage(name, object.payload);
  } else {
    output.text.clear();
    return false;
  }
  return true;
}

// Answers with the whole catalogue text when the payload names the product service. A payload that
// is not XML, lacks the name or names another service gets an empty reply and no log line.
std::string LMIMMessageManager::dataForService(const std::string& payload) const {
  QUILUtils::XMLParser document;
  std::string service;
  if (!document.initWithXMLString(payload) || !document.stringValueForXQuery(kServiceNameQuery, service) ||
      service != kProductService) {
    return std::string();
  }
  Log(kLevelInfo, kSendingProductDataMessage);
  return productsDataCopy();
}

std::string LMIMMessageManager::actionsForId(const std::string& payload) const {
  {
    // This first lock only serves the early exit, which spares parsing when there are no lists.
    // The mutex is let go while the payload is parsed and taken again for the lookup, so the lists
    // may have changed in between; the lookup therefore assumes nothing from this check.
    std::lock_guard<std::mutex> guard(dataMutex_);
    if (data_.actionsById.empty()) return std::string();
  }
  QUILUtils::XMLParser document;
  std::string listID;
  std::string phase;
  if (!document.initWithXMLString(payload)) return std::string();
  // Neither query's result is checked: an id or a phase that is not a key of the lists ends in an
  // empty reply below.
  document.stringValueForXQuery(kActionListIDQuery, listID);
  document.stringValueForXQuery(kPhaseQuery, phase);
  std::lock_guard<std::mutex> guard(dataMutex_);
  const auto list = data_.actionsById.find(listID);
  if (list == data_.actionsById.end()) return std::string();
  const auto actions = list->second.find(phase);
  return actions == list->second.end() ? std::string() : actions->second;
}

// Builds the reply in three parts: the fixed fields, the service accounts and the organisation
// ids. The flag "built" runs through all of them, so the first failure skips the remaining steps
// and an empty text is returned rather than a partial document. A profile that is not a JSON
// object returns early, without the warning logged at the end.
std::string LMIMMessageManager::userProfileXml() {
  Json::Value profile;
  if (!ParseJson(context_.getProfileJson(), profile) || !profile.isObject()) return std::string();

  QUILUtils::XMLParser document;
  void* root = nullptr;
  bool built = document.initWithXMLString(kProfileDocument) && document.getRootNode(root);
  for (const auto& [element, member] : kProfileFields) {
    if (!built) break;
    std::string text;
    if (member != nullptr) {
      text = MemberText(profile, member);
    } else if (std::strcmp(element, kUserGuidElement) == 0) {
      text = UserGuid(MemberText(profile, kUserIdMember));
    } else if (std::strcmp(element, kDeviceIdElement) == 0) {
      text = context_.getDeviceId();
    }
    built = document.addChildToNode(element, text, root);
  }

  const Json::Value* accounts = ArrayMember(profile, kServiceAccountsMember);
  // An absent or empty array leaves the list element out altogether instead of writing an empty
  // one.
  if (built && accounts != nullptr && !accounts->empty()) {
    void* list = nullptr;
    built = document.addChildToNode(kServiceAccountsElement, "", root, list);
    for (Json::ArrayIndex i = 0; built && i < accounts->size(); ++i) {
      void* account = nullptr;
      built = document.addChildToNode(kServiceAccountElement, "", list, account);
      for (const char* field : kServiceAccountFields) {
        // A field missing from an account still gets its element, with empty text, so each account
        // written in full has the same three children.
        built = built && document.addChildToNode(field, MemberText((*accounts)[i], field), account);
      }
    }
  }

  const Json::Value* orgIds = ArrayMember(profile, kOrgIdsMember);
  if (built && orgIds != nullptr && !orgIds->empty()) {
    // The ids are gathered in a document of their own and its root is then attached to the profile
    // in one step. That root is a node of orgs, so it must be attached before orgs goes out of
    // scope.
    QUILUtils::XMLParser orgs;
    void* orgsRoot = nullptr;
    built = orgs.initWithXMLString(kOrgIdsDocument) && orgs.getRootNode(orgsRoot);
    for (Json::ArrayIndex i = 0; built && i < orgIds->size(); ++i) {
      built = orgs.addChildToNode(kOrgIdElement, ScalarText((*orgIds)[i]), orgsRoot);
    }
    built = built && document.addChildToNode(orgsRoot, root);
  }

  std::string xml;
  // Only the fixed message is logged, never the profile or the partly built document, since both
  // can hold tokens.
  if (!built || !document.getXMLString(xml)) {
    Log(kLevelWarn, kProfileNotBuiltMessage);
    return std::string();
  }
  return xml;
}
