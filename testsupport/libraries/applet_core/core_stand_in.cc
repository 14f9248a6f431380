// The stand-in of the applet platform's core library, "Core.so", for tests of the installer's applet host. It
// answers the host as the real core does: "initialize" keeps the host's message function, "processMessage" answers
// the core's own messages ("LoadApplet", "UnloadApplet", "GetCurrentApplicationVersion", ...) and delivers "Applet"
// and "CmdCtr" messages to the applets it loaded; what an applet sends to no loaded applet goes to the host, on the
// applet's thread. "scenario.xml" beside the core (the folder of the initialisation XML's CorePath) says how it
// behaves (internal/scenario.h); "record.xml" beside it records what it saw (internal/record.h).
//
// Applets are modules "<VozPath>/Applets/<appletID>/<appletID>.so" (PrimaryVozPath first, then each VozPath),
// loaded with plain dlopen as the outside party this stands for. Each exports the three entry points of
// applet_host/sdk/message_struct.h: "initialize" gets a <CommandLineArguments> document (appletID, appletVersion,
// appletInstanceID, appletDIR, isHighDPI, and helperBridgeName once the host's "ProcessCommandLine" named it) and an
// InitializationStructure whose message function is this core's router; "processMessage" gets the messages for it;
// "finalize" is called with "" when it is unloaded.
//
// Only the three entry points leave the module (a version script; the SDK copy inside never binds to the host's).
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "applet_host/sdk/applet_message_output.h"
#include "applet_host/sdk/external_gateway.h"
#include "applet_host/sdk/message_object.h"
#include "applet_host/sdk/message_struct.h"
#include "foundation/command_line_parser.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"
#include "testsupport/libraries/applet_core/internal/record.h"
#include "testsupport/libraries/applet_core/internal/scenario.h"

namespace {

using applet_core_stand_in::HostCall;
using applet_core_stand_in::Record;
using applet_core_stand_in::Scenario;
using VaskSDK::InitializationStructure;
using VaskSDK::MessageObject;
using VaskSDK::MessageStruct;
using VaskSDK::ReplyFreeFunction;

constexpr char kEmptyReply[] = "";
constexpr char kNotXmlReply[] = "the core could not load the applet";
constexpr char kNoInstanceIDReply[] = "<applet/>";
constexpr char kUnloadedReply[] = "true";
constexpr char kNotUnloadedReply[] = "false";
constexpr char kAppletsFolder[] = "/Applets/";
constexpr char kModuleSuffix[] = ".so";

constexpr char kCorePathQuery[] = "//CorePath";
constexpr char kPrimaryVozPathQuery[] = "//VozPaths/PrimaryVozPath";
constexpr char kVozPathQuery[] = "//VozPaths/VozPath";
constexpr char kAppletIDQuery[] = "/applet/@appletID";
constexpr char kAppletVersionQuery[] = "/applet/@appletVersion";
constexpr char kInstanceIDQuery[] = "/applet/@instanceID";
constexpr char kHelperBridgeNameArgument[] = "helperBridgeName";
constexpr char kHelperBridgeNameQuery[] = "//CommandLineArguments/helperBridgeName";

// Owned through shared pointers: the core's map holds one and each running call into the applet
// holds another, so the module is closed only after the last call has returned. A copy would close
// the same handle twice, hence no copying.
struct LoadedApplet {
  std::string appletID;
  std::string appletVersion;
  std::string instanceID;
  void* handle = nullptr;
  VaskSDK::ProcessMessageEntryPoint process = nullptr;
  VaskSDK::FinalizeEntryPoint finalize = nullptr;
  // The applet's "initialize" receives the address of this member, so it has to live as long as
  // the module does.
  InitializationStructure init{};

  LoadedApplet() = default;
  LoadedApplet(const LoadedApplet&) = delete;
  LoadedApplet& operator=(const LoadedApplet&) = delete;
  // Also closes the module when LoadApplet gives up after dlopen, because its only pointer to the
  // applet then goes away.
  ~LoadedApplet() {
    if (handle != nullptr) dlclose(handle);
  }
};

// Decides what becomes of a message that matches no loaded applet: an applet's goes on to the
// host, the host's own is answered with "".
enum class From { kHost, kApplet };

// Declared ahead because the class hands out the addresses of both, while their bodies need
// TheCore, which is defined after the class.
const char* RouteFromApplet(const MessageStruct* message, ReplyFreeFunction* freeSlot);
bool FreeReply(const void* reply);

// "/opt/voz/Core.so" gives "/opt/voz". A path with no slash gives "", and so does "/Core.so";
// Initialize takes "" to mean that there is no folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// An applet ID names one folder and one file below it.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts; a missing path or a folder
  // does not.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One non-recursive mutex guards the tables and settings. It is held to copy or change them and
// released before an applet's code runs or a message goes to the host, since either may come back
// into ProcessMessage on the same thread and lock it again.
class StandInCore {
 public:
  // Destroying a std::thread that is still joinable ends the process, so threads left over when
  // "finalize" was never called are joined here.
  ~StandInCore() { JoinThreads(); }

