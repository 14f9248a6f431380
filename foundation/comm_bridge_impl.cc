#include "foundation/comm_bridge_impl.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/library_route_logger.h"
#include "foundation/string_utils.h"
#include "foundation/switch_to_login_user.h"
#include "foundation/tagged_log.h"
#include "platform/console_user.h"
#include "platform/descriptor_walk.h"
#include "platform/exclusive_create.h"
#include "platform/private_fifo.h"
#include "platform/user_identity.h"

using CommunicationBridge::CBPacket;

namespace {

constexpr char kTag[] = "CommBridge";
constexpr char kInSuffix[] = "_IN";
constexpr char kOutSuffix[] = "_OUT";
constexpr char kBridgeLockPrefix[] = "edt.CB.PipeDataTransfer";
constexpr char kQueueLockName[] = "edt.CB.messageQueue";
constexpr char kPeerGoneMessage[] = "Pipe is closed on other end or is invalid";
constexpr char kReadErrorMessage[] = "Error in reading data from the pipe";
constexpr char kSendErrorMessage[] = "Error in sending the data to the pipe";
constexpr size_t kHeaderSize = 12;
constexpr mode_t kFifoMode = 0600;
// A name is one path component: no "/", no "..", and short enough for the suffixes.
constexpr size_t kMaxChannelNameLength = 200;
constexpr int kWriteRetryLimitReached = 3;

QUILUtils::NativeCriticalSection& QueueLock() {
  static QUILUtils::NativeCriticalSection lock(kQueueLockName);
  return lock;
}

bool ValidChannelName(const std::string& name) {
  return name.size() <= kMaxChannelNameLength && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

const quil::TaggedLog Log{kTag, quil::LibraryRoute};

void PutWord(unsigned char* out, uint32_t value) { std::memcpy(out, &value, sizeof value); }
uint32_t GetWord(const unsigned char* in) {
  uint32_t value;
  std::memcpy(&value, in, sizeof value);
  return value;
}

}  // namespace

bool MsgQueue::push(const CBPacket& packet) {
  QUILUtils::AutoAcquireCriticalSection hold(QueueLock());
  packets_.push_back(packet);
  return true;
}

bool MsgQueue::pushLast(const CBPacket& packet) {
  QUILUtils::AutoAcquireCriticalSection hold(QueueLock());
  packets_.push_back(packet);
  ended_ = true;
  return true;
}

bool MsgQueue::pop(CBPacket& packet) {
  bool ended;
  return pop(packet, ended);
}

bool MsgQueue::pop(CBPacket& packet, bool& ended) {
  QUILUtils::AutoAcquireCriticalSection hold(QueueLock());
  ended = ended_;
  if (packets_.empty()) return false;
  packet = std::move(packets_.front());
  packets_.pop_front();
  return true;
}

bool MsgQueue::clearQueue() {
  QUILUtils::AutoAcquireCriticalSection hold(QueueLock());
  packets_.clear();
  ended_ = false;
  return true;
}

namespace {

std::string NewLockName() {
  std::string guid;
  StringUtils::GUIDString(guid);
  return kBridgeLockPrefix + guid;
}

}  // namespace

CommBridgeImpl::CommBridgeImpl() : lockName_(NewLockName()), bridgeLock_(lockName_) {}

CommBridgeImpl::~CommBridgeImpl() {
  // An owner that did not close the bridge still must not leave a listener running on a destroyed object.
  if (listenerStarted_) closeBridge();
}

std::optional<uid_t> CommBridgeImpl::PeerFifoOwner() const {
  if (!platform::IsElevated() || fifoOwner_ != FifoOwner::kConsoleUser) return std::nullopt;
  std::optional<platform::ConsoleUser> user = platform::GetConsoleUser();
  if (!user) return std::nullopt;
  return user->uid;
}

bool CommBridgeImpl::PrepareFifo(const std::string& path, bool writeEnd) {
  const char* existsMessage = writeEnd ? "Write pipe already exists." : "Read pipe already exists.";
  const std::optional<uid_t> peerOwner = PeerFifoOwner();
  platform::FifoAtName atName = platform::ExamineFifo(path, peerOwner);
  const int access = atName != platform::FifoAtName::kNothing ? 0 : -1;
  if (atName == platform::FifoAtName::kNothing) {
    // A FIFO for the console user's peer is made as that user, so it is the user's from the start.
    std::optional<platform::ConsoleUser> user;
    if (platform::IsElevated() && fifoOwner_ == FifoOwner::kConsoleUser) user = platform::GetConsoleUser();
    std::string name;
    platform::UniqueFd folder = platform::OpenParentFolder(path, name);
    bool made = false;
    int error = errno;
    if (folder.valid()) {
      QUILUtils::SwitchToLoginUser guard(user);
      made = guard.ok() && platform::CreateFifoExclusiveAt(folder.get(), name, kFifoMode);
      error = guard.ok() ? errno : EPERM;
    }
    if (made) return true;
    if (error != EEXIST) {
      Log(quil::QUIL_LOG_ERROR,
          writeEnd ? "Creating write pipe failed with access code %i and mkfifo code %i, errno = %i"
                   : "Creating read pipe failed with access code %i & mkfifo code %i, errno = %i",
          access, -1, error);
      return false;
    }
    atName = platform::ExamineFifo(path, peerOwner);
  }
  // Someone else's file at our name, or a FIFO that others may hold open already, could read or inject packets:
  // refuse it.
  if (atName != platform::FifoAtName::kPrivate) {
    Log(quil::QUIL_LOG_ERROR, "Pipe %s exists but is not a pipe of the expected owner", path.c_str());
    return false;
  }
  Log(quil::QUIL_LOG_INFO, "%s", existsMessage);
  return true;
}

void CommBridgeImpl::RemoveFifoName(const std::string& path, int fd) {
  std::optional<platform::ConsoleUser> user;
  if (platform::IsElevated() && fifoOwner_ == FifoOwner::kConsoleUser) user = platform::GetConsoleUser();
  QUILUtils::SwitchToLoginUser guard(user);
  if (guard.ok()) platform::RemoveOpenedFile(path, fd);
}

platform::UniqueFd CommBridgeImpl::OpenFifo(const std::string& path, bool forWriting) {
  // Changing the mode of a FIFO others could open would not close the descriptors they already hold: such a FIFO
  // is refused.
  return platform::OpenPrivateFifo(path, forWriting, PeerFifoOwner());
}

int CommBridgeImpl::initCommBridge(CommunicationBridge::PipeContext context, const std::string& name, bool wait,
                                   uint32_t timeoutMilliseconds, NotifyCallback callback, void* callbackContext) {
  // A close from another thread ends the open's retries: one made since this call began, or one still under way
  // when it began. Such a close waits for the bridge lock this open holds, so it could not be repeated in time.
  const uint64_t closeRequests = closeRequests_.load();
  const bool closeUnderWay = closesUnderWay_.load() > 0;
  QUILUtils::AutoAcquireCriticalSection hold(bridgeLock_);
  Log(quil::QUIL_LOG_TRACE, "Inside initCommBridge, creating pipe %s", name.c_str());
  if (callback != nullptr) {
    std::lock_guard<std::mutex> holdCallback(callbackMutex_);
    notifyCallback_ = callback;
    notifyContext_ = callbackContext;
  }
  if (initialized_.load()) {
    Log(quil::QUIL_LOG_INFO, "Pipe already initialized.");
    return 5;
  }
  if (name.empty()) {
    Log(quil::QUIL_LOG_WARN, "Pipe name is empty.");
    return -7;
  }
  if (context < 1 || context > 4) {
    Log(quil::QUIL_LOG_WARN, "Pipe context is invalid with value %i", static_cast<int>(context));
    return -7;
  }
  if (!ValidChannelName(name)) {
    Log(quil::QUIL_LOG_WARN, "Pipe name is invalid.");
    return -7;
  }
  // A listener that ended by itself (peer gone) is reaped before a new one starts.
  if (listenerStarted_ && !listenerActive_.load()) {
    pthread_join(listener_, nullptr);
    listenerStarted_ = false;
    listener_ = pthread_t{};
  }
  if (listenerStarted_) {
    Log(quil::QUIL_LOG_WARN, "Pipe is still being closed.");
    return -6;
  }

  // Between two root processes the FIFOs lie in the root-only folder, where nobody else can make or hold them.
  std::string folder;
  if (fifoOwner_ == FifoOwner::kSelf) {
    folder = platform::OwnFilesFolder();
  } else {
    QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_TEMP, folder);
  }
  if (folder.empty()) {
    Log(quil::QUIL_LOG_ERROR, "The folder for pipes is not known.");
    return -6;
  }
  basePath_ = folder + "/" + name;
  const bool readsIn = context <= 2;
  const std::string readPath = basePath_ + (readsIn ? kInSuffix : kOutSuffix);
  const std::string writePath = basePath_ + (readsIn ? kOutSuffix : kInSuffix);
  if (!PrepareFifo(writePath, true) || !PrepareFifo(readPath, false)) return -6;

