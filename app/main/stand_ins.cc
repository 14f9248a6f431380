/*
 * Mostly records what it is asked: each Record call appends a "component::call" line to one
 * process-wide list, which tests read back, and logs it. Two classes also run a thread. The
 * workflow thread ends at once in the main process and asks the view mediator to quit; in a child
 * process it sleeps until the destructor stops it. The gateway's reader thread exists only in an
 * elevated child and drains packets until one ends the channel. ViewMediatorUI passes window and
 * quit calls on to the ui functions, and its initViews asks the context to start the workflow.
 */
#include "app/main/stand_ins.h"

#include <json/json.h>

#include <functional>
#include <memory>

#include "app/app_log.h"
#include "app/application_context.h"
#include "foundation/quil_logger.h"
#include "foundation/command_line_parser.h"
#include "platform/user_identity.h"
#include "ui/app_controller.h"

namespace {

constexpr char kPipeNameOption[] = "pipename";
// Packets that end the channel: the bridge's own when the other end went away, and the peer's "terminate".
constexpr uint32_t kChannelErrorPacket = 4;
constexpr uint32_t kTerminatePacket = 5;
constexpr uint32_t kChannelOpenTimeoutMilliseconds = 60000;

std::mutex g_recordLock;
std::vector<std::string> g_calls;  // guarded by g_recordLock

// Null while no application context exists, so the logger handed to appLog here may be null.
quil::AbstractLogger* ContextLogger() {
  ApplicationContext* context = ApplicationContext::getInstance();
  return context != nullptr ? context->logger : nullptr;
}

// Record("WorkflowManager", "StartWorkflow") stores "WorkflowManager::StartWorkflow". The lock
// covers only the append, so logging never holds up other recording threads. The call text goes
// through "%s" because it can carry paths or titles with percent signs.
void Record(const char* component, const std::string& call) {
  {
    std::lock_guard<std::mutex> guard(g_recordLock);
    g_calls.push_back(std::string(component) + "::" + call);
  }
  appLog(ContextLogger(), quil::QUIL_LOG_INFO, component, "", "%s", call.c_str());
}

}  // namespace

// Hands out a copy made under the lock, so a caller can walk it while other threads go on
// recording.
std::vector<std::string> StandInCalls() {
  std::lock_guard<std::mutex> guard(g_recordLock);
  return g_calls;
}

void ClearStandInCalls() {
  std::lock_guard<std::mutex> guard(g_recordLock);
  g_calls.clear();
}

void TAVOUserProfile::setEnvironment(const std::string& name) {
  {
    // lock_ is released before Record takes g_recordLock, so the two are not held together here.
    std::lock_guard<std::mutex> guard(lock_);
    environment_ = name;
  }
  Record("TAVOUserProfile", "setEnvironment:" + name);
}

std::string TAVOUserProfile::environment() const {
  std::lock_guard<std::mutex> guard(lock_);
  return environment_;
}

// The flag is set under lock_ so that run() cannot check it, miss the change and then sleep
// through the notification. The join must come before the members go, since the thread uses them
// and destroying a joinable std::thread terminates the process.
WorkflowManager::~WorkflowManager() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  stopRequested_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool WorkflowManager::StartWorkflow() {
  // A thread stays joinable after its function has returned, so a second start is refused until
  // waitForWorkflowThread has joined the first one.
  if (thread_.joinable()) {
    appLog(ContextLogger(), quil::QUIL_LOG_ERROR, "WorkflowManager", "", "StartWorkflow: thread (%d) is already running",
           static_cast<int>(std::hash<std::thread::id>{}(thread_.get_id()) & 0x7fffffff));
    return false;
  }
  // Recorded before the thread exists, so this entry precedes "workflow ended" in the list.
  Record("WorkflowManager", "StartWorkflow");
  thread_ = std::thread(&WorkflowManager::run, this);
  return true;
}

void WorkflowManager::run() {
  ApplicationContext* context = ApplicationContext::getInstance();
  if (context != nullptr && !context->isChildProcess) {
    // No step to take: the workflow reaches its end at once.
    state = ApplicationContext::kTerminatingState;
    errorCode_ = 0;
    Record("WorkflowManager", "workflow ended");
    context->quitRequested = true;
    if (!context->isSilent && context->viewMediator != nullptr) context->viewMediator->quitApplication();
    return;
  }
  // The elevated child's workflow takes its steps from the parent; it lives until it is told to stop.
  std::unique_lock<std::mutex> lock(lock_);
  // The predicate covers spurious wake-ups and a stop requested before this wait began.
  stopRequested_.wait(lock, [this] { return stop_; });
}

