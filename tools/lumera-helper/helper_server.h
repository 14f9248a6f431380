// The privileged helper tool's server: it listens on its socket in the helper socket folder while the process it
// was started for (the authorised client) lives, checks every peer before it reads a word, and answers version
// requests and createProcess actions (helper_actions.h), one connection at a time, one request per connection.
// Before it listens it removes the copies that ended helpers left (bundle_copy.h); while it serves it removes each
// copy as its program ends, and once it stops serving it waits for the programs it started.
//
// A peer is served only when, checked at once on connection: it is the authorised client (its pid, the elevation
// tool caller's uid) or root; the executable it runs is the file at the path it names and that file (or its
// bundle) verifies with the maker as signer; and after the checks the peer and, for a non-root peer, the client
// still live (a handle opened at once, so a number handed to a new process is not mistaken for it). Everyone else
// is disconnected with one log line and nothing is run. The check says who asks; it cannot say what drives the
// peer (its user may have preloaded a library into the maker's program), so what the helper starts is limited by
// what it will do, not by who asks.
//
//   lumera_helper::HelperServer server({clientPid, callerUid, platform::HelperSocketFolder(), "5.3.0.48"});
//   if (server.Listen()) server.Serve();   // returns once the client has ended (or Stop)
//
// Thread rules: Listen and Serve on one thread; Stop from any thread. Logs go through the library log route.
// Ownership: the server owns its socket and handles; Serve removes the socket name before it returns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/local_socket.h"
#include "platform/unique_fd.h"
#include "tools/lumera-helper/bundle_copy.h"
#include "tools/lumera-helper/helper_actions.h"

namespace lumera_helper {

struct HelperOptions {
  pid_t clientPid = -1;
  uid_t clientUid = 0;  // the elevation tool's caller; root when root started the helper
  std::string socketFolder;
  std::string version;
  // How long an accepted peer has to send its request.
  std::chrono::milliseconds requestTimeout{10000};
  CopyLimits copyLimits;
};

class HelperServer {
 public:
  explicit HelperServer(HelperOptions options);
  ~HelperServer();
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // Takes a handle on the client, removes leftover copies and listens; false (logged) when the client is gone or
  // the socket cannot be had.
  bool Listen();
  // Serves until the client ends or Stop is called; removes the socket name, then waits for the programs started.
  void Serve();
  void Stop();

  // Checks one peer and serves its one request.
  void HandleConnection(platform::UniqueFd connection);

 private:
  // True when the peer with these credentials may be served; `reason` says why not.
  bool AcceptPeer(const std::optional<platform::PeerCredentials>& peer, std::string& reason);

  const HelperOptions options_;
  platform::UniqueFd client_;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_;
  ActionHandler actions_;
};

}  // namespace lumera_helper
