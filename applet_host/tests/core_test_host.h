// The host side of the applet-host tests: a small AppletMessageManager whose sending goes to the core through
// AppletCoreLibrary, the host function handed to the core, and the sandbox layout the stand-in core reads
// (the initialisation XML, "scenario.xml" and "record.xml" beside the core).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "applet_host/applet_core_library.h"
#include "applet_host/sdk/applet_message_manager.h"
#include "foundation/xml_parser.h"

namespace applet_host_test {

// Answers "HostQuestion" with "host answer: <payload>" and takes "FromCoreThread", noting the thread of each.
class TestHost : public VaskSDK::AppletMessageManager {
 public:
  explicit TestHost(AppletCoreLibrary& core) : core_(core) {
    appletID = "LMIM";
    appletVersion = "1.0";
    appletInstanceID = "TEST-HOST";
    methodHandlers["HostQuestion"] = {static_cast<MethodOperation>(&TestHost::HostQuestion), nullptr};
    methodHandlers["FromCoreThread"] = {static_cast<MethodOperation>(&TestHost::FromCoreThread), nullptr};
    mInstances[appletInstanceID] = this;
  }
  ~TestHost() override { finalize(nullptr); }

  std::string sendMessage(VaskSDK::MessageObject& message) override {
    fillSourceFields(message);
    return core_.processMessage(message.convertToMessageStruct());
  }

  // The function the core calls the host with: the registered host dispatches, its reply goes back by GetOutput.
  static const char* HostFunction(const VaskSDK::MessageStruct* message, VaskSDK::ReplyFreeFunction* freeSlot) {
    VaskSDK::AppletMessageOutput output;
    if (AppletMessageManager* host = GetInstance(nullptr)) host->processMessage(message, output);
    return output.GetOutput(freeSlot);
  }

  // Waits (bounded, as a safety net only) until the core's own thread delivered "FromCoreThread".
  bool WaitForCoreThreadMessage(std::string& payload, std::thread::id& thread) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(30), [this] { return fromCoreThread_; })) return false;
    payload = coreThreadPayload_;
    thread = coreThread_;
    return true;
  }

  std::vector<std::thread::id> questionThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return questionThreads_;
  }

 private:
  VaskSDK::AppletMessageOutput HostQuestion(const std::string& payload) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      questionThreads_.push_back(std::this_thread::get_id());
    }
    VaskSDK::AppletMessageOutput output;
    output.text = "host answer: " + payload;
    return output;
  }
  VaskSDK::AppletMessageOutput FromCoreThread(const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    fromCoreThread_ = true;
    coreThreadPayload_ = payload;
    coreThread_ = std::this_thread::get_id();
    arrived_.notify_all();
    VaskSDK::AppletMessageOutput output;
    output.text = "host took it";
    return output;
  }

  AppletCoreLibrary& core_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool fromCoreThread_ = false;
  std::string coreThreadPayload_;
  std::thread::id coreThread_;
  std::vector<std::thread::id> questionThreads_;
};

// The initialisation XML the stand-in core reads: where it lies and where applets lie.
inline std::string InitializationXml(const std::string& corePath, const std::string& vozPath) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  void* paths = nullptr;
  std::string xml;
  document.initWithXMLString("<Application/>");
  document.getRootNode(root);
  document.addAttributeToNode(root, "ApplicationID", "BRIX");
  document.addChildToNode("CorePath", corePath, root);
  document.addChildToNode("VozPaths", "", root, paths);
  document.addChildToNode("VozPath", vozPath, paths);
  document.addChildToNode("PrimaryVozPath", vozPath, paths);
  document.getXMLString(xml);
  return xml;
}

// The stand-in core's record, beside the core.
class CoreRecord {
 public:
  explicit CoreRecord(const std::string& corePath) {
    loaded_ = document_.initWithXMLPath(corePath.substr(0, corePath.rfind('/')) + "/record.xml");
  }
  bool loaded() const { return loaded_; }
  std::vector<std::string> Values(const std::string& query) {
    std::vector<std::string> values;
    document_.stringValueListForXQuery(query, values, nullptr);
    return values;
  }
  int Count(const std::string& query) {
    int count = 0;
    document_.getNodeListForXQuery(query, &count);
    return count;
  }

 private:
  QUILUtils::XMLParser document_;
  bool loaded_ = false;
};

}  // namespace applet_host_test
