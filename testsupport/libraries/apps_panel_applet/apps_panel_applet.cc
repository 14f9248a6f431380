// The stand-in of the apps-panel applet "AppsPanel_BL.so", for tests of the installer's apps-panel host. The
// stand-in core loads it from "<PrimaryVozPath>/Applets/AppsPanel_BL/". It is a party of the applet protocol on
// the applet SDK: an AppletMessageManager with a handler object ("UserContextData") and method handlers for
// "ProcessCommandLine", "proxyCredentialsUpdated", "UserAction" and "ShowFileOpenDialog_Response".
//
// A "ProcessCommandLine" whose mode is "zephProductInstall" starts, once, a thread of the applet's own that plays
// "scenario.xml" from the applet's folder (internal/panel_scenario.h): it sends the scenario's messages to the host
// through the gateway the core gave it (as applet messages to "LMIM", which the core hands to the host), waits for
// the host's answers, installs the product where a scenario's <install> step says, and at its end sends
// "ScenarioEnded". What it received is recorded in "record.xml" beside it (internal/panel_record.h).
//
// The install step runs as the process runs: as root it installs directly (product_install.h); otherwise, when the
// core named a helper bridge (the "helperBridgeName" of the panel's initialisation arguments), it asks the install
// helper waiting at that pipe to install it as root (helper_requests.h). Either way the result is recorded. As
// root it has no use for that helper: it greets it as the scenario starts, so that the helper ends now instead of
// waiting out its time for a client that never comes.
//
// Only the three entry points leave the module (a version script; the SDK copy inside never binds to the host's).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "applet_host/sdk/applet_message_handler.h"
#include "applet_host/sdk/applet_message_manager.h"
#include "foundation/xml_parser.h"
#include "testsupport/libraries/apps_panel_applet/internal/panel_record.h"
#include "testsupport/libraries/apps_panel_applet/internal/panel_scenario.h"
#include "testsupport/libraries/product_install/helper_requests.h"
#include "testsupport/libraries/product_install/product_install.h"

namespace {

using apps_panel_stand_in::Branch;
using apps_panel_stand_in::PanelRecord;
using apps_panel_stand_in::Scenario;
using apps_panel_stand_in::Step;
using VaskSDK::AppletMessageManager;
using VaskSDK::AppletMessageOutput;

constexpr char kHostAppletID[] = "LMIM";
constexpr char kHostAppletVersion[] = "1.0";
constexpr char kProductInstallMode[] = "zephProductInstall";
constexpr char kModeQuery[] = "//CommandLineArguments/mode";
constexpr char kHelperBridgeNameQuery[] = "//CommandLineArguments/helperBridgeName";
constexpr char kUserAction[] = "UserAction";
constexpr char kProxyCredentialsUpdated[] = "proxyCredentialsUpdated";
constexpr char kScenarioEnded[] = "ScenarioEnded";  // for the tests' host, which keeps it from the panel host
// How long a root panel's greeting waits for the helper to open its end: the helper waits at its pipe before the
// panel starts, so one that has not opened by then is not there.
constexpr std::chrono::milliseconds kGreetingOpen{5000};

struct Inbound {
  std::string name;
  std::string payload;
};

class AppsPanelApplet;

class PanelHandler : public VaskSDK::AppletMessageHandler {
 public:
  explicit PanelHandler(PanelRecord& record) : record_(record) {}
  AppletMessageOutput UserContextData(const std::string& payload) override {
    record_.Add("received", payload, {{"name", "UserContextData"}});
    return {};
  }

 private:
  PanelRecord& record_;
};

class AppsPanelApplet : public AppletMessageManager {
 public:
  AppsPanelApplet() {
    setHandler(std::make_unique<PanelHandler>(record_));
    methodHandlers["ProcessCommandLine"] = {static_cast<MethodOperation>(&AppsPanelApplet::ProcessCommandLine),
                                            nullptr};
    methodHandlers[kProxyCredentialsUpdated] = {
        static_cast<MethodOperation>(&AppsPanelApplet::ProxyCredentialsUpdated), nullptr};
    methodHandlers[kUserAction] = {static_cast<MethodOperation>(&AppsPanelApplet::UserAction), nullptr};
    methodHandlers["ShowFileOpenDialog_Response"] = {
        static_cast<MethodOperation>(&AppsPanelApplet::ShowFileOpenDialogResponse), nullptr};
  }
  ~AppsPanelApplet() override { Stop(); }

