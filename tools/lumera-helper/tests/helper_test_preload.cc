// A library its user preloads into the maker's signed program in the helper's tests: as soon as it is loaded it
// has the program send the helper the request in HELPER_TEST_REQUEST (to the socket in HELPER_TEST_SOCKET_FOLDER),
// prints the reply and ends the program: 0 a reply came, 1 the helper closed without one, 2 no connection.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/local_socket.h"
#include "workflow/helper_tool_communicator.h"

namespace {

__attribute__((constructor)) void AskTheHelper() {
  const char* request = std::getenv("HELPER_TEST_REQUEST");
  const char* folder = std::getenv("HELPER_TEST_SOCKET_FOLDER");
  if (request == nullptr || folder == nullptr) return;
  platform::UniqueFd connection = platform::ConnectToRootSocket(folder, kHelperToolServiceName);
  if (!connection.valid()) _exit(2);
  std::string reply;
  if (platform::WriteFrame(connection.get(), request, std::chrono::milliseconds(5000)) != platform::FrameStatus::kOk ||
      platform::ReadFrame(connection.get(), reply, std::chrono::milliseconds(10000)) != platform::FrameStatus::kOk) {
    _exit(1);
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace
