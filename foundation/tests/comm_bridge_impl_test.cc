#include "foundation/comm_bridge_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/tests/log_test_support.h"
#include "platform/exclusive_create.h"
#include "testsupport/log_capture.h"
#include "testsupport/sandbox.h"

namespace {

using CommunicationBridge::CBPacket;
using CommunicationBridge::PipeContext;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr PipeContext kParent = CommunicationBridge::CB_PipeContext_ReadIn1;
constexpr PipeContext kChild = CommunicationBridge::CB_PipeContext_ReadOut1;
constexpr char kPeerGone[] = "Pipe is closed on other end or is invalid";

// How long an open waits for a peer that the test started: ended by the peer's open, so generous for a loaded
// machine, where a forked peer can take seconds to run.
constexpr uint32_t kPeerOpenLimitMs = 30000;

CommBridgeImpl::Timings FastTimings() {
  CommBridgeImpl::Timings t;
  t.openRetryInterval = 20ms;
  t.headerPollInterval = 1000us;
  t.emptyReadLimit = 200;
  t.writeRetryInterval = 1ms;
  t.writeMaxAttempts = 5000;
  return t;
}

CBPacket Packet(uint32_t type, std::string data, uint32_t code = 65535) {
  CBPacket p;
  p.type = type;
  p.code = code;
  p.data = std::move(data);
  return p;
}

// Polls the queue until a packet arrives; nullopt after `timeout` or once the channel is closed and empty.
std::optional<CBPacket> NextPacket(CommBridgeImpl& bridge, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = Clock::now() + timeout;
  CBPacket packet;
  while (Clock::now() < deadline) {
    const int rc = bridge.CBReadPacket(packet);
    if (rc == 0) return packet;
    if (rc == -4) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

std::string Header(uint32_t type, uint32_t code, uint32_t length) {
  std::string bytes(12, '\0');
  std::memcpy(bytes.data(), &type, 4);
  std::memcpy(bytes.data() + 4, &code, 4);
  std::memcpy(bytes.data() + 8, &length, 4);
  return bytes;
}

int OpenDescriptorCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Opens a FIFO that the bridge created, waiting for it to appear and (for writing) for its reader.
int OpenWhenReady(const std::string& path, int access) {
  for (int i = 0; i < 5000; ++i) {
    const int fd = open(path.c_str(), access | O_NONBLOCK);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

void WriteBytes(int fd, const std::string& bytes) {
  // Blocking, so that a large payload waits for the reader.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int WaitChild(pid_t child) {
  int raw = 0;
  if (waitpid(child, &raw, 0) != child) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 100 + WTERMSIG(raw);
}

class CommBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    name_ = "cbtest" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  }
  // Where the bridge's FIFOs lie: between two root processes in the root-only folder, else in the temporary folder.
  std::string Folder(bool consoleUsersPeer = false) const {
    return consoleUsersPeer ? root_.Join("tmp") : platform::OwnFilesFolder();
  }
  std::string Fifo(const char* suffix, bool consoleUsersPeer = false) const {
    return Folder(consoleUsersPeer) + "/" + name_ + suffix;
  }

  // Child: a bridge at `context` that answers each packet with type + 100, the same code and
  // "<size>:<first 16 bytes>", until the channel ends. `sendFirst` packets go out right after connecting, and with
  // `dieAfterSend` the process then ends without closing anything once the other end's first packet has come.
  [[noreturn]] void RunEchoPeer(std::chrono::milliseconds startDelay, std::vector<CBPacket> sendFirst = {},
                                bool dieAfterSend = false, const CommBridgeImpl::Timings& timings = FastTimings(),
                                uint32_t openTimeout = kPeerOpenLimitMs) {
    std::this_thread::sleep_for(startDelay);
    CommBridgeImpl bridge;
    bridge.setTimings(timings);
    if (bridge.initCommBridge(kChild, name_, true, openTimeout, nullptr, nullptr) != 0) _exit(20);
    for (const CBPacket& p : sendFirst) {
      if (bridge.CBWritePacket(p) != 0) _exit(21);
    }
    if (dieAfterSend) {
      // The other end's open may still be retrying: a packet from it shows that its write end is open, so the
      // death is seen by a connected channel.
      _exit(NextPacket(bridge, 10000ms).has_value() ? 0 : 23);
    }
    for (;;) {
      std::optional<CBPacket> in = NextPacket(bridge, 10000ms);
      if (!in || in->type == CommunicationBridge::CB_PktID_Terminate) break;
      CBPacket reply = Packet(in->type + 100, std::to_string(in->data.size()) + ":" + in->data.substr(0, 16), in->code);
      if (in->length != in->data.size() + 1) reply.data = "bad length";
      if (bridge.CBWritePacket(reply) != 0) _exit(22);
    }
    bridge.closeBridge();
    _exit(0);
  }

  testsupport::Sandbox root_;
  std::string name_;
};

class CommBridgeOrderTest : public CommBridgeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CommBridgeOrderTest, ExchangesPacketsBothWaysWhicheverStartsFirst) {
  const bool peerFirst = GetParam();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunEchoPeer(peerFirst ? 0ms : 150ms);
  if (peerFirst) std::this_thread::sleep_for(150ms);

  std::atomic<int> notified{0};
  CommBridgeImpl bridge;
  bridge.setTimings(FastTimings());
  ASSERT_EQ(
      bridge.initCommBridge(
          kParent, name_, true, 3000, [](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &notified),
      0);
  EXPECT_EQ(bridge.basePath(), Folder() + "/" + name_);
  EXPECT_EQ(bridge.lockName().rfind("edt.CB.PipeDataTransfer", 0), 0u);
  ASSERT_EQ(bridge.CBWritePacket(Packet(1, "<a>first</a>", 7)), 0);
  ASSERT_EQ(bridge.CBWritePacket(Packet(2, std::string("abc\0def", 7))), 0);
  ASSERT_EQ(bridge.CBWritePacket(Packet(3, "")), 0);
  const struct {
    uint32_t type;
    uint32_t code;
    std::string data;
  } expected[] = {{101, 7, "12:<a>first</a>"}, {102, 65535, "3:abc"}, {103, 65535, "0:"}};
  for (const auto& e : expected) {
    std::optional<CBPacket> reply = NextPacket(bridge);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, e.type);
    EXPECT_EQ(reply->code, e.code);
    EXPECT_EQ(reply->data, e.data);
    EXPECT_EQ(reply->length, e.data.size() + 1);
  }
  EXPECT_EQ(notified.load(), 3);
  // Both ends connected: neither FIFO is left at its name for a later channel to meet.
  struct stat info {};
  EXPECT_NE(lstat(Fifo("_IN").c_str(), &info), 0);
  EXPECT_NE(lstat(Fifo("_OUT").c_str(), &info), 0);
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_EQ(WaitChild(child), 0);
}

// Tries a minute apart, two of them: an end that waited for its next try instead of the peer's open would
// connect only after a minute.
CommBridgeImpl::Timings MinuteRetries() {
  CommBridgeImpl::Timings t = FastTimings();
  t.openRetryInterval = 60s;
  return t;
}
constexpr uint32_t kTwoMinuteRetries = 120000;

TEST_P(CommBridgeOrderTest, BothEndsConnectAtThePeersOpenNotAtTheirNextTry) {
  const bool peerFirst = GetParam();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunEchoPeer(peerFirst ? 0ms : 150ms, {}, false, MinuteRetries(), kTwoMinuteRetries);
  if (peerFirst) std::this_thread::sleep_for(150ms);

  CommBridgeImpl bridge;
  bridge.setTimings(MinuteRetries());
  const auto began = Clock::now();
  ASSERT_EQ(bridge.initCommBridge(kParent, name_, true, kTwoMinuteRetries, nullptr, nullptr), 0);
  EXPECT_LT(Clock::now() - began, MinuteRetries().openRetryInterval);
  // The peer's end is connected too: it answers within the test's usual wait.
  ASSERT_EQ(bridge.CBWritePacket(Packet(1, "ping")), 0);
  std::optional<CBPacket> reply = NextPacket(bridge);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data, "4:ping");
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_EQ(WaitChild(child), 0);
}

INSTANTIATE_TEST_SUITE_P(Order, CommBridgeOrderTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PeerFirst" : "PeerSecond"; });

TEST_F(CommBridgeTest, LargestPacketPassesOneByteMoreIsRefusedUnsent) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunEchoPeer(0ms);
  testing_log::LogCapture logger;
  CommBridgeImpl bridge;
  bridge.setTimings(FastTimings());
  ASSERT_EQ(bridge.initCommBridge(kParent, name_, true, kPeerOpenLimitMs, nullptr, nullptr), 0);
  EXPECT_EQ(bridge.CBWritePacket(Packet(1, std::string(409599, 'x'))), 0);
  EXPECT_EQ(bridge.CBWritePacket(Packet(2, std::string(409600, 'y'))), 2);
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_WARN, "Data size 409601 is larger than max buffer size, aborting write."));
  EXPECT_EQ(bridge.CBWritePacket(Packet(3, "after")), 0);
  std::optional<CBPacket> reply = NextPacket(bridge);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data, "409599:xxxxxxxxxxxxxxxx");
  reply = NextPacket(bridge);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, 103u);  // the refused packet never reached the peer
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(CommBridgeTest, APeerThatDiesEndsTheChannelWithOneTerminatePacket) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunEchoPeer(0ms, {Packet(9, "<last/>")}, true);
  testing_log::LogCapture logger;
  CommBridgeImpl bridge;
  bridge.setTimings(FastTimings());
  ASSERT_EQ(bridge.initCommBridge(kParent, name_, true, kPeerOpenLimitMs, nullptr, nullptr), 0);
  ASSERT_EQ(bridge.CBWritePacket(Packet(1, "<connected/>")), 0);  // the peer dies once this reaches it
  std::optional<CBPacket> packet = NextPacket(bridge);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->data, "<last/>");
  packet = NextPacket(bridge);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->type, 4u);
  EXPECT_EQ(packet->code, 65535u);
  EXPECT_EQ(packet->data, kPeerGone);
  EXPECT_EQ(packet->length, std::strlen(kPeerGone) + 1);
  CBPacket none;
  EXPECT_EQ(bridge.CBReadPacket(none), -4);
  EXPECT_EQ(none.type, 65535u);
  EXPECT_EQ(bridge.CBWritePacket(Packet(1, "x")), -4);
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_EQ(WaitChild(child), 0);
}

