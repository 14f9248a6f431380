// One end of a two-way packet channel between two local processes over a pair of named pipes (FIFOs): this end
// writes packets into one FIFO, and a listener thread reads the other into an incoming queue, from which the owner
// takes packets without blocking.
//
// Packet on the wire, host byte order, no padding: type (4 bytes), code (4), length L (4, 1..409600), then L bytes:
// the data and one NUL. FIFOs are "<folder>/<name>_IN" and "_OUT"; contexts 1 and 2 read _IN and write _OUT, 3 and
// 4 the other way round. The folder is the temporary folder, or the root-only folder for a channel between two
// root processes (FifoOwner::kSelf in an elevated process). FIFOs are created exclusively with mode 0600; an
// existing one is used only when it is a FIFO of the expected owner that nobody else may open (the peer's). Once
// connected, each end removes the name of the FIFO it writes (the peer holds it open), so no FIFO outlives the
// handshake at its name.
//
// Thread rules: initCommBridge, CBWritePacket and closePipes run one at a time under the bridge's own lock;
// CBReadPacket and the queue are guarded by the process-wide queue lock; running/initialized are atomic. The notify
// callback runs on the thread that queued the packet (the listener, or a writer for its failure packets).
// Ownership: the owner calls closeBridge (which joins the listener) before opening again; the destructor closes a
// bridge whose listener was started and not yet joined.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/native_critical_section.h"
#include "platform/open_watch.h"
#include "platform/unique_fd.h"
#include "platform/wake_event.h"

namespace CommunicationBridge {

enum PacketType : uint32_t {
  CB_PktID_Terminate = 4,  // also the channel's own error packets
};
constexpr uint32_t kNoPacketType = 65535;  // what CBReadPacket gives when nothing is waiting
constexpr uint32_t kDefaultPacketCode = 65535;
constexpr uint32_t kMaxPacketLength = 409600;  // payload bytes on the wire, NUL included

struct CBPacket {
  uint32_t type = 0;
  uint32_t code = kDefaultPacketCode;
  uint32_t length = 0;  // data size + 1; recomputed by the channel
  std::string data;
};

enum PipeContext : uint32_t {
  CB_PipeContext_ReadIn1 = 1,
  CB_PipeContext_ReadIn2 = 2,
  CB_PipeContext_ReadOut1 = 3,
  CB_PipeContext_ReadOut2 = 4,
};

}  // namespace CommunicationBridge

// First-in, first-out queue of packets (copies). Every queue of the process shares one lock.
class MsgQueue {
 public:
  bool push(const CommunicationBridge::CBPacket& packet);
  // Queues the packet that tells why the channel ended; `ended` is reported by pop from then on.
  bool pushLast(const CommunicationBridge::CBPacket& packet);
  bool pop(CommunicationBridge::CBPacket& packet);
  bool pop(CommunicationBridge::CBPacket& packet, bool& ended);
  // Also forgets an earlier end.
  bool clearQueue();

 private:
  // Guarded by the process-wide queue lock.
  std::deque<CommunicationBridge::CBPacket> packets_;
  bool ended_ = false;
};

class CommBridgeImpl {
 public:
  using NotifyCallback = void (*)(void*);

  struct Timings {
    std::chrono::milliseconds openRetryInterval{500};    // at most between attempts to open the write FIFO
    std::chrono::microseconds headerPollInterval{5000};  // before each packet header
    int emptyReadLimit = 1000;                           // reads without a writer tolerated before the first packet
    std::chrono::milliseconds writeRetryInterval{10};    // after a partial or refused write
    int writeMaxAttempts = 3000;                         // about 30 s of a full FIFO
  };

  // Who owns the FIFOs. kSelf (the default): FIFOs stay with this process's user and only such are accepted (both
  // ends run as the same user, as between two root processes). kConsoleUser, for a channel whose peer is the
  // console user's process: a root process makes the FIFOs as the console user and accepts ones owned by root or
  // the console user. A process that is not root always accepts only its own FIFOs. An existing FIFO that others
  // may have opened (any group or other permission bit) is never taken over.
  enum class FifoOwner { kConsoleUser, kSelf };

  CommBridgeImpl();
  ~CommBridgeImpl();
  CommBridgeImpl(const CommBridgeImpl&) = delete;
  CommBridgeImpl& operator=(const CommBridgeImpl&) = delete;