  platform::UniqueFd readEnd = OpenFifo(readPath, false);
  const int readError = errno;  // before logging can change it
  Log(quil::QUIL_LOG_TRACE, "Opening read pipe returned status %i", readEnd.get());
  if (!readEnd.valid()) {
    Log(quil::QUIL_LOG_ERROR, "Opening read pipe failed with return code %i, errno = %i", readEnd.get(), readError);
    return -6;
  }

  const long long interval = timings_.openRetryInterval.count() > 0 ? timings_.openRetryInterval.count() : 1;
  const long long attempts = wait ? static_cast<long long>(timeoutMilliseconds) / interval : 1;
  // A try that finds no reader waits for the peer's open of its read end (at most one interval), not for the
  // interval. The watch is made at the first such try, which is then made once more at once, so that an open
  // before the watch is never missed; a peer that is there already costs no watch.
  std::optional<platform::OpenWatch> peerOpens;
  platform::UniqueFd writeEnd;
  for (long long attempt = 0; attempt < attempts; ++attempt) {
    writeEnd = OpenFifo(writePath, true);
    int error = errno;
    if (!writeEnd.valid() && error == ENXIO && !peerOpens) {
      peerOpens.emplace(writePath);
      writeEnd = OpenFifo(writePath, true);
      error = errno;
    }
    const bool noReaderYet = !writeEnd.valid() && error == ENXIO;
    if (closeUnderWay || closeRequests_.load() != closeRequests ||
        (noReaderYet && CloseRequestedWhileWaiting(closeRequests, *peerOpens))) {
      Log(quil::QUIL_LOG_WARN, "Opening write pipe interrupted: the bridge is being closed.");
      return 4;
    }
    if (writeEnd.valid()) break;
    // No reader yet: the peer has not opened its end.
    if (error != ENXIO) {
      Log(quil::QUIL_LOG_ERROR, "Opening write pipe failed with errno %i", error);
      return -6;
    }
  }
  // Closing a watch can take some milliseconds: it is gone before the channel starts.
  peerOpens.reset();
  Log(quil::QUIL_LOG_TRACE, "Opening write pipe returned status %i", writeEnd.get());
  if (!writeEnd.valid()) {
    Log(quil::QUIL_LOG_ERROR, "Opening write pipe failed. Errno couldn't be determined.");
    return 4;
  }

