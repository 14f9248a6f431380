// MessageGateway: the one channel between the interactive installer process and its elevated copy. From the
// process's role it decides whether a channel is needed, starts the elevated copy when it is (message_gateway_mac.h),
// opens the named-pipe pair (CommBridgeImpl), reads packets on a thread of its own and dispatches them, and offers
// one send operation to the rest of the system (PeerChannel).
//
//   root  child  role                                 channel
//   no    no     interactive process                  starts the elevated copy, opens pipe context 1
//   yes   yes    elevated copy                        opens pipe context 3
//   yes   no     installer started as root            none; every send returns -4
//   no    yes    elevated copy without root rights    refused
//
// Linux model: both ends open the console user's FIFOs in the temporary folder (0600, the elevated copy makes them
// as the console user; FifoOwner::kConsoleUser), so only the console user's processes and root can reach them. The
// elevated copy's console user is the user its starter authorised (platform/console_user.h), so FIFOs of anyone
// else end its run at initialisation. The root flag is the context's (effective user id 0). A FIFO cannot name its
// writer, so the elevated copy takes its parent as valid (it still answers an invalid one with packet 5).
//
// Consent: the elevation is granted ("brix-security-prompt-yes") once the helper has started the copy, which it does
// only after the administrator's authorisation; a copy started through the elevation tool instead counts as granted
// only once it has connected (the reader opened the pipes): a tool that was dismissed or refused, or a copy that
// ended first, is the refused case ("User cancelled on the elevation prompt."; elevationDenied() when polkit said
// no). When nobody could be asked (no elevation tool, no system bus or polkit service, no authentication agent)
// no prompt was shown: the log and standard error name the cause and what to install, never a cancel, and
// elevationUnavailable() says it to the workflow.
//
//   MessageGateway gateway(context);
//   if (!gateway.InitMessageGateway(parser)) ...   // start-up
//   gateway.sendPacket(CB_PktID_WorkflowState, payload);
//
// Sources: message_gateway.cc (life cycle, reader thread, sending), message_gateway_packets.cc (what each packet
// carries and what the receiver does).
//
// Thread rules: sendPacket and the senders from any thread; the reader thread is the only reader of the bridge and
// runs every packet handler; channelUp and initialized are atomic. Ownership: the application context owns the
// gateway; the destructor ends and joins the reader thread (an open still waiting for the other process is
// interrupted) and closes the pipes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/comm_bridge_impl.h"
#include "foundation/command_line_parser.h"
#include "foundation/tagged_log.h"
#include "platform/elevation.h"
#include "workflow/guarded_thread.h"
#include "workflow/message_gateway_mac.h"
#include "workflow/peer_channel.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_timings.h"

class HelperToolCommunicator;

class MessageGateway : public PeerChannel {
 public:
  // `helperTool` null: the process-wide HelperToolCommunicator.
  explicit MessageGateway(WorkflowContext& context, const WorkflowTimings& timings = WorkflowTimings(),
                          HelperToolCommunicator* helperTool = nullptr);
  ~MessageGateway() override;
  MessageGateway(const MessageGateway&) = delete;
  MessageGateway& operator=(const MessageGateway&) = delete;

  // Decides the role, starts the elevated copy or the reader thread; false when the channel is refused or the
  // elevation was not obtained.
  bool InitMessageGateway(const QUILUtils::CommandLineParser& parser);
  // Joins the reader thread when it was started; always true.
  bool waitForTermination();

  // PeerChannel.
  int sendPacket(PeerPacketId id, const std::string& payload) override;
  bool channelUp() const override { return channelUp_.load(); }
  bool channelEnded() const override { return channelEnded_.load(); }
  void sendInitData() override;
  bool elevationUnavailable() const override { return elevationUnavailable_.load(); }
  bool elevationDenied() const override { return elevationDenied_.load(); }

  // Senders of the packets (their results are not reported).
  void sendMessageToOtherViewMediator(const std::string& message, const std::string& data, bool fromView);
  void sendProxyCredentials();
  void sendDesktopAppVersion(const std::string& version) override;

  // Receiving side (reader thread): false only for packets 4 and 5, which end the channel.
  bool processPacket(const CommunicationBridge::CBPacket& packet);
  void parseInitData(const std::string& xml);
  void onOtherViewMediatorMessage(const std::string& xml, bool fromView);

  static void workerThreadProc(void* gateway);

  // What the elevated child launch works on.
  ElevatedChildGateway elevatedChildGateway() { return {context_, *helperTool_, pipeName_}; }
  const std::string& pipeName() const { return pipeName_; }

 private:
  static constexpr char kTag[] = "MessageGateway";
  const quil::TaggedLog log{kTag, [this] { return context_.applicationContext().getLogger(); }};
  // Reports one of the gateway's analytics events (table of InitMessageGateway).
  void reportEvent(const std::string& name, const std::string& workflowName, const std::string& description);
  bool startReader(const std::string& workflowName);
  void runReader();
  // The interactive process's start of the elevated copy, through to the administrator's answer.
  bool startElevatedCopy(const std::string& workflowName);
  // Waits until the reader has opened the pipes (true), or it ended, or the elevation tool's run has ended (false).
  bool awaitConnection(const platform::PrivilegedRun& run);
  // Ends the reader and waits for it (an open still waiting for the other process is interrupted).
  void stopReader();
  // Says on standard error (and in the log) that nobody could be asked for an administrator's authorisation.
  void tellElevationUnavailable(const std::string& cause);
  void storeProxyData(const std::string& xml);
  // Waits one reader pass, less when the gateway is being destroyed; true when it is.
  bool waitPass();
  // Whether the gateway is being destroyed.
  bool stopRequested();

  WorkflowContext& context_;
  const WorkflowTimings timings_;
  HelperToolCommunicator* helperTool_;

  // The system's fields, in order.
  std::atomic<bool> channelUp_{false};
  std::string pipeName_;  // set before the reader starts
  int64_t parentPid_ = 0;
  std::atomic<bool> parentValid_{true};
  std::atomic<bool> initialized_{false};
  CommBridgeImpl bridge_;
  GuardedThread readerThread_;

  // The reader's progress, for sends waiting for the pipes and for the destructor.
  std::mutex stateLock_;
  std::condition_variable stateChanged_;
  bool readerEnded_ = false;     // guarded by stateLock_
  bool stopping_ = false;        // guarded by stateLock_
  bool pipesOpened_ = false;     // guarded by stateLock_; once the reader opened the pipes
  bool elevationEnded_ = false;  // guarded by stateLock_; the elevation tool's run ended while it was awaited
  std::atomic<bool> channelEnded_{false};  // the reader has ended
  std::atomic<bool> elevationUnavailable_{false};
  std::atomic<bool> elevationDenied_{false};
};