// The peer's last packet and its close arrive while the reader polls: the reader gets the packet and the
// terminate packet before it is told the channel is closed. All threads share one processor, so the listener
// often runs its whole ending between two steps of the reader's poll.
TEST_F(CommBridgeTest, AReaderNeverLosesQueuedPacketsToAClosingPeer) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  CommBridgeImpl::Timings timings = FastTimings();
  timings.openRetryInterval = 1ms;
  timings.headerPollInterval = 0us;
  timings.emptyReadLimit = 1 << 30;  // with no pause between reads, wait for the peer by count alone
  int lost = 0;
  for (int round = 0; round < 150 && lost == 0; ++round) {
    const std::string name = name_ + "r" + std::to_string(round);
    CommBridgeImpl reader;
    CommBridgeImpl peer;
    reader.setTimings(timings);
    peer.setTimings(timings);
    int peerOpened = -100;
    std::atomic<bool> readerOpen{false};
    std::thread peerThread([&] {
      peerOpened = peer.initCommBridge(kChild, name, true, 3000, nullptr, nullptr);
      if (peerOpened != 0) return;
      while (!readerOpen.load()) std::this_thread::yield();
      peer.CBWritePacket(Packet(7, "<last/>"));
      peer.closeBridge();
    });
    const int opened = reader.initCommBridge(kParent, name, true, 3000, nullptr, nullptr);
    if (opened != 0) {
      peerThread.join();
      ADD_FAILURE() << "opening: " << opened << ", the peer's: " << peerOpened;
      break;
    }
    readerOpen = true;
    std::vector<CBPacket> received;
    CBPacket packet;
    const auto deadline = Clock::now() + 5s;
    int rc = 1;
    while (Clock::now() < deadline && (rc = reader.CBReadPacket(packet)) != -4) {
      if (rc == 0) received.push_back(packet);
    }
    peerThread.join();
    reader.closeBridge();
    EXPECT_EQ(rc, -4);
    if (received.size() != 2) {
      ++lost;
      ADD_FAILURE() << "round " << round << ": " << received.size() << " packets before the close";
    } else {
      EXPECT_EQ(received[0].data, "<last/>");
      EXPECT_EQ(received[1].data, kPeerGone);
    }
  }
  sched_setaffinity(0, sizeof original, &original);
}