  // The peer has the FIFO we write open already: its name is not needed again, and a FIFO left at a name could
  // otherwise be met by a later channel.
  RemoveFifoName(writePath, writeEnd.get());

  readFd_ = readEnd.get();
  listenerEnd_ = std::move(readEnd);
  writeEnd_ = std::move(writeEnd);
  initialized_.store(true);
  queue_.clearQueue();
  // Writing to a FIFO whose reader is gone fails with EPIPE instead of ending the process.
  platform::IgnoreBrokenPipes();
  wake_.drain();
  running_.store(true);
  listenerActive_.store(true);
  const int rc = pthread_create(&listener_, nullptr, &CommBridgeImpl::listenerThread, this);
  if (rc != 0) {
    listenerActive_.store(false);
    Log(quil::QUIL_LOG_ERROR, "Creating new thread for read pipe failed with status %i.", rc);
    running_.store(false);
    closeBridge();
    return -6;
  }
  listenerStarted_ = true;
  return 0;
}

bool CommBridgeImpl::CloseRequestedWhileWaiting(uint64_t closeRequests, platform::OpenWatch& peerOpens) {
  const auto deadline = std::chrono::steady_clock::now() + timings_.openRetryInterval;
  for (;;) {
    if (closeRequests_.load() != closeRequests) return true;
    // Rounded up: a wait of less than a millisecond still waits, so a short interval never becomes a spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    switch (peerOpens.waitForOpen(left, wake_.fd())) {
      case platform::OpenWatch::End::kOpened:
      case platform::OpenWatch::End::kTimedOut:
        return closeRequests_.load() != closeRequests;
      case platform::OpenWatch::End::kWoken:
        if (closeRequests_.load() == closeRequests) {
          // A wake-up left from before this open: used up, the wait goes on.
          wake_.drain();
        }
        break;
    }
  }
}

