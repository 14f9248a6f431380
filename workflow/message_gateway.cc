/*
 * Decides from the root and child flags whether this process needs a channel to its peer, starts
 * the elevated copy where it does, and runs the reader thread that opens the pipes and handles
 * what arrives. InitMessageGateway leads to startElevatedCopy or straight to startReader, and
 * runReader then publishes its progress in flags guarded by stateLock_ and signalled through
 * stateChanged_. sendPacket, awaitConnection and stopReader wait on those flags, so one set
 * without a notify could leave awaitConnection asleep. The reader must have ended before its
 * thread object and the pipes are closed.
 */
#include "workflow/message_gateway.h"

#include <cstdio>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/launch_config.h"
#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"
#include "platform/process_watch.h"
#include "workflow/helper_tool_communicator.h"

namespace {

constexpr char kPipeNameOption[] = "pipename";
constexpr char kParentPidOption[] = "pid";
constexpr char kElevationWorkflowName[] = "Elevation+SSO+PII";
constexpr char kBootStrapWorkflowName[] = "Boot Strap";
constexpr char kInvalidParentText[] = "InvalidParent";

constexpr char kInitFailureEvent[] = "brix-init-failure";
constexpr char kPromptSkippedEvent[] = "brix-security-prompt-skipped";
constexpr char kPromptEvent[] = "brix-security-prompt";
constexpr char kPromptYesEvent[] = "brix-security-prompt-yes";
constexpr char kPromptNoEvent[] = "brix-security-prompt-no";
constexpr char kNotAdminAndChild[] = "not-admin-and-child";
constexpr char kListenFailed[] = "listen-ipc-failed";

constexpr char kWaitingForChannel[] = "Waiting for IPC channel to terminate.";
// What the user is told when nobody could be asked for an administrator's authorisation.
constexpr char kElevationUnavailable[] = "An administrator's authorisation could not be asked for: ";
// Appended directly to the cause, which is why it opens with a full stop: the cause "no agent"
// gives "... could not be asked for: no agent. Install a polkit ...".
constexpr char kElevationUnavailableHelp[] =
    ". Install a polkit authentication agent for this desktop (for example lxpolkit, mate-polkit or "
    "polkit-kde-agent-1), and polkitd and pkexec where they are missing, log in again and start the installer "
    "again.";

}  // namespace

MessageGateway::MessageGateway(WorkflowContext& context, const WorkflowTimings& timings,
                               HelperToolCommunicator* helperTool)
    : context_(context),
      timings_(timings),
      helperTool_(helperTool != nullptr ? helperTool : HelperToolCommunicator::getInstance()) {
  // A fresh name for the process that starts the copy; InitMessageGateway replaces it when the
  // command line carries one, so that the copy opens the pipes its starter named.
  StringUtils::GUIDString(pipeName_);
  CommBridgeImpl::Timings bridgeTimings;
  bridgeTimings.openRetryInterval = timings_.pipeOpenRetryInterval;
  bridge_.setTimings(bridgeTimings);
  // Both ends meet at the console user's FIFOs: the elevated copy makes them as that user.
  bridge_.setFifoOwner(CommBridgeImpl::FifoOwner::kConsoleUser);
}

MessageGateway::~MessageGateway() {
  log(quil::QUIL_LOG_DEBUG, "%s", kWaitingForChannel);
  // First, because the reader uses the bridge until it sets readerEnded_; closing the pipes
  // earlier would pull them from under a running read.
  stopReader();
  readerThread_.close();
  bridge_.closePipes();
}

void MessageGateway::stopReader() {
  // A reader that was never started never sets readerEnded_, so without this return the loop below
  // would not end.
  if (readerThread_.handle() == pthread_t{}) return;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Set under the lock so that a reader about to sleep in waitPass either sees it or receives
    // the notify.
    stopping_ = true;
  }
  stateChanged_.notify_all();
  // The reader leaves its loop at once; an open still waiting for the other process gives up at the next close
  // (the reader may begin its open just after one, so closing is repeated until it has ended).
  std::unique_lock<std::mutex> guard(stateLock_);
  // A wait that times out returns false and leads to another closeBridge. The lock is dropped
  // around that call because the reader needs it to set readerEnded_.
  while (!stateChanged_.wait_for(guard, timings_.gatewayReaderPass, [this] { return readerEnded_; })) {
    guard.unlock();
    bridge_.closeBridge();
    guard.lock();
  }
}