TEST_F(CommBridgeTest, CloseInterruptsAnOpenThatIsStillWaiting) {
  CommBridgeImpl bridge;
  CommBridgeImpl::Timings timings = FastTimings();
  timings.openRetryInterval = 200ms;
  bridge.setTimings(timings);
  const int before = OpenDescriptorCount();
  std::atomic<int> opened{-100};
  std::atomic<bool> returned{false};
  std::thread opener([&] {
    opened = bridge.initCommBridge(kParent, name_, true, 10000, nullptr, nullptr);
    returned = true;
  });
  // The open is waiting once both FIFOs are made (a close before the open began would not cancel it): on a loaded
  // machine a fixed pause could end before the opener ran at all.
  struct stat made {};
  for (int i = 0; i < 8000 && (lstat(Fifo("_IN").c_str(), &made) != 0 || lstat(Fifo("_OUT").c_str(), &made) != 0);
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  const auto start = Clock::now();
  EXPECT_EQ(bridge.closeBridge(), -3);  // no listener was started
  EXPECT_LT(Clock::now() - start, 1s);
  // Well before the open's own 10 s limit, whatever the load.
  for (int i = 0; i < 8000 && !returned; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned.load());
  opener.join();
  EXPECT_EQ(opened.load(), 4);
  EXPECT_EQ(OpenDescriptorCount(), before);
  // A close made before an open does not cancel it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunEchoPeer(0ms);
  bridge.setTimings(FastTimings());
  ASSERT_EQ(bridge.initCommBridge(kParent, name_, true, kPeerOpenLimitMs, nullptr, nullptr), 0);
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_EQ(WaitChild(child), 0);
}

// A canceller closes over and over from the moment the open is asked for, as the wait for the install helper does:
// a close that comes while the open is still making its FIFOs counts too, and the open gives up at once instead
// of waiting for its limit while the canceller's next close waits for the open.
TEST_F(CommBridgeTest, ClosesFromTheMomentTheOpenBeginsInterruptIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testing_log::LogCapture logger;
    CommBridgeImpl bridge;
    bridge.setTimings(FastTimings());
    std::atomic<int> opened{-100};
    std::atomic<bool> returned{false};
    std::thread opener([&] {
      opened = bridge.initCommBridge(kParent, name_, true, 10000, nullptr, nullptr);
      returned = true;
    });
    while (!returned) bridge.closeBridge();
    opener.join();
    EXPECT_EQ(opened.load(), 4);
    const bool interrupted =
        logger.Contains(quil::QUIL_LOG_WARN, "Opening write pipe interrupted: the bridge is being closed.");
    EXPECT_TRUE(interrupted) << "the open waited for its limit";
    std::filesystem::remove(Fifo("_IN"));
    std::filesystem::remove(Fifo("_OUT"));
    if (!interrupted) break;
  }
}

