// Test support of the engine tests: the project's sandbox (relocated root, fake console user, temporary folder)
// with the engine log closed on entry and exit, so each sandbox logs into its own folder; for a console user other
// than the process's own, the folders down to the home are made reachable and the home is given to that user.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "download_engine/dle_logger.h"
#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"

namespace enginetest {

// The console user of tests of the elevated process, also the hostile user (testsupport/hostile_user.h).
inline constexpr uid_t kOtherUid = testsupport::kHostileUid;
inline constexpr gid_t kOtherGid = testsupport::kHostileGid;

inline testsupport::Sandbox::Options UserOptions(uid_t uid, gid_t gid) {
  testsupport::Sandbox::Options options;
  options.uid = uid;
  options.gid = gid;
  return options;
}

class Sandbox : public testsupport::Sandbox {
 public:
  explicit Sandbox(uid_t uid = geteuid(), gid_t gid = getegid())
      : testsupport::Sandbox((CloseEngineLog(), UserOptions(uid, gid))) {
    if (uid != geteuid()) {
      chmod(folder().c_str(), 0755);
      chmod(root().c_str(), 0755);
      chmod((root() + "/home").c_str(), 0755);
      const int given = chown(home().c_str(), uid, gid);
      (void)given;  // a home left root-owned shows as a failure of the test that needs it
    }
  }
  ~Sandbox() { CloseEngineLog(); }

  std::string engineLogFolder() const { return home() + "/.local/state/Lumera/MLM/MorvaDownload"; }

  static void CloseEngineLog() {
    while (dleLogger::isInitialised()) dleLogger::closeLogger();
  }
};

}  // namespace enginetest
