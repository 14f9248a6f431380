// A peer of the helper tool for the tests: connects to <folder>/<name>, sends one request and prints the reply.
//
//   helper_test_peer <socket folder> <socket name> <request text>
//
// Exit status: 0 a reply arrived (printed on standard output), 1 the helper closed without one, 2 no connection.
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/local_socket.h"

int main(int argc, char** argv) {
  if (argc != 4) return 3;
  platform::UniqueFd connection = platform::ConnectToRootSocket(argv[1], argv[2]);
  if (!connection.valid()) return 2;
  if (platform::WriteFrame(connection.get(), argv[3], std::chrono::milliseconds(5000)) !=
      platform::FrameStatus::kOk) {
    return 1;
  }
  std::string reply;
  if (platform::ReadFrame(connection.get(), reply, std::chrono::milliseconds(5000)) != platform::FrameStatus::kOk) {
    return 1;
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}