// The notify callback closes the bridge: on the listener thread (the peer went away) and on a writer's thread (a
// write failed). Each case runs in a child process, so a deadlock shows as a time-out instead of a hung test.
TEST_F(CommBridgeTest, CloseFromTheNotifyCallbackIsSafe) {
  struct Case {
    const char* what;
    bool failWrite;  // else the peer's write end goes away
    int secondClose;  // the owner's close afterwards: it joins a listener that the callback could not wait for
  } cases[] = {{"listener thread", false, 0}, {"writer thread", true, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    name_ += "n";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (mkfifo(Fifo("_IN").c_str(), 0600) != 0 || mkfifo(Fifo("_OUT").c_str(), 0600) != 0) _exit(10);
      const int farReader = open(Fifo("_OUT").c_str(), O_RDONLY | O_NONBLOCK);
      struct Context {
        CommBridgeImpl bridge;
        std::atomic<int> closed{-100};
      } context;
      CommBridgeImpl::Timings timings = FastTimings();
      timings.emptyReadLimit = c.failWrite ? 1000000 : 5;
      context.bridge.setTimings(timings);
      auto onPacket = [](void* p) {
        auto* ctx = static_cast<Context*>(p);
        int expected = -100;
        const int rc = ctx->bridge.closeBridge();
        ctx->closed.compare_exchange_strong(expected, rc);
      };
      if (context.bridge.initCommBridge(kParent, name_, false, 0, onPacket, &context) != 0) _exit(11);
      const int farWriter = open(Fifo("_IN").c_str(), O_WRONLY | O_NONBLOCK);
      if (farReader < 0 || farWriter < 0) _exit(12);
      if (c.failWrite) {
        close(farReader);  // nobody reads what the bridge writes
        if (context.bridge.CBWritePacket(Packet(1, "x")) != -1) _exit(13);
      } else {
        close(farWriter);  // the listener finds no writer
      }
      for (int i = 0; i < 3000 && context.closed.load() == -100; ++i) std::this_thread::sleep_for(1ms);
      if (context.closed.load() != 0) _exit(14);
      CBPacket packet;
      if (context.bridge.CBReadPacket(packet) != 0 || packet.type != 4) _exit(15);
      if (context.bridge.CBReadPacket(packet) != -4) _exit(16);
      if (context.bridge.closeBridge() != c.secondClose) _exit(17);
      _exit(0);
    }
    int status = -1;
    for (int i = 0; i < 10000 && status == -1; ++i) {
      int raw = 0;
      if (waitpid(child, &raw, WNOHANG) == child) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 100 + WTERMSIG(raw);
      if (status == -1) std::this_thread::sleep_for(1ms);
    }
    if (status == -1) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(status, 0) << "-1: the close did not return";
  }
}