  // Set before initCommBridge.
  void setTimings(const Timings& timings) { timings_ = timings; }
  void setFifoOwner(FifoOwner owner) { fifoOwner_ = owner; }

  // 0 connected; 5 already initialised; -7 empty or invalid name or invalid context; -6 a FIFO could not be
  // created or opened, or the listener could not start; 4 the write end did not open within the attempts, or a
  // closeBridge made since the call began, or still under way when it began, interrupted the wait.
  int initCommBridge(CommunicationBridge::PipeContext context, const std::string& name, bool wait,
                     uint32_t timeoutMilliseconds, NotifyCallback callback, void* callbackContext);
  // 0 written; 2 too large; 3 the header was not accepted in time (channel still up); -1 write failed (channel
  // closed); -4 not initialised.
  int CBWritePacket(const CommunicationBridge::CBPacket& packet);
  // 0 a packet was taken; 1 nothing waiting (type and code 65535); -4 nothing waiting and not initialised.
  int CBReadPacket(CommunicationBridge::CBPacket& packet);
  // 0, or -3 when the listener could not be joined (also when it never started). Interrupts an open in
  // progress. Safe from the notify callback: on the listener thread it does not wait for the listener, which
  // ends once the callback returns and is joined by the next closeBridge, initCommBridge or the destructor.
  int closeBridge();
  bool closePipes();
  void insertErrorPacket(const std::string& message);
  bool pushPacket(const CommunicationBridge::CBPacket& packet);

  static void* listenerThread(void* bridge);

  const std::string& basePath() const { return basePath_; }
  const std::string& lockName() const { return lockName_; }

 private:
  bool PrepareFifo(const std::string& path, bool writeEnd);
  platform::UniqueFd OpenFifo(const std::string& path, bool forWriting);
  // Removes the name of the FIFO open at `fd` when `path` still names it.
  void RemoveFifoName(const std::string& path, int fd);
  // The owner accepted besides this process's user: the console user, for a root process's FIFOs of kConsoleUser.
  std::optional<uid_t> PeerFifoOwner() const;
  int WriteAll(int fd, const char* bytes, size_t count);
  // Waits up to `timeout` (negative: without limit) for the read FIFO (when `fd` >= 0) or the wake-up; true when
  // woken, i.e. the bridge is closing.
  bool WaitOrWake(int fd, int timeoutMicroseconds);
  // Waits for the peer to open the FIFO `peerOpens` watches, at most one open retry interval; true when
  // closeBridge was called since `closeRequests` was read.
  bool CloseRequestedWhileWaiting(uint64_t closeRequests, platform::OpenWatch& peerOpens);
  void QueueErrorPacket(const std::string& message);
  int WritePacketLocked(const CommunicationBridge::CBPacket& packet, bool& failed);
  void mac_listenerThread();
  void Notify();
  bool Active() const { return running_.load() && initialized_.load(); }

  std::string basePath_;
  pthread_t listener_{};
  bool listenerStarted_ = false;  // under the bridge lock
  // Held across the listener's join: two closers (the reader's end and the owner's stop) never join it both, which
  // would leave one waiting on a thread that is gone.
  std::mutex joinLock_;
  std::atomic<bool> listenerActive_{false};
  std::string lockName_;
  std::atomic<bool> running_{false};
  std::atomic<bool> initialized_{false};
  std::mutex callbackMutex_;  // guards the callback and its argument (never held while the callback runs)
  NotifyCallback notifyCallback_ = nullptr;
  void* notifyContext_ = nullptr;
  MsgQueue queue_;
  int readFd_ = -1;                         // the read end while the bridge holds it; under the bridge lock
  platform::UniqueFd listenerEnd_;          // the read end; once the listener runs, it alone closes it (at its end)
  platform::UniqueFd writeEnd_;             // under the bridge lock
  platform::WakeEvent wake_;                // ends the listener's waits and an open's retries
  std::atomic<uint64_t> closeRequests_{0};  // counts closeBridge calls; an open in progress gives up on a change
  std::atomic<int> closesUnderWay_{0};      // closeBridge calls not yet returned; an open that meets one gives up
  Timings timings_;
  FifoOwner fifoOwner_ = FifoOwner::kSelf;
  QUILUtils::NativeCriticalSection bridgeLock_;
};