bool CommBridgeImpl::WaitOrWake(int fd, int timeoutMicroseconds) {
  const std::chrono::milliseconds limit(timeoutMicroseconds < 0 ? -1 : (timeoutMicroseconds + 999) / 1000);
  return wake_.waitFor(fd, limit) == platform::WakeEvent::Wait::kSignalled || !Active();
}

void* CommBridgeImpl::listenerThread(void* bridge) {
  static_cast<CommBridgeImpl*>(bridge)->mac_listenerThread();
  return nullptr;
}

void CommBridgeImpl::mac_listenerThread() {
  enum class End { kClosed, kPeerGone, kReadError };
  End end = End::kClosed;
  const Timings timings = timings_;
  const int fd = listenerEnd_.get();
  const int pollMicroseconds = static_cast<int>(timings.headerPollInterval.count());
  int emptyReads = 0;
  while (Active()) {
    if (WaitOrWake(-1, pollMicroseconds)) break;
    unsigned char header[kHeaderSize];
    const platform::FifoTransfer headerRead = platform::ReadFifo(fd, header, kHeaderSize);
    if (headerRead.status == platform::FifoTransfer::Status::kEnd) {
      // No writer has the FIFO open: tolerated before the first packet, the end of the channel after it.
      const bool limitReached = emptyReads >= timings.emptyReadLimit;
      ++emptyReads;
      if (!limitReached) continue;
      end = End::kPeerGone;
      break;
    }
    if (headerRead.status == platform::FifoTransfer::Status::kAgain) {
      if (WaitOrWake(fd, -1)) break;
      continue;
    }
    if (headerRead.status == platform::FifoTransfer::Status::kFailed) {
      Log(quil::QUIL_LOG_WARN, "Error in reading packet info from the pipe %i, errno = %i", fd, headerRead.error);
      end = End::kReadError;
      break;
    }
    if (headerRead.bytes != kHeaderSize) {
      end = End::kPeerGone;
      break;
    }
    emptyReads = timings.emptyReadLimit;
    const uint32_t length = GetWord(header + 8);
    if (length == 0 || length > CommunicationBridge::kMaxPacketLength) {
      end = End::kPeerGone;
      break;
    }
    std::string payload(length, '\0');
    size_t got = 0;
    bool closing = false;
    while (got < length && !closing && end == End::kClosed) {
      const platform::FifoTransfer part = platform::ReadFifo(fd, payload.data() + got, length - got);
      switch (part.status) {
        case platform::FifoTransfer::Status::kMoved:
          got += part.bytes;
          break;
        case platform::FifoTransfer::Status::kEnd:
          end = End::kPeerGone;
          break;
        case platform::FifoTransfer::Status::kAgain:
          closing = WaitOrWake(fd, -1);
          break;
        case platform::FifoTransfer::Status::kFailed:
          Log(quil::QUIL_LOG_WARN, "Error in reading packet buffer from the pipe %i, errno = %i", fd, part.error);
          end = End::kReadError;
          break;
      }
    }
    if (closing || end != End::kClosed || !Active()) break;
    CBPacket packet;
    packet.type = GetWord(header);
    packet.code = GetWord(header + 4);
    packet.data = payload.substr(0, payload.find('\0'));  // the text before the first NUL
    packet.length = static_cast<uint32_t>(packet.data.size() + 1);
    pushPacket(packet);
  }
  if (end != End::kClosed && Active()) {
    if (end == End::kPeerGone) Log(quil::QUIL_LOG_INFO, "Pipe %i is closed on other end or is invalid", fd);
    insertErrorPacket(end == End::kPeerGone ? kPeerGoneMessage : kReadErrorMessage);
    closePipes();
  }
  QUILUtils::AutoAcquireCriticalSection hold(bridgeLock_);
  listenerActive_.store(false);
  listenerEnd_.reset();
}