TEST_F(CommBridgeTest, APeerThatNeverConnectsLeavesNothingOpen) {
  testing_log::LogCapture logger;
  struct Case {
    bool wait;
    uint32_t timeout;
  } cases[] = {{false, 60000}, {true, 100}, {true, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.wait ? "waiting " : "not waiting ") << c.timeout << " ms");
    CommBridgeImpl bridge;
    bridge.setTimings(FastTimings());
    const int before = OpenDescriptorCount();
    const auto start = Clock::now();
    EXPECT_EQ(bridge.initCommBridge(kParent, name_, c.wait, c.timeout, nullptr, nullptr), 4);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(bridge.closeBridge(), -3);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_ERROR, "Opening write pipe failed. Errno couldn't be determined."));
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_WARN, "pthread_join failed with return code 3"));
  // The FIFOs stay, and the next open uses them.
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_INFO, "Write pipe already exists."));
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_INFO, "Read pipe already exists."));
}

// Child: opens the parent's FIFOs from the other side without a bridge, writes `bytes`, closes its write end, and
// keeps reading the parent's packets until the parent closes its end.
[[noreturn]] void RunRawWriter(const std::string& parentWrites, const std::string& parentReads,
                               const std::string& bytes, bool closeAfterWriting) {
  // The writer first: the parent's read end is open from the start of its open, while its write end opens as soon
  // as this reader is there. Opened the other way round, a parent that connected and closed at once left this
  // writer no reader to open for.
  const int writer = OpenWhenReady(parentReads, O_WRONLY);
  const int reader = OpenWhenReady(parentWrites, O_RDONLY);
  if (reader < 0 || writer < 0) _exit(30);
  WriteBytes(writer, bytes);
  if (closeAfterWriting) close(writer);
  // A FIFO with no writer yet reads 0, so reading now could end before the parent's end is open, and its open
  // would then find no reader. Poll waits for the parent instead: it reports data, or a hang-up once a writer has
  // come and gone, never a hang-up for a writer that has not come yet. The bound only ends a parent that never
  // connects (its test has failed already).
  pollfd parentEnd{reader, POLLIN, 0};
  if (poll(&parentEnd, 1, 10000) <= 0) _exit(31);
  fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
  char sink[4096];
  while (read(reader, sink, sizeof sink) > 0) {
  }
  _exit(0);
}

