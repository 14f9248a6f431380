// Every wait of the install workflow in one place, with the system's values as defaults: the step machine's tick,
// the sleeps of the launch states, the message gateway's waits, the install helper's time limits and the package
// downloads' polls. A
// WorkflowManager (and the gateway and helper client made with it) reads the set it was given; tests pass shorter
// ones.
//
// Thread rules: a plain value, copied by its users.
#pragma once

#include <chrono>

#include "package_manager/asset_downloader.h"

struct WorkflowTimings {
  using ms = std::chrono::milliseconds;

  // The workflow thread waits at most this long between two steps; a change of the state or the UI action ends
  // the wait at once, as does the join of the thread after a quit.
  ms stepTick{50};

  // Launch states: after starting the ESD experience application; after launching the desktop application, then
  // after taking the installer out of the Dock; before ending once the product was launched (longer for the
  // product that starts slowly); after launching an already installed product. These keep the launching page up
  // while what was launched starts, which tells the installer nothing. The product launch event is waited for
  // until both analytics back ends have sent it, at most productLaunchEventWait.
  ms esdExperienceLaunchWait{5000};
  ms desktopAppLaunchWait{1000};
  ms activationPolicyWait{500};
  ms productLaunchWait{10000};
  ms slowProductLaunchWait{20000};
  ms installedProductLaunchWait{10000};
  ms productLaunchEventWait{5000};

  // Message gateway: the reader's pass (its pause when it found no packet waiting; after a packet it reads on at
  // once), the opening of the pipe pair (waiting for the other process), and a send's wait for the pipes to come up
  // (tries of sendRetryInterval).
  ms gatewayReaderPass{100};
  ms gatewayOpenTimeout{60000};
  ms gatewaySendRetryInterval{100};
  int gatewaySendTries = 10;

  // Install helper: opening its pipe, the SYNC and AUTH_RESP answers, and the read poll.
  ms installHelperOpenTimeout{3600000};
  ms installHelperSyncTimeout{3600000};
  ms installHelperAuthResponseTimeout{600000};
  ms installHelperReadPoll{10};
  // How often a handshake that waits asks whether the user quit or cancelled.
  ms installHelperCancelCheck{1000};
  // Between attempts to open the write end of a pipe pair (gateway and install helper) while the peer has not
  // opened its end.
  ms pipeOpenRetryInterval{500};

  // Privileged helper tool: the wait for a reply that is not waited for without limit, and the blessing tries.
  ms helperToolReplyTimeout{60000};
  int helperToolBlessTries = 6;
  ms helperToolBlessRetryInterval{100};

  // The audience-matching request.
  ms audienceMatchTimeout{60000};

  // The downloads of the applications list and the product installer library's package.
  morva::PackageDownloadManager::AssetDownloaderTimings packageDownloads;
};