int CommBridgeImpl::WriteAll(int fd, const char* bytes, size_t count) {
  size_t written = 0;
  int attempts = 0;
  for (;;) {
    const platform::FifoTransfer part = platform::WriteFifo(fd, bytes + written, count - written);
    if (part.status == platform::FifoTransfer::Status::kEnd) {
      Log(quil::QUIL_LOG_WARN, "Aborting write on pipe %i , pipe closed on other end.", fd);
      return -1;
    }
    if (part.status == platform::FifoTransfer::Status::kMoved) {
      written += part.bytes;
      if (written == count) return 0;
    } else if (part.status == platform::FifoTransfer::Status::kFailed) {
      Log(quil::QUIL_LOG_WARN, "Aborting write on pipe %i , errno: %i", fd, part.error);
      return -1;
    }
    std::this_thread::sleep_for(timings_.writeRetryInterval);
    if (++attempts >= timings_.writeMaxAttempts) {
      Log(quil::QUIL_LOG_WARN, "Aborting write on pipe %i , max tries exceeded", fd);
      return kWriteRetryLimitReached;
    }
  }
}

int CommBridgeImpl::CBWritePacket(const CBPacket& packet) {
  bool failed = false;
  int rc;
  {
    QUILUtils::AutoAcquireCriticalSection hold(bridgeLock_);
    rc = WritePacketLocked(packet, failed);
  }
  // The callback runs without the bridge lock, so it may close the bridge (which waits for the listener, and the
  // listener takes that lock as it ends).
  if (failed) Notify();
  return rc;
}

int CommBridgeImpl::WritePacketLocked(const CBPacket& packet, bool& failed) {
  if (!initialized_.load()) {
    Log(quil::QUIL_LOG_WARN, "Pipe %i not initialized, aborting write.", writeEnd_.get());
    return -4;
  }
  const size_t length = packet.data.size() + 1;
  if (length > CommunicationBridge::kMaxPacketLength) {
    Log(quil::QUIL_LOG_WARN, "Data size %i is larger than max buffer size, aborting write.", static_cast<int>(length));
    return 2;
  }
  unsigned char header[kHeaderSize];
  PutWord(header, packet.type);
  PutWord(header + 4, packet.code);
  PutWord(header + 8, static_cast<uint32_t>(length));
  if (!writeEnd_.valid()) {
    Log(quil::QUIL_LOG_WARN, "Out pipe handle is invalid, aborting write.");
    return -1;
  }
  int rc = WriteAll(writeEnd_.get(), reinterpret_cast<const char*>(header), kHeaderSize);
  if (rc == kWriteRetryLimitReached) {
    // Nothing of the packet went out: the stream is still whole.
    Log(quil::QUIL_LOG_WARN, "Writing info packet to pipe failed with error code %i", rc);
    return kWriteRetryLimitReached;
  }
  if (rc != 0) {
    Log(quil::QUIL_LOG_WARN, "Writing info packet to pipe failed with error code %i", rc);
    QueueErrorPacket(kSendErrorMessage);
    failed = true;
    closePipes();
    return -1;
  }
  rc = WriteAll(writeEnd_.get(), packet.data.c_str(), length);
  if (rc != 0) {
    // A header without its payload went out: the stream cannot go on.
    Log(quil::QUIL_LOG_WARN, "Writing data packet to pipe failed with error code %i", rc);
    QueueErrorPacket(kSendErrorMessage);
    failed = true;
    closePipes();
    return -1;
  }
  return 0;
}