  int Initialize(const char* xml, InitializationStructure* init) {
    const std::string text = xml != nullptr ? xml : "";
    QUILUtils::XMLParser document;
    std::string corePath;
    std::vector<std::string> vozPaths;
    if (document.initWithXMLString(text)) {
      document.stringValueForXQuery(kCorePathQuery, corePath);
      document.stringValueListForXQuery(kPrimaryVozPathQuery, vozPaths, nullptr);
      document.stringValueListForXQuery(kVozPathQuery, vozPaths, nullptr);
    }
    const std::string folder = FolderOf(corePath);
    // Without a folder the record is started with an empty path and the scenario keeps its
    // defaults.
    record_.Start(folder.empty() ? std::string() : folder + "/" + applet_core_stand_in::kRecordFileName);
    record_.Add("initialize", text);
    const Scenario scenario = folder.empty() ? Scenario()
                                             : applet_core_stand_in::ReadScenario(
                                                   folder + "/" + applet_core_stand_in::kScenarioFileName);
    {
      // The block ends before the delay and before StartHostCalls, which takes the same mutex.
      // When the host cannot be registered the answer is 0, whatever result the scenario names,
      // and no host calls start.
      std::lock_guard<std::mutex> lock(mutex_);
      scenario_ = scenario;
      vozPaths_ = vozPaths;
      if (!host_.registerHost(init)) return 0;
    }
    // Sleeps on the local copy of the scenario with the mutex free, so messages on other threads
    // are not held up by the delay.
    if (scenario.initializeDelayMilliseconds > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(scenario.initializeDelayMilliseconds));
    }
    // The calls start even when the scenario's result reports failure, and they may reach the host
    // before this function has returned.
    StartHostCalls(applet_core_stand_in::kOnInitialize);
    return scenario.initializeResult;
  }

  const char* ProcessMessage(const MessageStruct* record, ReplyFreeFunction* freeSlot, From from) {
    // Cleared first, so that each path returning constant or kept text leaves the receiver without
    // a free function.
    if (freeSlot != nullptr) *freeSlot = nullptr;
    if (record == nullptr) {
      record_.Add("nullMessage", "");
      return kEmptyReply;
    }
    const MessageObject message(*record);
    const bool toCore = message.targetType == VaskSDK::kTargetTypeCore;
    // This shared pointer keeps the module loaded for the whole call, even if another thread
    // unloads the applet meanwhile.
    std::shared_ptr<LoadedApplet> applet = toCore ? nullptr : FindApplet(message);
    const bool toHost = !toCore && applet == nullptr && from == From::kApplet;
    const char* delivered = toCore ? "core" : applet ? "applet" : toHost ? "host" : "nobody";
    // Recorded before delivery, so a message stands ahead of whatever it causes: the "LoadApplet"
    // message comes before its appletLoaded entry.
    record_.Add("message", message.payload,
                {{"via", from == From::kHost ? "host" : "applet"},
                 {"targetType", message.targetType},
                 {"targetAppletID", message.targetAppletID},
                 {"targetInstanceID", message.targetInstanceID},
                 {"sourceAppletID", message.sourceAppletID},
                 {"name", message.messageName},
                 {"isAsync", message.isAsync ? "1" : "0"},
                 {"delivered", delivered}});

    std::string reply;
    if (toCore) {
      reply = CoreMessage(message);
    } else if (applet) {
      // The applet's reply is taken over as a string together with the applet's own free function,
      // and the receiver gets the core's copy from Hand. What the receiver gives back therefore
      // ends in FreeReply and not in an applet that may be unloaded by then.
      ReplyFreeFunction appletFree = nullptr;
      const char* answer = applet->process != nullptr ? applet->process(record, &appletFree) : nullptr;
      reply = VaskSDK::TakeReply(answer, appletFree);
    } else if (toHost) {
      reply = host_.sendMessageToHost(message);
    }
    return Hand(reply, freeSlot);
  }