TEST_F(CommBridgeTest, MalformedStreamsEndTheChannel) {
  struct Expected {
    uint32_t type;
    uint32_t code;
    std::string data;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Expected> packets;  // before the terminate packet
  };
  const std::string big(409599, 'y');
  const std::vector<Case> cases = {
      {"truncated header", Header(1, 65535, 10).substr(0, 5), {}},
      {"zero length", Header(1, 65535, 0), {}},
      {"oversized length", Header(1, 65535, 409601) + std::string(64, 'z'), {}},
      {"end of file mid-payload", Header(1, 65535, 100) + std::string(50, 'p'), {}},
      {"packet then truncated header", Header(9, 7, 8) + std::string("abc\0def\0", 8) + "xx", {{9, 7, "abc"}}},
      {"largest payload", Header(5, 65535, 409600) + big + std::string(1, '\0'), {{5, 65535, big}}},
      {"payload without NUL", Header(6, 1, 3) + "xyz", {{6, 1, "xyz"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    name_ += "m";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunRawWriter(Fifo("_OUT"), Fifo("_IN"), c.bytes, true);
    CommBridgeImpl bridge;
    bridge.setTimings(FastTimings());
    ASSERT_EQ(bridge.initCommBridge(kParent, name_, true, kPeerOpenLimitMs, nullptr, nullptr), 0);
    for (const Expected& e : c.packets) {
      std::optional<CBPacket> packet = NextPacket(bridge);
      ASSERT_TRUE(packet.has_value());
      EXPECT_EQ(packet->type, e.type);
      EXPECT_EQ(packet->code, e.code);
      EXPECT_EQ(packet->data, e.data);
      EXPECT_EQ(packet->length, e.data.size() + 1);
    }
    std::optional<CBPacket> end = NextPacket(bridge);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->type, 4u);
    EXPECT_EQ(end->data, kPeerGone);
    EXPECT_FALSE(NextPacket(bridge).has_value());
    EXPECT_EQ(bridge.closeBridge(), 0);
    EXPECT_EQ(WaitChild(child), 0);
  }
}

TEST_F(CommBridgeTest, WithoutAWriterTheChannelEndsAfterTheToleratedEmptyReads) {
  // The peer opens only the FIFO it reads, never the one it should write.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int reader = OpenWhenReady(Fifo("_OUT"), O_RDONLY);
    std::this_thread::sleep_for(2s);
    _exit(reader >= 0 ? 0 : 1);
  }
  CommBridgeImpl bridge;
  CommBridgeImpl::Timings timings = FastTimings();
  timings.emptyReadLimit = 50;
  bridge.setTimings(timings);
  ASSERT_EQ(bridge.initCommBridge(kParent, name_, true, kPeerOpenLimitMs, nullptr, nullptr), 0);
  const auto start = Clock::now();
  std::optional<CBPacket> end = NextPacket(bridge);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->data, kPeerGone);
  EXPECT_GE(Clock::now() - start, 40ms);  // about 50 reads of 1 ms
  EXPECT_EQ(bridge.closeBridge(), 0);
  kill(child, SIGKILL);
  WaitChild(child);
}