// Returns at once when no thread was started. Otherwise the join also orders this read of
// errorCode_ after the workflow thread's write, which takes no lock.
int WorkflowManager::waitForWorkflowThread() {
  appLog(ContextLogger(), quil::QUIL_LOG_INFO, "WorkflowManager", "", "Waiting for workflowThread to terminate.");
  if (thread_.joinable()) thread_.join();
  return errorCode_;
}

void WorkflowManager::launchDesktopApp(int first, int second) {
  Record("WorkflowManager", "launchDesktopApp:" + std::to_string(first) + "," + std::to_string(second));
}

// An empty path is only logged, so it leaves no entry in the recorded calls.
void WorkflowManager::initializeApplicationXML(const std::string& path) {
  if (path.empty()) {
    appLog(ContextLogger(), quil::QUIL_LOG_INFO, "WorkflowManager", "", "Inside initializeApplicationXML. Empty path");
    return;
  }
  Record("WorkflowManager", "initializeApplicationXML:" + path);
}

bool WorkflowManager::blessHelper() {
  Record("WorkflowManager", "blessHelper");
  return true;
}

// Two wake-ups are needed because the reader can be blocked in two places: notify_all reaches one
// waiting for a packet, closeBridge one still opening the channel. After waitForTermination has
// joined the reader, the bridge is not closed here.
MessageGateway::~MessageGateway() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  // Ends an open that still waits for the parent; the reader then sees the stop.
  if (reader_.joinable()) {
    bridge_.closeBridge();
    reader_.join();
  }
}

// Only an elevated child gets a reader thread; a child without elevation fails, and a process that
// is no child succeeds without a channel. For the child, true means that the thread was started,
// not that the channel is open: the open happens on that thread and its failure is only logged.
// pipeName_ must be filled before the thread starts, as it is read there without a lock.
bool MessageGateway::InitMessageGateway(QUILUtils::CommandLineParser& parser) {
  parser.getValueForArgument(kPipeNameOption, pipeName_);
  ApplicationContext* context = ApplicationContext::getInstance();
  const bool child = context != nullptr && context->isChildProcess;
  const bool root = platform::IsElevated();
  if (child && !root) {
    appLog(ContextLogger(), quil::QUIL_LOG_ERROR, "MessageGateway", "", "Not admin and child process. Error case.");
    return false;
  }
  if (!child) {
    appLog(ContextLogger(), quil::QUIL_LOG_INFO, "MessageGateway", "", "%s",
           root ? "Admin and not child process. No need for IPC" : "No elevated process is started by this build.");
    return true;
  }
  Record("MessageGateway", "InitMessageGateway:" + pipeName_);
  reader_ = std::thread(&MessageGateway::readPackets, this);
  appLog(ContextLogger(), quil::QUIL_LOG_DEBUG, "MessageGateway", "", "Successfully initialized MessageGateway.");
  return true;
}

void MessageGateway::waitForTermination() {
  appLog(ContextLogger(), quil::QUIL_LOG_DEBUG, "MessageGateway", "", "Waiting for IPC channel to terminate.");
  if (reader_.joinable()) reader_.join();
}

// Called by the bridge with the gateway as its context pointer. The flag is no count: several
// arrivals before the reader wakes merge into one, which is enough because the reader drains all
// waiting packets.
void MessageGateway::PacketArrived(void* gateway) {
  auto* self = static_cast<MessageGateway*>(gateway);
  {
    std::lock_guard<std::mutex> guard(self->lock_);
    self->packetWaiting_ = true;
  }
  self->changed_.notify_all();
}