  int Finalize() {
    // The threads are joined first because the host may answer their calls by sending messages to
    // applets, which must still be loaded. This waits until the host has answered each of them.
    JoinThreads();
    std::map<std::string, std::shared_ptr<LoadedApplet>> applets;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Emptying the map under the lock lets the applets' "finalize" run without it. Anything an
      // applet sends to another applet from there finds none loaded and goes to the host.
      applets.swap(applets_);
    }
    for (auto& [instanceID, applet] : applets) {
      if (applet->finalize != nullptr) applet->finalize("");
      record_.Add("appletUnloaded", "", {{"instanceID", instanceID}});
    }
    record_.Add("finalize", "");
    return VaskSDK::kEntryPointSuccess;
  }

  bool Free(const void* reply) {
    // Reply numbers start at 1, so 0 can mean that the pointer was not found.
    int id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = outstanding_.find(reply);
      if (found != outstanding_.end()) {
        id = found->second;
        // Forgotten before the memory is released: once freed, the same address may be handed out
        // for a new reply on another thread, and erasing afterwards would drop that reply's entry.
        // A second call with the same pointer counts as a stray free.
        outstanding_.erase(found);
      }
    }
    if (id == 0) {
      record_.Add("strayFree", "");
      return false;
    }
    std::free(const_cast<void*>(reply));
    record_.Add("freed", "", {{"id", std::to_string(id)}});
    return true;
  }

 private:
  // The scenario's calls for a message start after it was handled, so one that follows
  // "LoadApplet" finds the applet already in the map. They run beside the reply and may reach the
  // host before it does.
  std::string CoreMessage(const MessageObject& message) {
    std::string reply;
    if (message.messageName == "LoadApplet") {
      reply = LoadApplet(message.payload);
    } else if (message.messageName == "UnloadApplet") {
      reply = UnloadApplet(message.payload);
    } else if (message.messageName == "GetCurrentApplicationVersion") {
      std::lock_guard<std::mutex> lock(mutex_);
      reply = scenario_.applicationVersion;
    } else if (message.messageName == "ProcessCommandLine") {
      KeepHelperBridgeName(message.payload);
    }
    // "ProcessCommandLine" (its helper bridge name kept), "SetMLMVersion", "SetPersonGuid" and the rest are answered
    // with "".
    StartHostCalls(message.messageName);
    return reply;
  }

  // The host's command line names the helper bridge: the pipe where the install helper waits for the applets.
  void KeepHelperBridgeName(const std::string& payload) {
    QUILUtils::XMLParser arguments;
    std::string name;
    // A payload that does not parse or names no bridge leaves the earlier name in place. Applets
    // loaded before a change keep the name they were given.
    if (!arguments.initWithXMLString(payload) || !arguments.stringValueForXQuery(kHelperBridgeNameQuery, name)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    helperBridgeName_ = name;
  }

  // Works from a snapshot of the settings, so that loading and initialising run without the mutex.
  // Failures on the way to a running applet are answered with "", and dropping the local pointer
  // closes a module already opened.
  std::string LoadApplet(const std::string& payload) {
    Scenario::LoadReply mode;
    std::vector<std::string> vozPaths;
    ApplicationLogHookFn logFunction;
    std::string helperBridgeName;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mode = scenario_.loadReply;
      vozPaths = vozPaths_;
      logFunction = host_.logFunction();
      helperBridgeName = helperBridgeName_;
    }
    // The two scripted failures are answered before the payload is looked at, so no module is
    // opened for them.
    if (mode == Scenario::LoadReply::kNotXml) return kNotXmlReply;
    if (mode == Scenario::LoadReply::kNoInstanceID) return kNoInstanceIDReply;

    QUILUtils::XMLParser request;
    auto applet = std::make_shared<LoadedApplet>();
    std::string requestedInstance;
    if (!request.initWithXMLString(payload) || !request.stringValueForXQuery(kAppletIDQuery, applet->appletID) ||
        !IsPlainName(applet->appletID)) {
      return kEmptyReply;
    }
    request.stringValueForXQuery(kAppletVersionQuery, applet->appletVersion);
    request.stringValueForXQuery(kInstanceIDQuery, requestedInstance);

    std::string modulePath;
    // The first candidate that opens wins; a file that dlopen refuses does not end the search.
    for (const std::string& vozPath : vozPaths) {
      const std::string candidate = vozPath + kAppletsFolder + applet->appletID + "/" + applet->appletID + kModuleSuffix;
      if (!IsRegularFile(candidate)) continue;
      // RTLD_NOW makes unresolved functions fail here and not in a later call. RTLD_LOCAL keeps
      // each applet's symbols to itself, which matters because all applets export the same three
      // names.
      applet->handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (applet->handle != nullptr) {
        modulePath = candidate;
        break;
      }
    }
    if (applet->handle == nullptr) return kEmptyReply;
    auto initializeApplet =
        reinterpret_cast<VaskSDK::InitializeEntryPoint>(dlsym(applet->handle, VaskSDK::kInitializeEntryPointName));
    applet->process = reinterpret_cast<VaskSDK::ProcessMessageEntryPoint>(
        dlsym(applet->handle, VaskSDK::kProcessMessageEntryPointName));
    applet->finalize =
        reinterpret_cast<VaskSDK::FinalizeEntryPoint>(dlsym(applet->handle, VaskSDK::kFinalizeEntryPointName));
    // "finalize" may be missing, and its callers check for that; the other two entry points are
    // required.
    if (initializeApplet == nullptr || applet->process == nullptr) return kEmptyReply;

    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A requested ID is used only while no loaded applet has it. Of two loads asking for "A",
      // the second gets a fresh GUID.
      if (!requestedInstance.empty() && applets_.count(requestedInstance) == 0) {
        applet->instanceID = requestedInstance;
      }
    }
    if (applet->instanceID.empty() && !StringUtils::GUIDString(applet->instanceID)) return kEmptyReply;

    QUILUtils::CommandLineParser arguments;
    arguments.setValueForArgument("appletID", applet->appletID);
    arguments.setValueForArgument("appletVersion", applet->appletVersion);
    arguments.setValueForArgument("appletInstanceID", applet->instanceID);
    arguments.setValueForArgument("appletDIR", FolderOf(modulePath));
    arguments.setValueForArgument("isHighDPI", "0");
    if (!helperBridgeName.empty()) arguments.setValueForArgument(kHelperBridgeNameArgument, helperBridgeName);
    std::string argumentsXml;
    arguments.getArgumentsXML(argumentsXml);
    applet->init = InitializationStructure{0, &RouteFromApplet, logFunction, nullptr, nullptr};
    // Called without the mutex because the applet may send messages from inside it. It is not in
    // the map yet, so a message it addresses to itself goes to the host.
    if (initializeApplet(argumentsXml.c_str(), &applet->init) != VaskSDK::kEntryPointSuccess) return kEmptyReply;

    {
      std::lock_guard<std::mutex> lock(mutex_);
      applets_[applet->instanceID] = applet;
    }
    record_.Add("appletLoaded", "",
                {{"appletID", applet->appletID}, {"instanceID", applet->instanceID}, {"path", modulePath}});

    QUILUtils::XMLParser answer;
    void* root = nullptr;
    std::string reply;
    if (!answer.initWithXMLString("<applet/>") || !answer.getRootNode(root) ||
        !answer.addChildToNode("instanceID", applet->instanceID, root) || !answer.getXMLString(reply)) {
      return kEmptyReply;
    }
    return reply;
  }

  // Answers "false" for a request that does not parse, an unknown ID or a second unload of the
  // same one. The applet leaves the map before its "finalize", so no new message reaches it, while
  // a call already running keeps the module open.
  std::string UnloadApplet(const std::string& payload) {
    QUILUtils::XMLParser request;
    std::string instanceID;
    if (!request.initWithXMLString(payload) || !request.stringValueForXQuery(kInstanceIDQuery, instanceID)) {
      return kNotUnloadedReply;
    }
    std::shared_ptr<LoadedApplet> applet;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = applets_.find(instanceID);
      if (found == applets_.end()) return kNotUnloadedReply;
      applet = found->second;
      applets_.erase(found);
    }
    if (applet->finalize != nullptr) applet->finalize("");
    record_.Add("appletUnloaded", "", {{"instanceID", instanceID}});
    return kUnloadedReply;
  }

  // With an instance ID, the applet ID must match too; there is no fallback to another instance.
  // Without one, the first match in instance ID order is taken, which need not be the one loaded
  // first.
  std::shared_ptr<LoadedApplet> FindApplet(const MessageObject& message) {
    if (message.targetType != VaskSDK::kTargetTypeApplet && message.targetType != VaskSDK::kTargetTypeCommandTarget) {
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!message.targetInstanceID.empty()) {
      auto found = applets_.find(message.targetInstanceID);
      return found != applets_.end() && found->second->appletID == message.targetAppletID ? found->second : nullptr;
    }
    for (const auto& [instanceID, applet] : applets_) {
      if (applet->appletID == message.targetAppletID) return applet;
    }
    return nullptr;
  }

  // Starts, on threads of the core's own, the scenario's calls of the host that follow `on`.
  void StartHostCalls(const std::string& on) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const HostCall& call : scenario_.hostCalls) {
      if (call.on != on) continue;
      // The call is captured by copy, as a later "initialize" replaces the scenario while the
      // thread may still run.
      threads_.emplace_back([this, call] {
        MessageObject message;
        message.targetType = call.targetType.empty() ? std::string(VaskSDK::kTargetTypeApplet) : call.targetType;
        message.targetAppletID = call.targetAppletID;
        message.sourceAppletID = call.sourceAppletID;
        message.messageName = call.messageName;
        message.payload = call.payload;
        const std::string reply = host_.sendMessageToHost(message);
        record_.Add("hostCall", reply, {{"name", call.messageName}});
      });
    }
  }

  // The reply as the scenario hands replies out: a malloc'd copy with the free function, or text the core keeps
  // for as long as it is loaded, with no free function (also when the receiver gave no slot).
  const char* Hand(const std::string& reply, ReplyFreeFunction* freeSlot) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Appending to a deque leaves its existing strings where they are, so pointers handed out
      // earlier stay valid; a vector would move them as it grows.
      if (scenario_.staticReplies || freeSlot == nullptr) return keptReplies_.emplace_back(reply).c_str();
    }
    auto* copy = static_cast<char*>(std::malloc(reply.size() + 1));
    // The slot is still null from ProcessMessage, so the receiver will not try to free this
    // constant.
    if (copy == nullptr) return kEmptyReply;
    std::memcpy(copy, reply.c_str(), reply.size() + 1);
    int id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = nextReplyID_++;
      // Entered before the pointer leaves the core, so a prompt free finds it. "true" takes five
      // bytes with its terminator and, as the first allocated reply, gets number 1.
      outstanding_[copy] = id;
    }
    record_.Add("reply", "", {{"id", std::to_string(id)}});
    *freeSlot = &FreeReply;
    return copy;
  }

  // Joins with the mutex released, because a thread's host call can lead back into ProcessMessage,
  // which needs it. The swap also leaves nothing for a second run, as when the destructor follows
  // Finalize.
  void JoinThreads() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  std::mutex mutex_;
  VaskSDK::ExternalGateway host_;
  Scenario scenario_;
  std::vector<std::string> vozPaths_;
  std::string helperBridgeName_;  // from the host's "ProcessCommandLine"; handed to each applet it loads
  std::map<std::string, std::shared_ptr<LoadedApplet>> applets_;  // by instance ID
  std::map<const void*, int> outstanding_;                        // allocated replies not yet freed
  int nextReplyID_ = 1;
  std::vector<std::thread> threads_;
  std::deque<std::string> keptReplies_;  // the replies handed out without a free function
  Record record_{Record::Writes::kAfterEveryAdd};
};