TEST_F(CommBridgeTest, CloseReturnsWhileThePeerHoldsItsEndOpenWithoutWriting) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {{"idle", ""}, {"mid-payload", Header(1, 65535, 100) + "part"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    name_ += "c";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunRawWriter(Fifo("_OUT"), Fifo("_IN"), c.bytes, false);
    CommBridgeImpl bridge;
    bridge.setTimings(FastTimings());
    ASSERT_EQ(bridge.initCommBridge(kParent, name_, true, kPeerOpenLimitMs, nullptr, nullptr), 0);
    CBPacket packet;
    EXPECT_EQ(bridge.CBReadPacket(packet), 1);
    EXPECT_EQ(packet.type, 65535u);
    EXPECT_EQ(packet.code, 65535u);
    EXPECT_EQ(packet.length, 0u);
    EXPECT_EQ(bridge.initCommBridge(kParent, name_, true, kPeerOpenLimitMs, nullptr, nullptr), 5);
    std::this_thread::sleep_for(30ms);
    const auto start = Clock::now();
    EXPECT_EQ(bridge.closeBridge(), 0);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(bridge.CBReadPacket(packet), -4);  // nothing was queued on the way out
    EXPECT_EQ(WaitChild(child), 0);
  }
}

TEST_F(CommBridgeTest, DestroyingAnOpenBridgeEndsItsListener) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunRawWriter(Fifo("_OUT"), Fifo("_IN"), "", false);
  {
    CommBridgeImpl bridge;
    bridge.setTimings(FastTimings());
    ASSERT_EQ(bridge.initCommBridge(kParent, name_, true, kPeerOpenLimitMs, nullptr, nullptr), 0);
  }
  // The peer sees our end close.
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(CommBridgeTest, WritesToAPeerThatDoesNotRead) {
  // This test holds the far ends itself: it reads nothing until the FIFO is full.
  ASSERT_EQ(mkfifo(Fifo("_IN").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Fifo("_OUT").c_str(), 0600), 0);
  const int farReader = open(Fifo("_OUT").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(farReader, 0);
  testing_log::LogCapture logger;
  CommBridgeImpl bridge;
  CommBridgeImpl::Timings timings = FastTimings();
  timings.writeMaxAttempts = 20;
  timings.emptyReadLimit = 1000000;
  bridge.setTimings(timings);
  ASSERT_EQ(bridge.initCommBridge(kParent, name_, false, 0, nullptr, nullptr), 0);
  const int farWriter = open(Fifo("_IN").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(farWriter, 0);
  const int capacity = fcntl(farReader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 100);

  // Exactly fills the FIFO.
  EXPECT_EQ(bridge.CBWritePacket(Packet(1, std::string(static_cast<size_t>(capacity) - 13, 'f'))), 0);
  // The header finds no room: refused, and the channel stays up.
  EXPECT_EQ(bridge.CBWritePacket(Packet(2, "small")), 3);
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_WARN, "Writing info packet to pipe failed with error code 3"));
  CBPacket packet;
  EXPECT_EQ(bridge.CBReadPacket(packet), 1);
  // Room for the header but not the payload: the stream is broken, so the channel closes.
  // (A FIFO frees its room a page at a time.)
  char drain[4096];
  ASSERT_EQ(read(farReader, drain, sizeof drain), static_cast<ssize_t>(sizeof drain));
  EXPECT_EQ(bridge.CBWritePacket(Packet(3, std::string(3 * sizeof drain, 'g'))), -1);
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_WARN, "Writing data packet to pipe failed with error code 3"));
  ASSERT_EQ(bridge.CBReadPacket(packet), 0);
  EXPECT_EQ(packet.type, 4u);
  EXPECT_EQ(packet.data, "Error in sending the data to the pipe");
  EXPECT_EQ(bridge.CBWritePacket(Packet(4, "x")), -4);
  EXPECT_EQ(bridge.closeBridge(), 0);
  close(farReader);
  close(farWriter);
}