int CommBridgeImpl::CBReadPacket(CBPacket& packet) {
  // The open flag is read before the queue: whatever was queued before the channel closed is then seen by the
  // pop, so "closed" never hides a packet that is still waiting.
  const bool open = initialized_.load();
  bool ended = false;
  if (queue_.pop(packet, ended)) return 0;
  packet.type = CommunicationBridge::kNoPacketType;
  packet.code = CommunicationBridge::kDefaultPacketCode;
  packet.length = 0;
  packet.data.clear();
  // Once the reason for the end is queued, an empty queue means closed, even while the pipes are being closed.
  return open && !ended ? 1 : -4;
}

bool CommBridgeImpl::closePipes() {
  QUILUtils::AutoAcquireCriticalSection hold(bridgeLock_);
  if (writeEnd_.valid()) {
    Log(quil::QUIL_LOG_TRACE, "Closing outPipe %i", writeEnd_.get());
    writeEnd_.reset();
  }
  if (readFd_ != -1) {
    Log(quil::QUIL_LOG_TRACE, "Closing inPipe %i", readFd_);
    // A running listener may be reading this descriptor: it closes it itself when it ends.
    if (!listenerActive_.load()) listenerEnd_.reset();
    readFd_ = -1;
  }
  initialized_.store(false);
  wake_.signal();
  return true;
}

int CommBridgeImpl::closeBridge() {
  Log(quil::QUIL_LOG_TRACE, "Inside closeBridge");
  running_.store(false);
  // An open still retrying holds the bridge lock: make it give up first. Counted as under way before it is
  // counted as made, so an open that missed the count still sees the close.
  closesUnderWay_.fetch_add(1);
  struct UnderWay {
    std::atomic<int>& count;
    ~UnderWay() { count.fetch_sub(1); }
  } underWay{closesUnderWay_};
  closeRequests_.fetch_add(1);
  wake_.signal();
  closePipes();
  Log(quil::QUIL_LOG_TRACE, "All pipes closed properly");
  {
    // Called from the notify callback on the listener thread: the listener ends when the callback returns.
    QUILUtils::AutoAcquireCriticalSection hold(bridgeLock_);
    if (listenerStarted_ && pthread_equal(listener_, pthread_self())) return 0;
  }
  std::lock_guard<std::mutex> joining(joinLock_);
  pthread_t listener{};
  {
    QUILUtils::AutoAcquireCriticalSection hold(bridgeLock_);
    if (!listenerStarted_) {
      // Never started, or joined by another close: there is nothing to join.
      Log(quil::QUIL_LOG_WARN, "pthread_join failed with return code %i", ESRCH);
      return -3;
    }
    listener = listener_;
  }
  const int rc = pthread_join(listener, nullptr);
  if (rc != 0) {
    Log(quil::QUIL_LOG_WARN, "pthread_join failed with return code %i", rc);
    return -3;
  }
  QUILUtils::AutoAcquireCriticalSection hold(bridgeLock_);
  listenerStarted_ = false;
  listener_ = pthread_t{};
  return 0;
}

void CommBridgeImpl::insertErrorPacket(const std::string& message) {
  QueueErrorPacket(message);
  Notify();
}

void CommBridgeImpl::QueueErrorPacket(const std::string& message) {
  CBPacket packet;
  packet.type = CommunicationBridge::CB_PktID_Terminate;
  packet.code = CommunicationBridge::kDefaultPacketCode;
  packet.data = message;
  packet.length = static_cast<uint32_t>(message.size() + 1);
  queue_.pushLast(packet);
}

bool CommBridgeImpl::pushPacket(const CBPacket& packet) {
  const bool pushed = queue_.push(packet);
  Notify();
  return pushed;
}

void CommBridgeImpl::Notify() {
  NotifyCallback callback;
  void* context;
  {
    std::lock_guard<std::mutex> holdCallback(callbackMutex_);
    callback = notifyCallback_;
    context = notifyContext_;
  }
  if (callback != nullptr) callback(context);
}