bool MessageGateway::InitMessageGateway(const QUILUtils::CommandLineParser& parser) {
  const bool combinedWelcome = context_.applicationContext().getLaunchConfig().isTestFlagSet(kCombinedWelcomeFlag, true);
  const std::string workflowName = combinedWelcome ? kElevationWorkflowName : kBootStrapWorkflowName;
  std::string value;
  if (parser.getValueForArgument(kPipeNameOption, value)) pipeName_ = value;
  // Without the option parentPid_ stays 0.
  if (parser.getValueForArgument(kParentPidOption, value)) parentPid_ = StringUtils::NativeStringToLong(value);

  const bool root = context_.flag(WorkflowContext::Flag::kRoot);
  const bool child = context_.applicationContext().isChildProcess();
  // Refused before anything is started: a copy without root rights has no role here, and only the
  // failure event is sent.
  if (!root && child) {
    log(quil::QUIL_LOG_ERROR, "Not admin and child process. Error case.");
    reportEvent(kInitFailureEvent, workflowName, kNotAdminAndChild);
    return false;
  }
  if (root && !child) {
    // The result is not looked at: an installer already running as root goes on whether or not the
    // helper tool was set up. An updater run skips the step.
    if (!context_.flag(WorkflowContext::Flag::kUpdater)) MessageGatewayMac::authorizeAndBless(elevatedChildGateway());
    reportEvent(kPromptSkippedEvent, workflowName, "");
    log(quil::QUIL_LOG_INFO, "Admin and not child process. No need for IPC");
    // initialized_ is still false here, so a later sendPacket returns kPeerChannelDown at once
    // instead of waiting for pipes that nobody opens.
    return true;
  }
  // The child without root has already been refused, so a process without root here is the
  // interactive one; what remains below is the elevated copy, which only has to read.
  if (!root) return startElevatedCopy(workflowName);
  log(quil::QUIL_LOG_TRACE, "Validating parent process");
  parentValid_ = true;
  if (!startReader(workflowName)) return false;
  log(quil::QUIL_LOG_DEBUG, "Successfully initialized MessageGateway.");
  return true;
}

// There are two ways through. When the helper tool started the copy, the reader is started last,
// after the "yes" event. When the elevation tool was used, the reader starts first, because only
// the copy's connection proves that the administrator agreed.
bool MessageGateway::startElevatedCopy(const std::string& workflowName) {
  reportEvent(kPromptEvent, workflowName, "");
  // Both answers are cleared so that a repeated attempt does not show the reason of the one
  // before.
  elevationUnavailable_ = false;
  elevationDenied_ = false;
  const ElevatedChildGateway gateway = elevatedChildGateway();
  ElevatedChildStart start = MessageGatewayMac::launchElevatedChild(gateway);
  bool readerStarted = false;
  if (start.started && start.awaitsAnswer) {
    // The elevation tool's start is not the administrator's answer; the copy connecting is.
    if (!startReader(workflowName)) return false;
    readerStarted = true;
    // When there was no connection, fallbackAnswered writes the reason into start.failure, which
    // the branches below use to tell an unavailable elevation from a denied or cancelled one.
    start.started = MessageGatewayMac::fallbackAnswered(gateway, awaitConnection(start.toolRun), start);
    if (!start.started) {
      // Cleared before the reader is stopped, so that new sends fail at once while the attempt is
      // taken back.
      initialized_ = false;
      stopReader();
      // stopReader returns once readerEnded_ is set, but the reader stores channelEnded_ after
      // that. Without the join that late store could overwrite the reset below.
      readerThread_.join();
      std::lock_guard<std::mutex> guard(stateLock_);
      // Left set, stopping_ would make the next reader skip its open, and readerEnded_ or
      // pipesOpened_ would end the next awaitConnection before anything had happened.
      stopping_ = readerEnded_ = pipesOpened_ = false;
      // The reader that was stopped never carried a channel: a later start is not taken for one that ended.
      channelEnded_ = false;
    }
  }
  if (!start.started) {
    // No prompt was shown when nobody could be asked: that is no cancel.
    if (start.failure.status == platform::kElevationUnavailable) {
      tellElevationUnavailable(start.failure.cause);
    } else {
      // True for a denial alone; a cancelled or failed start leaves it false, although the log
      // line and the "no" event are the same.
      elevationDenied_ = start.failure.status == platform::kElevationDenied;
      log(quil::QUIL_LOG_ERROR, "User cancelled on the elevation prompt.");
    }
    reportEvent(kPromptNoEvent, workflowName, "");
    return false;
  }
  log(quil::QUIL_LOG_INFO, "User provided credentials on the elevation prompt.");
  reportEvent(kPromptYesEvent, workflowName, "");
  if (!readerStarted && !startReader(workflowName)) return false;
  log(quil::QUIL_LOG_DEBUG, "Successfully initialized MessageGateway.");
  return true;
}

