// The host side of the apps-panel tests: a small AppletMessageManager that plays the installer's applet host for an
// AppsPanelInterface. It records every message it sends; with a core it sends them to the core (AppletCoreLibrary)
// and hands the panel's messages (source "AppsPanel_BL") that the core delivers to processAppsPanelMessage, without
// one it answers from a table. Also: a progress sink that keeps copies of the records, and one-line descriptions of
// records and of the documents the host sends, for tables of expected outcomes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "applet_host/applet_core_library.h"
#include "applet_host/apps_panel_interface.h"
#include "applet_host/sdk/applet_message_manager.h"
#include "foundation/xml_parser.h"
#include "workflow/product_progress_record.h"

namespace apps_panel_test {

// The safety net of every wait: a broken test fails instead of hanging.
inline constexpr std::chrono::seconds kWaitLimit{30};

// What the stand-in panel sends the host when its scenario is over (never handed to the panel host).
inline constexpr char kScenarioEndedMessage[] = "ScenarioEnded";

// --- The panel's payloads, and the workflow's actions ---

inline std::string Element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}
// An UpdateUI "productsAppListChanged" with one product object of these fields.
inline std::string ProductChange(const std::string& fields) {
  return "<xmldata><propertyChange><propertyID>productsAppListChanged</propertyID><data><productsInfo><objects>"
         "<object>" + fields + "</object></objects></productsInfo></data></propertyChange></xmldata>";
}
// An UpdateUI "productsAppErrorGlobal" with the panel-wide object of these fields.
inline std::string GlobalError(const std::string& fields) {
  return "<xmldata><propertyChange><propertyID>productsAppErrorGlobal</propertyID><data><object>" + fields +
         "</object></data></propertyChange></xmldata>";
}
inline std::string Popup(const std::string& fields) { return "<xmldata><data>" + fields + "</data></xmldata>"; }
inline std::string ConflictPopup(const std::string& context) {
  return Popup(Element("popupContext", context) + Element("style", "ConflictingProcess") +
               Element("bodyText", "Close it: Photo Studio"));
}

struct Message {
  std::string name;
  std::string payload;
};

// An action of the workflow; each text may be null.
struct Action {
  Action(const char* name, const char* userName = nullptr, const char* password = nullptr,
         const char* dialogResponse = nullptr, std::string productContext = std::string())
      : action(name), proxyUserName(userName), proxyPassword(password), fileDialogResponse(dialogResponse),
        context(std::move(productContext)) {}

  const char* action;
  const char* proxyUserName;
  const char* proxyPassword;
  const char* fileDialogResponse;
  std::string context;
};

inline int Act(AppsPanelInterface& panel, const Action& action) {
  ProductActionRequest request;
  request.action = action.action;
  request.proxyUserName = action.proxyUserName;
  request.proxyPassword = action.proxyPassword;
  request.fileDialogResponse = action.fileDialogResponse;
  return panel.handleProductAction(request, action.context);
}

// --- What the host saw ---

// A record as the sink saw it, its texts copied.
struct SeenRecord {
  float progress = 0.0f;
  ProductProgressType type = ProductProgressType::kHostProgress;
  uint32_t errorCode = 0;
  bool isErrorResumable = false;
  std::optional<std::string> subErrorCode;
  std::optional<std::string> moreInfoLink;
  std::optional<std::string> errorParamXML;
  std::optional<std::string> context;
};

