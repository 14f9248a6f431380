// What the privileged helper tool does with an action: only "createProcess", and of that only the two starts
// helper_requests.h allows, each in its own form; anything else gets the Fail reply with its errCode, one WARN line,
// and nothing runs. An allowed start runs a copy root holds (bundle_copy.h): the copy's executable is started from
// its descriptor with the arguments asked for, the elevated copy also with "--sourcePath=" and the folder that held
// the client's bundle (where it finds the installer's media), standard input from the null device, a session of
// its own and a plain root environment that names the user the helper was authorised for as the elevation tool's
// caller: the elevated copy's console user (platform/console_user.h). The copy goes when the program has ended.
//
// Reply: <output><result>Success</result><retCode>pid, or the exit status when waited</retCode></output>, or
// <output><result>Fail</result><errCode>HelperErrorCode</errCode></output>.
//
// Thread rules: an ActionHandler is used by one thread (the server's). Logs go through the library log route.
// Ownership: the handler owns the programs it started and not waited for, and their copies; its destructor waits
// for them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tools/lumera-helper/bundle_copy.h"

namespace lumera_helper {

enum HelperErrorCode : int {
  kActionNotReadable = 1,  // not XML, or no process path
  kUnknownAction = 2,
  kProgramUnusable = 3,    // the bundle or its program could not be had as they must be
  kProgramNotSigned = 4,   // not the maker's installer with a valid signature of the maker
  kStartFailed = 5,
  kWaitFailed = 6,
  kRequestRefused = 7,     // not one of the two starts of the helper, or not in its own form
};

// True when the file at `path` (or the bundle that holds it) verifies with the maker as signer.
bool SignedByMaker(const std::string& path, std::string& reason);

// For whom a request is served.
struct RequestClient {
  uid_t reader = 0;      // the peer that asked: its rights read the bundle
  gid_t readerGroup = 0;
  uid_t authorised = 0;  // the user the helper was authorised for (root: none), handed to the program
};

class ActionHandler {
 public:
  explicit ActionHandler(CopyLimits limits = CopyLimits());
  ~ActionHandler();
  ActionHandler(const ActionHandler&) = delete;
  ActionHandler& operator=(const ActionHandler&) = delete;

  // The reply to one action XML.
  std::string Handle(const std::string& actionXml, const RequestClient& client);

  // The handles of the programs that run (readable once one has ended), for a poll.
  std::vector<int> RunningHandles() const;
  // Reaps the programs that have ended and removes their copies.
  void ReapEnded();
  // Waits for every program that runs, removing each copy as its program ends.
  void WaitForAll();

 private:
  struct Running {
    pid_t pid;
    platform::UniqueFd handle;
    std::unique_ptr<BundleCopy> copy;
  };
  void Reap(Running& running);

  const CopyLimits limits_;
  std::vector<Running> running_;
};

std::string SuccessReply(long long retCode);
std::string FailReply(int errCode);

}  // namespace lumera_helper