// Has no time limit of its own. It relies on the reader ending when its open, which is given
// gatewayOpenTimeout, fails. If the pipes opened and the tool ended before this thread woke, the
// result is still true.
bool MessageGateway::awaitConnection(const platform::PrivilegedRun& run) {
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Cleared before the notice exists, since a tool that is already over may be reported at once
    // and a later reset would lose that.
    elevationEnded_ = false;
  }
  bool opened = false;
  {
    // The notice is destroyed (its thread joined) before the wait's result is used.
    const platform::ProcessEndNotice toolEnd(run.process.get(), [this] {
      {
        std::lock_guard<std::mutex> guard(stateLock_);
        elevationEnded_ = true;
      }
      stateChanged_.notify_all();
    });
    // Declared after the notice so that it is released first. The other way round, the notice's
    // destructor would join a thread that may be waiting for this very lock.
    std::unique_lock<std::mutex> guard(stateLock_);
    stateChanged_.wait(guard, [this] { return pipesOpened_ || readerEnded_ || elevationEnded_; });
    opened = pipesOpened_;
  }
  return opened;
}

void MessageGateway::tellElevationUnavailable(const std::string& cause) {
  elevationUnavailable_ = true;
  const std::string text = kElevationUnavailable + cause + kElevationUnavailableHelp;
  log(quil::QUIL_LOG_ERROR, "%s", text.c_str());
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

bool MessageGateway::startReader(const std::string& workflowName) {
  // Set before the reader starts, so that what it sends as soon as the pipes are up is not refused.
  initialized_ = true;
  if (!readerThread_.start(&MessageGateway::workerThreadProc, this) || readerThread_.handle() == pthread_t{}) {
    // Taken back so that sends fail at once rather than wait for a reader that does not exist.
    initialized_ = false;
    log(quil::QUIL_LOG_ERROR, "Failed to start the worker Thread");
    log(quil::QUIL_LOG_ERROR, "Failed to start listening to IPC Packets.");
    reportEvent(kInitFailureEvent, workflowName, kListenFailed);
    return false;
  }
  return true;
}

// Unlike stopReader, this does not ask the reader to stop: it blocks until the reader ends by
// itself, through the quit flag, a read error or a packet that ends the channel.
bool MessageGateway::waitForTermination() {
  log(quil::QUIL_LOG_DEBUG, "%s", kWaitingForChannel);
  if (readerThread_.handle() != pthread_t{}) readerThread_.join();
  return true;
}

void MessageGateway::workerThreadProc(void* gateway) { static_cast<MessageGateway*>(gateway)->runReader(); }

void MessageGateway::runReader() {
  channelUp_ = false;
  const bool elevatedCopy = context_.applicationContext().isChildProcess();
  bool stopping;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    stopping = stopping_;
  }
  // The two processes pass different contexts so that their ends fit together. A stop requested
  // beforehand counts as a failed open, which still reaches the end of the function and sets
  // readerEnded_.
  const int opened =
      stopping ? -1
               : bridge_.initCommBridge(elevatedCopy ? CommunicationBridge::CB_PipeContext_ReadOut1
                                                     : CommunicationBridge::CB_PipeContext_ReadIn1,
                                        pipeName_, true, static_cast<uint32_t>(timings_.gatewayOpenTimeout.count()),
                                        nullptr, nullptr);
  if (opened != 0) {
    log(quil::QUIL_LOG_ERROR, "Error initializing IPC");
  } else {
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      // Must come before the first send below: sendPacket runs on this same thread and would wait
      // out its whole limit if channelUp_ were still false.
      channelUp_ = true;
      pipesOpened_ = true;
    }
    stateChanged_.notify_all();
    if (!parentValid_) sendPacket(CB_PktID_Terminate, kInvalidParentText);
    sendInitData();
    while (!context_.quitFlag()) {
      CommunicationBridge::CBPacket packet;
      // A negative status is an error and ends the channel, 0 means a packet was read, and a
      // positive one means that nothing was found, so the loop pauses for a pass.
      const int status = bridge_.CBReadPacket(packet);
      if (status < 0) {
        log(quil::QUIL_LOG_ERROR, "Error reading packet : %d", status);
        break;
      }
      if (status == 0 && !processPacket(packet)) break;
      // After a packet the next one may be waiting already (a burst of progress, then the record that hands the
      // workflow over) and is taken at once; the pass's pause is for a reader that found nothing.
      if (status == 0 ? stopRequested() : waitPass()) break;
    }
    if (bridge_.closeBridge() == 0) log(quil::QUIL_LOG_TRACE, "Successfully closed IPC channel");
  }
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Set after the last use of the bridge, and on a failed open too, so that stopReader and
    // awaitConnection are released in either case.
    readerEnded_ = true;
  }
  channelEnded_ = true;
  stateChanged_.notify_all();
}