inline std::optional<std::string> Copy(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// The value of an element of an XML text; "" when absent or not XML.
inline std::string XmlValue(const std::string& xml, const std::string& query) {
  QUILUtils::XMLParser document;
  std::string value;
  if (document.initWithXMLString(xml)) document.stringValueForXQuery(query, value);
  return value;
}

// "2:37" for progress, "3:100", "4:131" for an error (with " conflictingProcess='...'" or " driveName='...'" when
// its parameters name one), "5:<context>".
inline std::string Describe(const SeenRecord& record) {
  const int type = static_cast<int>(record.type);
  std::string text = std::to_string(type) + ":";
  switch (record.type) {
    case ProductProgressType::kError: {
      text += std::to_string(record.errorCode);
      const std::string params = record.errorParamXML.value_or("");
      for (const char* element : {"conflictingProcess", "driveName"}) {
        QUILUtils::XMLParser document;
        if (document.initWithXMLString(params) && document.nodeExistsXQuery(std::string("/params/") + element)) {
          text += std::string(" ") + element + "='" + XmlValue(params, std::string("/params/") + element) + "'";
        }
      }
      break;
    }
    case ProductProgressType::kForeignInstallCancelled: text += record.context.value_or("(null)"); break;
    default: text += std::to_string(static_cast<int>(record.progress)); break;
  }
  return text;
}

class RecordingSink {
 public:
  AppsPanelInterface::ProgressSink Sink() {
    return [this](const ProductProgressRecord& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back({record.progress, record.type, record.errorCode, record.isErrorResumable,
                          Copy(record.subErrorCode), Copy(record.moreInfoLink), Copy(record.errorParamXML),
                          Copy(record.context)});
      changed_.notify_all();
      return 0;
    };
  }
  std::vector<SeenRecord> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<std::string> Descriptions() const {
    std::vector<std::string> texts;
    for (const SeenRecord& record : Records()) texts.push_back(Describe(record));
    return texts;
  }
  // Waits until `count` records satisfy the predicate; true when they did.
  bool WaitFor(const std::function<bool(const SeenRecord&)>& predicate, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] {
      size_t matching = 0;
      for (const SeenRecord& record : records_) matching += predicate(record) ? 1 : 0;
      return matching >= count;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenRecord> records_;
};

// A message the host sent.
struct SentMessage {
  std::string targetType;
  std::string targetAppletID;
  std::string name;
  std::string payload;
  bool isAsync = false;
};

// One line for a message the host sent to the panel: "UserAction propertyID=... event=click componentID=... ..."
// (the answer's fields in document order), "proxyCredentialsUpdated user='..' password='..' save=false", or the
// name and the payload for any other.
inline std::string Describe(const SentMessage& message) {
  QUILUtils::XMLParser document;
  if (message.name == kUserActionMessage && document.initWithXMLString(message.payload)) {
    std::string text = message.name;
    std::string propertyID;
    if (document.stringValueForXQuery("/propertyChange/propertyID", propertyID)) text += " propertyID=" + propertyID;
    int count = 0;
    void* list = document.getNodeListForXQuery("/propertyChange/data/applet/CommandLineArguments/*", &count);
    for (int i = 0; i < count; ++i) {
      for (const auto& [name, value] : document.getMapOfNode(document.getNodeAtIndexFromNodeList(list, i))) {
        text += " " + name + "=" + value;
      }
    }
    return text;
  }
  if (message.name == kProxyCredentialsUpdatedMessage && document.initWithXMLString(message.payload)) {
    return message.name + " user='" + XmlValue(message.payload, "/proxy-preferences/proxy-user") + "' password='" +
           XmlValue(message.payload, "/proxy-preferences/proxy-password") +
           "' save=" + XmlValue(message.payload, "/proxy-preferences/fSaveProxyCredentials");
  }
  return message.name + " " + message.payload;
}

class PanelHost : public VaskSDK::AppletMessageManager {
 public:
  // Without a core the host answers each message name from `replies` ("" otherwise).
  explicit PanelHost(AppletCoreLibrary* core = nullptr) : core_(core) {
    appletID = "LMIM";
    appletVersion = "1.0";
    appletInstanceID = "PANEL-TEST-HOST";
    mInstances[appletInstanceID] = this;
  }
  ~PanelHost() override { finalize(nullptr); }

  void SetPanel(AppsPanelInterface* panel) {
    std::lock_guard<std::mutex> lock(mutex_);
    panel_ = panel;
  }
  void SetReply(const std::string& name, const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[name] = reply;
  }

  std::string sendMessage(VaskSDK::MessageObject& message) override {
    fillSourceFields(message);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(
          {message.targetType, message.targetAppletID, message.messageName, message.payload, message.isAsync});
      if (core_ == nullptr) {
        auto reply = replies_.find(message.messageName);
        return reply != replies_.end() ? reply->second : std::string();
      }
    }
    return core_->processMessage(message.convertToMessageStruct());
  }

  bool processMessage(const VaskSDK::MessageStruct* message, VaskSDK::AppletMessageOutput& output) override {
    if (message == nullptr) return false;
    const VaskSDK::MessageObject object(*message);
    AppsPanelInterface* panel = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (object.sourceAppletID != kAppsPanelAppletID) return false;
      if (object.messageName == kScenarioEndedMessage) {
        scenarioEnded_ = true;
        changed_.notify_all();
        return true;
      }
      panel = panel_;
    }
    const int result = panel != nullptr ? panel->processAppsPanelMessage(object.messageName, object.payload) : -1;
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    changed_.notify_all();
    output.text.clear();
    return true;
  }

  // The function the core calls the host with.
  static const char* HostFunction(const VaskSDK::MessageStruct* message, VaskSDK::ReplyFreeFunction* freeSlot) {
    VaskSDK::AppletMessageOutput output;
    if (AppletMessageManager* host = GetInstance(nullptr)) host->processMessage(message, output);
    return output.GetOutput(freeSlot);
  }

  std::vector<SentMessage> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // The messages sent to the panel, described (see Describe).
  std::vector<std::string> SentToPanel() const {
    std::vector<std::string> texts;
    for (const SentMessage& message : Sent()) {
      if (message.targetAppletID == kAppsPanelAppletID) texts.push_back(Describe(message));
    }
    return texts;
  }
  // What processAppsPanelMessage returned for each message the core delivered.
  std::vector<int> Results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  // Forgets what was sent and delivered, and that a scenario ended.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
    results_.clear();
    scenarioEnded_ = false;
  }
  bool WaitForResults(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return results_.size() >= count; });
  }
  bool WaitForScenarioEnd(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return scenarioEnded_; });
  }

 private:
  AppletCoreLibrary* core_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  AppsPanelInterface* panel_ = nullptr;
  std::map<std::string, std::string> replies_;
  std::vector<SentMessage> sent_;
  std::vector<int> results_;
  bool scenarioEnded_ = false;
};

}  // namespace apps_panel_test