// Built on the first call and kept until the module goes. "finalize" does not reset it: after
// three allocated replies, the next one following a new "initialize" is number 4.
StandInCore& TheCore() {
  static StandInCore core;
  return core;
}

// Exceptions stop here and do not pass into the applet's module. The slot is cleared again so that
// the constant reply is never paired with a free function.
const char* RouteFromApplet(const MessageStruct* message, ReplyFreeFunction* freeSlot) {
  try {
    return TheCore().ProcessMessage(message, freeSlot, From::kApplet);
  } catch (...) {
    if (freeSlot != nullptr) *freeSlot = nullptr;
    return kEmptyReply;
  }
}

bool FreeReply(const void* reply) {
  try {
    return TheCore().Free(reply);
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" {

// An exception gives 0, the same answer as a host that could not be registered.
__attribute__((visibility("default"))) int initialize(const char* xml, InitializationStructure* init) {
  try {
    return TheCore().Initialize(xml, init);
  } catch (...) {
    return 0;
  }
}

// Differs from RouteFromApplet only in the origin it passes, which keeps a host message for an
// applet that is not loaded from being sent back to the host.
__attribute__((visibility("default"))) const char* processMessage(const MessageStruct* message,
                                                                  ReplyFreeFunction* freeSlot) {
  try {
    return TheCore().ProcessMessage(message, freeSlot, From::kHost);
  } catch (...) {
    if (freeSlot != nullptr) *freeSlot = nullptr;
    return kEmptyReply;
  }
}

// The argument is ignored. The core object stays, so a later "initialize" works on the same one.
__attribute__((visibility("default"))) int finalize(const char*) {
  try {
    return TheCore().Finalize();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