  bool initialize(const char* xml, VaskSDK::InitializationStructure* init) override {
    const bool initialized = AppletMessageManager::initialize(xml, init);
    record_.SetPath(appletDIR + "/" + apps_panel_stand_in::kRecordFileName);
    QUILUtils::XMLParser arguments;
    if (xml != nullptr && arguments.initWithXMLString(xml)) {
      arguments.stringValueForXQuery(kHelperBridgeNameQuery, helperBridgeName_);
    }
    return initialized;
  }

  // Ends a running scenario (its waits end at once), joins its thread and writes the record.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (player_.joinable()) player_.join();
    record_.Write();
  }

  void Finalize() {
    record_.Add("finalize", "");
    Stop();
    finalize("");
  }

 private:
  AppletMessageOutput ProcessCommandLine(const std::string& payload) {
    record_.Add("received", payload, {{"name", "ProcessCommandLine"}});
    QUILUtils::XMLParser document;
    std::string mode;
    if (!document.initWithXMLString(payload) || !document.stringValueForXQuery(kModeQuery, mode) ||
        mode != kProductInstallMode) {
      return {};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || stopping_) return {};
    started_ = true;
    scenario_ = apps_panel_stand_in::ReadScenario(appletDIR + "/" + apps_panel_stand_in::kScenarioFileName);
    player_ = std::thread([this] { Play(); });
    return {};
  }
  AppletMessageOutput ProxyCredentialsUpdated(const std::string& payload) {
    return Take(kProxyCredentialsUpdated, payload);
  }
  AppletMessageOutput UserAction(const std::string& payload) { return Take(kUserAction, payload); }
  AppletMessageOutput ShowFileOpenDialogResponse(const std::string& payload) {
    record_.Add("received", payload, {{"name", "ShowFileOpenDialog_Response"}});
    return {};
  }