TEST_F(CommBridgeTest, ChannelNamesAndFifosAreChecked) {
  testing_log::LogCapture logger;
  CommBridgeImpl bridge;
  bridge.setTimings(FastTimings());
  for (const std::string& name : {std::string(""), std::string("../etc"), std::string("a/b"), std::string(201, 'n')}) {
    EXPECT_EQ(bridge.initCommBridge(kParent, name, false, 0, nullptr, nullptr), -7) << name;
  }
  EXPECT_EQ(bridge.initCommBridge(static_cast<PipeContext>(0), name_, false, 0, nullptr, nullptr), -7);
  EXPECT_EQ(bridge.initCommBridge(static_cast<PipeContext>(5), name_, false, 0, nullptr, nullptr), -7);
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_WARN, "Pipe name is empty."));
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_WARN, "Pipe context is invalid with value 5"));

  // Something else at a FIFO's name is refused: a regular file, a link, another user's FIFO.
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  } cases[] = {
      {"regular file", [](const std::string& p) { logtest::WriteFile(p, ""); }},
      {"symbolic link", [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); }},
      {"other user's FIFO",
       [](const std::string& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
         ASSERT_EQ(chown(p.c_str(), 54321, 54321), 0);
       }},
  };
  root_.consoleUser().Set(std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    name_ += "s";
    c.make(Fifo("_OUT"));
    const int before = OpenDescriptorCount();
    EXPECT_EQ(bridge.initCommBridge(kParent, name_, false, 0, nullptr, nullptr), -6) << c.what;
    EXPECT_EQ(OpenDescriptorCount(), before) << c.what;
  }
}

// A FIFO at the channel's name that others could have opened beforehand is never taken over, whoever owns it:
// changing its mode would not close their descriptors.
TEST_F(CommBridgeTest, OpenableByOthersFifoIsRefusedNotTakenOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* suffix : {"_IN", "_OUT"}) {
    ASSERT_EQ(mkfifo(Fifo(suffix).c_str(), 0600), 0);
    ASSERT_EQ(chmod(Fifo(suffix).c_str(), 0666), 0);
  }
  CommBridgeImpl bridge;
  bridge.setTimings(FastTimings());
  EXPECT_EQ(bridge.initCommBridge(kParent, name_, false, 0, nullptr, nullptr), -6);
  struct stat info {};
  ASSERT_EQ(lstat(Fifo("_OUT").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u) << "left as it was";
}

TEST_F(CommBridgeTest, FifosArePrivateAndGivenToTheConsoleUser) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  platform::ConsoleUser nobody;
  nobody.name = "nobody";
  nobody.uid = 65534;
  nobody.gid = 65534;
  root_.consoleUser().Set(nobody);
  for (CommBridgeImpl::FifoOwner owner : {CommBridgeImpl::FifoOwner::kConsoleUser, CommBridgeImpl::FifoOwner::kSelf}) {
    name_ += "o";
    CommBridgeImpl bridge;
    bridge.setTimings(FastTimings());
    bridge.setFifoOwner(owner);
    EXPECT_EQ(bridge.initCommBridge(kParent, name_, false, 0, nullptr, nullptr), 4);
    const uid_t expected = owner == CommBridgeImpl::FifoOwner::kConsoleUser ? 65534 : 0;
    for (const char* suffix : {"_IN", "_OUT"}) {
      struct stat info {};
      ASSERT_EQ(lstat(Fifo(suffix, owner == CommBridgeImpl::FifoOwner::kConsoleUser).c_str(), &info), 0);
      EXPECT_TRUE(S_ISFIFO(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      EXPECT_EQ(info.st_uid, expected);
    }
    // The console user's FIFOs are accepted when they are there already.
    EXPECT_EQ(bridge.initCommBridge(kParent, name_, false, 0, nullptr, nullptr), 4);
    bridge.closeBridge();
  }
}

}  // namespace
