// The privileged helper tool, com.morva.mlm.installer.v2: started as root for one installer process (directly by
// root, or by the elevation tool after the administrator's password), it installs its own copy, listens, says
// "ready" on its standard output and serves that process until it ends: it starts the installer's elevated copy
// and its re-bless, each from a copy of the installer's bundle that only root can change (helper_actions.h).
//
//   com.morva.mlm.installer.v2 --serve --client-pid=<pid>
//
// Exit status: 0 after serving, 1 when it cannot serve, 2 for a bad command line. Its log lines go to the console
// user's installer log (helper_log.h); standard error says only why it cannot serve or install its copy.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log_route.h"
#include "platform/console_user.h"
#include "platform/elevation.h"
#include "platform/local_socket.h"
#include "platform/user_identity.h"
#include "tools/lumera-helper/helper_blessing.h"
#include "tools/lumera-helper/helper_log.h"
#include "tools/lumera-helper/helper_server.h"

namespace {

constexpr char kTag[] = "LMHelperTool";

int Usage() {
  std::fprintf(stderr, "usage: com.morva.mlm.installer.v2 %s %s<pid>\n", platform::kHelperServeArgument,
               platform::kHelperClientPidArgument);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bool serve = false;
  long clientPid = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string pidPrefix = platform::kHelperClientPidArgument;
    if (argument == platform::kHelperServeArgument) {
      serve = true;
    } else if (argument.rfind(pidPrefix, 0) == 0) {
      char* end = nullptr;
      clientPid = std::strtol(argument.c_str() + pidPrefix.size(), &end, 10);
      if (end == nullptr || *end != '\0') return Usage();
    } else {
      return Usage();
    }
  }
  if (!serve || clientPid <= 0) return Usage();
  if (!platform::IsElevated()) {
    std::fprintf(stderr, "The helper tool runs as root only.\n");
    return 1;
  }
  lumera_helper::OpenHelperLog();

  std::string reason;
  switch (lumera_helper::InstallOwnCopy(reason)) {
    case lumera_helper::BlessOutcome::kInstalled:
      QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_INFO, kTag, "Installed the helper tool.");
      break;
    case lumera_helper::BlessOutcome::kAlreadyInstalled: break;
    case lumera_helper::BlessOutcome::kNotSigned:
    case lumera_helper::BlessOutcome::kFailed:
      std::fprintf(stderr, "The helper tool was not installed: %s\n", reason.c_str());
      break;
  }

  lumera_helper::HelperOptions options;
  options.clientPid = static_cast<pid_t>(clientPid);
  options.clientUid = platform::ElevationToolCaller().value_or(getuid());
  options.socketFolder = platform::HelperSocketFolder();
  options.version = HELPER_TOOL_VERSION;
  lumera_helper::HelperServer server(options);
  if (!server.Listen()) return 1;

  // The one line the starter waits for; the output is not used again.
  std::printf("%s\n", platform::kHelperReadyLine);
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  server.Serve();
  return 0;
}