  // An answer of the host: recorded, and kept for the scenario's expects once the scenario runs.
  AppletMessageOutput Take(const char* name, const std::string& payload) {
    record_.Add("received", payload, {{"name", name}});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (started_) inbox_.push_back({name, payload});
    }
    changed_.notify_all();
    return {};
  }

  // Plays the scenario, writes the record and tells the host the scenario is over (unless the applet is stopping).
  void Play() {
    if (geteuid() == 0 && !helperBridgeName_.empty()) {
      stand_in_product::HelperClientTimings timings;
      timings.open = kGreetingOpen;
      std::string error;
      if (stand_in_product::GreetHelper(helperBridgeName_, error, timings)) {
        record_.Add("helper-greeted", "");
      } else {
        record_.Add("helper-greeting-failed", error);
      }
    }
    if (Run(scenario_.steps)) record_.Add("end", "");
    record_.Write();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    sendAsyncMessageToApplet(kHostAppletID, kHostAppletVersion, kScenarioEnded, "");
  }

  // Runs the steps; false when the scenario ends (an end step, an unmatched expect, a stop).
  bool Run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::Kind::kSend:
          if (!Pause(step.delayMilliseconds)) return false;
          sendAsyncMessageToApplet(kHostAppletID, kHostAppletVersion, step.name, step.payload);
          record_.Add("sent", "", {{"name", step.name}});
          break;
        case Step::Kind::kExpect:
          if (!Expect(step)) return false;
          break;
        case Step::Kind::kRepeat:
          for (int i = 0; i < step.count; ++i) {
            if (!Run(step.steps)) return false;
          }
          break;
        case Step::Kind::kInstall:
          if (!Install(step)) return false;
          break;
        case Step::Kind::kEnd:
          record_.Add("end", "");
          return false;
      }
    }
    return true;
  }

  // Waits the delay unless stopped; false when stopped.
  bool Pause(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (milliseconds > 0) {
      changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
    }
    return !stopping_;
  }

  bool Expect(const Step& step) {
    Inbound message;
    bool arrived = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto next = [&] {
        while (!inbox_.empty()) {
          Inbound front = std::move(inbox_.front());
          inbox_.pop_front();
          if (step.name.empty() || front.name == step.name) {
            message = std::move(front);
            return true;
          }
        }
        return false;
      };
      arrived = changed_.wait_for(lock, std::chrono::milliseconds(step.timeoutMilliseconds),
                                  [&] { return stopping_ || next(); });
      if (stopping_) return false;
    }
    if (!arrived) {
      record_.Add("expected", "", {{"name", step.name}, {"branch", "timeout"}});
      return Run(step.onTimeout);
    }
    QUILUtils::XMLParser document;
    const bool parsed = document.initWithXMLString(message.payload);
    for (size_t i = 0; i < step.branches.size(); ++i) {
      if (Matches(step.branches[i], document, parsed)) {
        record_.Add("expected", "", {{"name", message.name}, {"branch", std::to_string(i + 1)}});
        return Run(step.branches[i].steps);
      }
    }
    record_.Add("expected", "", {{"name", message.name}, {"branch", "unmatched"}});
    return false;
  }

  // Installs the step's product (through the install helper when the process is not root); when it cannot, runs the
  // step's failure steps and ends the scenario.
  bool Install(const Step& step) {
    std::string error;
    bool installed = false;
    if (geteuid() != 0 && !helperBridgeName_.empty()) {
      const stand_in_product::HelperAnswer answer =
          stand_in_product::InstallThroughHelper(helperBridgeName_, {step.product, step.version, step.folder});
      installed = answer.installed;
      error = answer.error;
    } else {
      installed = stand_in_product::InstallProduct({step.root, step.folder, step.product, step.version}, error);
    }
    if (installed) {
      record_.Add("installed", "", {{"product", step.product}});
      return true;
    }
    record_.Add("install-failed", error, {{"product", step.product}});
    Run(step.onFailure);
    return false;
  }

  static bool Matches(const Branch& branch, QUILUtils::XMLParser& document, bool parsed) {
    for (const auto& [name, expected] : branch.match) {
      std::string value;
      if (!parsed || !document.stringValueForXQuery("//" + name, value) || value != expected) return false;
    }
    return true;
  }

  PanelRecord record_{PanelRecord::Writes::kWhenAsked};
  std::string helperBridgeName_;  // set at initialisation; "" when the core named none
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool stopping_ = false;
  std::deque<Inbound> inbox_;
  Scenario scenario_;
  std::thread player_;
};

AppsPanelApplet* g_applet = nullptr;

// When the module goes without "finalize" (its core unloaded first), the scenario still ends before the code does.
struct ModuleGuard {
  ~ModuleGuard() {
    delete g_applet;
    g_applet = nullptr;
  }
} g_moduleGuard;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int initialize(const char* xml, VaskSDK::InitializationStructure* init) {
  try {
    if (g_applet != nullptr) return 0;
    g_applet = new AppsPanelApplet();
    g_applet->initialize(xml, init);
    return VaskSDK::kEntryPointSuccess;
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) const char* processMessage(const VaskSDK::MessageStruct* message,
                                                                  VaskSDK::ReplyFreeFunction* freeSlot) {
  try {
    AppletMessageOutput output;
    if (g_applet != nullptr) g_applet->processMessage(message, output);
    return output.GetOutput(freeSlot);
  } catch (...) {
    if (freeSlot != nullptr) *freeSlot = nullptr;
    return "";
  }
}

__attribute__((visibility("default"))) int finalize(const char*) {
  try {
    if (g_applet == nullptr) return 0;
    g_applet->Finalize();
    delete g_applet;
    g_applet = nullptr;
    return VaskSDK::kEntryPointSuccess;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