bool MessageGateway::stopRequested() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return stopping_;
}

bool MessageGateway::waitPass() {
  std::unique_lock<std::mutex> guard(stateLock_);
  // Returns the value of stopping_ even on a timeout, so true means stop and false means that the
  // pass is over. Notifies meant for other waiters do not cut the pause short.
  return stateChanged_.wait_for(guard, timings_.gatewayReaderPass, [this] { return stopping_; });
}

int MessageGateway::sendPacket(PeerPacketId id, const std::string& payload) {
  if (!initialized_) return kPeerChannelDown;
  {
    // A send while the reader still opens the pipes waits a little for them; once the reader has ended there is
    // nothing to wait for.
    std::unique_lock<std::mutex> guard(stateLock_);
    // The longest wait in total: an interval of 100 ms and 5 tries would give 500 ms.
    const auto wait = timings_.gatewaySendRetryInterval * timings_.gatewaySendTries;
    // False from the wait means time ran out; true with channelUp_ still false means that the
    // reader ended without opening the pipes. Both count as a channel that is down.
    if (!stateChanged_.wait_for(guard, wait, [this] { return channelUp_.load() || readerEnded_; }) ||
        !channelUp_.load()) {
      return kPeerChannelDown;
    }
  }
  CommunicationBridge::CBPacket packet;
  packet.type = id;
  packet.code = CommunicationBridge::kDefaultPacketCode;
  // Counts a terminating zero as well: "InvalidParent" has 13 characters and gives 14, an empty
  // payload gives 1.
  packet.length = static_cast<uint32_t>(payload.size() + 1);
  packet.data = payload;
  return bridge_.CBWritePacket(packet);
}

// The first service receives the bare name of whatever event is passed; the second gets fields
// chosen by name, and nothing for a name not listed here. The description is used by the failure
// event only.
void MessageGateway::reportEvent(const std::string& name, const std::string& workflowName,
                                 const std::string& description) {
  QELTWrapper::getInstance()->sendServiceEvent(name);
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (name == kInitFailureEvent) {
    // Filed under the boot strap name whatever workflowName says, unlike the prompt events below.
    ravix->sendErrorEvent(name, kBootStrapWorkflowName, "binary", 1, "harn", description, 0, {});
  } else if (name == kPromptSkippedEvent) {
    ravix->sendEvent(name, workflowName, "check", "elevated-security", "skipped", {});
  } else if (name == kPromptEvent) {
    ravix->sendEvent(name, workflowName, "check", "elevated-security", "required", {});
  } else if (name == kPromptYesEvent) {
    ravix->sendEvent(name, workflowName, "input", "credentials", "yes", {});
  } else if (name == kPromptNoEvent) {
    ravix->sendEvent(name, workflowName, "input", "credentials", "no", {});
  }
}

