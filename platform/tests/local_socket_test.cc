// Local sockets of the helper: frames and their bounds, a client that speaks only in a folder only root may change,
// the peer's credentials, and names left by a server that is gone.
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>

#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The length as four bytes, highest first, as it stands before a frame's text: Header(10) gives 00
// 00 00 0a. Built by hand here so that the tests can send lengths that WriteFrame refuses to
// write.
std::string Header(uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

// Two connected stream sockets, each closed by its own UniqueFd. If socketpair fails, both stay
// invalid, so a test that depends on the pair asserts valid() first.
struct Pair {
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
  platform::UniqueFd a;
  platform::UniqueFd b;
};

TEST(LocalSocketTest, FramesCarryTextUpToTheLimitAndRefuseWhatIsOutOfBounds) {
  const std::string mebibyte(platform::kMaxFrameBytes, 'm');
  // A row with an empty raw goes through WriteFrame, and that includes the row with the empty
  // text. A refused write puts no byte on the stream, so the reader finds only its end and reports
  // kClosed. For rows with raw bytes the written status is not looked at.
  const struct {
    const char* name;
    std::string write;       // written with WriteFrame, unless raw
    std::string raw;         // written as it stands, then the writing end closes
    platform::FrameStatus written;
    platform::FrameStatus read;
  } rows[] = {
      {"a short text", "<getHelperToolVersion/>", "", platform::FrameStatus::kOk, platform::FrameStatus::kOk},
      {"exactly the limit", mebibyte, "", platform::FrameStatus::kOk, platform::FrameStatus::kOk},
      {"an empty text is not written", "", "", platform::FrameStatus::kBadSize, platform::FrameStatus::kClosed},
      {"above the limit is not written", mebibyte + "x", "", platform::FrameStatus::kBadSize,
       platform::FrameStatus::kClosed},
      {"a length of 0 read", "", Header(0), platform::FrameStatus::kOk, platform::FrameStatus::kBadSize},
      {"a length above the limit read", "", Header((1u << 20) + 1) + "abc", platform::FrameStatus::kOk,
       platform::FrameStatus::kBadSize},
      {"cut short", "", Header(10) + "abc", platform::FrameStatus::kOk, platform::FrameStatus::kClosed},
      {"a header cut short", "", std::string(2, '\0'), platform::FrameStatus::kOk, platform::FrameStatus::kClosed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair pair;
    ASSERT_TRUE(pair.a.valid());
    // The writer has a thread of its own because a frame at the limit may not fit into the
    // socket's buffer: on one thread the write would wait for a reader that has not started yet.
    std::thread writer([&] {
      if (row.raw.empty()) {
        EXPECT_EQ(platform::WriteFrame(pair.a.get(), row.write, 5000ms), row.written);
      } else {
        EXPECT_EQ(send(pair.a.get(), row.raw.data(), row.raw.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(row.raw.size()));
      }
      // Ends the stream while the descriptor stays open. Without it the cut-short rows would run
      // into the time limit: Header(10) promises ten bytes, three arrive, and only the end of the
      // stream turns the wait for the other seven into kClosed.
      shutdown(pair.a.get(), SHUT_WR);
    });
    // A marker that must survive each read that fails: the text is replaced only when the status
    // is kOk.
    std::string text = "unchanged";
    EXPECT_EQ(platform::ReadFrame(pair.b.get(), text, 5000ms), row.read);
    writer.join();
    EXPECT_EQ(text, row.read == platform::FrameStatus::kOk ? row.write : "unchanged");
  }
}

TEST(LocalSocketTest, NothingInTimeIsATimeOut) {
  Pair pair;
  std::string text;
  EXPECT_EQ(platform::ReadFrame(pair.b.get(), text, 20ms), platform::FrameStatus::kTimedOut);
  // Two of the four header bytes. The other end stays open and silent, so this must be a time-out,
  // not kClosed.
  ASSERT_EQ(send(pair.a.get(), "\0\0", 2, MSG_NOSIGNAL), 2);
  EXPECT_EQ(platform::ReadFrame(pair.b.get(), text, 20ms), platform::FrameStatus::kTimedOut) << "half a header";
}

class RootSocketTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running, so the bodies may count on being root.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the socket lies in a folder only root may change";
  }
  std::string folder() const { return platform::HelperSocketFolder(); }
  testsupport::Sandbox sandbox_;
};

TEST_F(RootSocketTest, AnyUserMayConnectAndTheServerLearnsWhoItIs) {
  platform::UniqueFd listener = platform::ListenInRootFolder(folder(), "service");
  ASSERT_TRUE(listener.valid()) << std::strerror(errno);
  // Opens the way for the other user: each level from the socket's folder up to the sandbox's own
  // folder gets search permission for everyone. The loop ends when the path is shorter than the
  // sandbox's. 0755 gives no write permission to group or others, so the client still accepts the
  // folder.
  for (fs::path level = folder(); level.string().size() >= sandbox_.folder().size(); level = level.parent_path()) {
    chmod(level.c_str(), 0755);
  }
  struct stat status {};
  ASSERT_EQ(stat((folder() + "/service").c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  // On Linux, connecting needs write permission on the socket's name. A bind under a umask of 022
  // would leave 0755 and shut other users out, so the mode must be exactly 0666.
  EXPECT_EQ(status.st_mode & 0777, 0666u);

  const struct {
    const char* name;
    bool asHostileUser;
    uid_t uid;
  } rows[] = {
      {"root", false, 0},
      {"another user", true, testsupport::kHostileUid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The client connects on a thread of its own while this one waits in accept. It may have
    // closed its end before the credentials are asked for, and they must be there all the same.
    std::thread peer([&] {
      if (row.asHostileUser) {
        EXPECT_EQ(testsupport::RunAsUser([&] { return platform::ConnectToRootSocket(folder(), "service").valid() ? 0 : 1; }),
                  0);
      } else {
        platform::UniqueFd client = platform::ConnectToRootSocket(folder(), "service");
        EXPECT_TRUE(client.valid());
      }
    });
    platform::UniqueFd connection = platform::AcceptConnection(listener.get());
    ASSERT_TRUE(connection.valid());
    const std::optional<platform::PeerCredentials> peer_credentials = platform::GetPeerCredentials(connection.get());
    ASSERT_TRUE(peer_credentials.has_value());
    EXPECT_EQ(peer_credentials->uid, row.uid);
    // The root client is a thread of this very process, so its pid is known. For the other user
    // only the uid is compared.
    if (!row.asHostileUser) {
      EXPECT_EQ(peer_credentials->pid, getpid());
    }
    peer.join();
  }
}

TEST_F(RootSocketTest, AClientRefusesAFolderOthersMayChangeAndFindsNoOneWhereNothingListens) {
  // Cleared first, so that an errno left by an earlier call cannot pass for the one expected. With
  // no server yet there is no name to find, hence ENOENT.
  errno = 0;
  EXPECT_FALSE(platform::ConnectToRootSocket(folder(), "service").valid());
  EXPECT_EQ(errno, ENOENT);
  platform::UniqueFd listener = platform::ListenInRootFolder(folder(), "service");
  ASSERT_TRUE(listener.valid());
  // The server is alive, but now anyone could swap the name in its folder. The client must refuse
  // because of the folder's mode, with EPERM, though a connect would have worked.
  chmod(folder().c_str(), 0777);
  errno = 0;
  EXPECT_FALSE(platform::ConnectToRootSocket(folder(), "service").valid());
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(platform::ListenInRootFolder(folder(), "other").valid()) << "nor does a server listen there";
  // With the mode put back the same listener is reachable again, which shows that the mode alone
  // was the reason. No accept is needed, since a connect completes in the listener's backlog.
  chmod(folder().c_str(), 0755);
  EXPECT_TRUE(platform::ConnectToRootSocket(folder(), "service").valid());
  EXPECT_FALSE(platform::ConnectToRootSocket(folder(), "../service").valid());
}

TEST_F(RootSocketTest, ANameLeftByAServerThatIsGoneIsReplacedAndALiveServerKeepsIts) {
  platform::UniqueFd first = platform::ListenInRootFolder(folder(), "service");
  ASSERT_TRUE(first.valid());
  errno = 0;
  EXPECT_FALSE(platform::ListenInRootFolder(folder(), "service").valid());
  EXPECT_EQ(errno, EADDRINUSE);
  // Closing a listening Unix socket leaves its name in the folder. The next ListenInRootFolder
  // finds a name that nobody answers and must take it over, where a moment ago the live server
  // made it fail with EADDRINUSE.
  first.reset();
  platform::UniqueFd second = platform::ListenInRootFolder(folder(), "service");
  EXPECT_TRUE(second.valid()) << "the name of a server that is gone";
  second.reset();

  // The second server's name is still there after its reset. It has to go before an ordinary file
  // can be made under the same name.
  ASSERT_TRUE(platform::RemoveSocketName(folder(), "service"));
  ASSERT_TRUE(std::ofstream(folder() + "/service") << "not a socket");
  errno = 0;
  EXPECT_FALSE(platform::ListenInRootFolder(folder(), "service").valid());
  // EEXIST, not EADDRINUSE: something that is no socket holds the name, and it must be neither
  // replaced nor removed.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(platform::RemoveSocketName(folder(), "service")) << "only a socket name is removed";
  EXPECT_TRUE(fs::exists(folder() + "/service"));
}

}  // namespace
