// What the privileged helper tool does with an action: only "createProcess". The program at `processPath` is
// opened without following a link, must be a regular executable file whose signature (its own, or its bundle's)
// verifies with the maker as signer, and is started from that open descriptor, so a file swapped after the check is
// not what runs. It gets the argument vector of the action, standard input from the null device, a session of its
// own and a plain root environment naming the client's user as the elevation tool's caller (so it finds the same
// console user as a program started through the tool). `dependencies` are logged; nothing is copied.
//
// Reply: <output><result>Success</result><retCode>pid, or the exit status when waited</retCode></output>, or
// <output><result>Fail</result><errCode>HelperErrorCode</errCode></output>.
//
// Thread rules: no shared state; any thread. Logs go through the library log route.
#pragma once

#include <sys/types.h>

#include <string>

namespace lumera_helper {

enum HelperErrorCode : int {
  kActionNotReadable = 1,  // not XML, or no process path
  kUnknownAction = 2,
  kProgramUnusable = 3,    // missing, a link, not a regular executable file, or swapped while checked
  kProgramNotSigned = 4,   // no valid signature of the maker
  kStartFailed = 5,
  kWaitFailed = 6,
};

// True when the file at `path` (or the bundle that holds it) verifies with the maker as signer.
bool SignedByMaker(const std::string& path, std::string& reason);

// The reply to one action XML; `clientUid` is named as the elevation tool's caller to a started program (not when
// it is root).
std::string HandleAction(const std::string& actionXml, uid_t clientUid);

std::string SuccessReply(long long retCode);
std::string FailReply(int errCode);

}  // namespace lumera_helper