void MessageGateway::readPackets() {
  // The parent is the console user's process: the FIFOs are the console user's.
  bridge_.setFifoOwner(CommBridgeImpl::FifoOwner::kConsoleUser);
  if (bridge_.initCommBridge(CommunicationBridge::CB_PipeContext_ReadOut1, pipeName_, true,
                             kChannelOpenTimeoutMilliseconds, &MessageGateway::PacketArrived, this) != 0) {
    appLog(ContextLogger(), quil::QUIL_LOG_ERROR, "MessageGateway", "", "Error initializing IPC");
    return;
  }
  Record("MessageGateway", "channel up");
  bool ended = false;
  while (!ended) {
    {
      std::unique_lock<std::mutex> lock(lock_);
      changed_.wait(lock, [this] { return stop_ || packetWaiting_; });
      if (stop_) break;
      // Cleared before reading, not after: a packet that arrives during the drain sets it again
      // and the next wait returns at once. Clearing it afterwards could lose that wake-up.
      packetWaiting_ = false;
    }
    CommunicationBridge::CBPacket packet;
    int status;
    // Zero means a packet was read, a negative status ends the channel, and a positive one leads
    // back to the wait. Packets behind an ending one are still read in this loop, and other types
    // are dropped.
    while ((status = bridge_.CBReadPacket(packet)) == 0) {
      if (packet.type == kChannelErrorPacket || packet.type == kTerminatePacket) ended = true;
    }
    if (status < 0) ended = true;
  }
  Record("MessageGateway", "channel ended");
}

void ViewMediatorBase::sendMessageToView(const std::string& name, const std::string& data) {
  Record("ViewMediator", "sendMessageToView:" + name + (data.empty() ? "" : "," + data));
}

void ViewMediatorBase::onMessageFromView(const std::string& name, const std::string& data) {
  Record("ViewMediator", "onMessageFromView:" + name + (data.empty() ? "" : "," + data));
}

void ViewMediatorBase::quitApplication() { Record("ViewMediator", "quitApplication"); }
void ViewMediatorBase::showSignInScreen() { Record("ViewMediator", "showSignInScreen"); }
std::string ViewMediatorBase::getLocalizedString(const std::string&) { return ""; }
void ViewMediatorBase::showWindow(const std::string& title) { Record("ViewMediator", "showWindow:" + title); }
void ViewMediatorBase::hideWindow() { Record("ViewMediator", "hideWindow"); }
// Records the call without its arguments, so credentials reach neither the list nor the log.
void ViewMediatorBase::setProxyCredentials(const std::string&, const std::string&) {
  Record("ViewMediator", "setProxyCredentials");
}

ViewMediatorUI::ViewMediatorUI(int, char**) {}

void ViewMediatorUI::quitApplication() {
  Record("ViewMediatorUI", "quitApplication");
  ui::quitApplication();
}

// Copies the text under the lock and parses the copy outside it, anew on each call. Text that is
// not valid JSON, a root that is no object, and a key that is missing or not a string all give "".
std::string ViewMediatorUI::getLocalizedString(const std::string& key) {
  std::string text;
  {
    std::lock_guard<std::mutex> guard(lock_);
    text = localizationText_;
  }
  Json::Value dictionary;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    // The object check must precede the lookup, because JsonCpp raises an error when a string key
    // is applied to an array or a plain value. The parser itself can throw too, for example on too
    // deep nesting, hence the catch.
    if (!reader->parse(text.data(), text.data() + text.size(), &dictionary, &errors) || !dictionary.isObject() ||
        !dictionary[key].isString()) {
      return "";
    }
    return dictionary[key].asString();
  } catch (const std::exception&) {
    return "";
  }
}

void ViewMediatorUI::showWindow(const std::string& title) {
  Record("ViewMediatorUI", "showWindow:" + title);
  ui::showWindow(title);
}

void ViewMediatorUI::hideWindow() {
  Record("ViewMediatorUI", "hideWindow");
  ui::hideWindow();
}

void ViewMediatorUI::initViews(void*, const std::string& url) {
  Record("ViewMediatorUI", "initViews:" + url);
  // No page reports "documentReady" yet: the views being made stands for it.
  if (ApplicationContext* context = ApplicationContext::getInstance()) context->startWorkflow();
}

void ViewMediatorUI::showMainView() { Record("ViewMediatorUI", "showMainView"); }
void ViewMediatorUI::showTavoView() { Record("ViewMediatorUI", "showTavoView"); }

void ViewMediatorUI::setLocalizationText(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  localizationText_ = text;
}

void AsyncProductInstallManager::setProductsFolder(const std::string& path) {
  productsFolder_ = path;
  Record("AsyncProductInstallManager", "setProductsFolder:" + path);
}
