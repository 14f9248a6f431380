// HelperToolCommunicator: the client of the privileged helper tool, the program of ours that runs as root and starts
// processes for the installer (the elevated copy of the installer, or the installed installer for a re-bless). It
// obtains the administrator's authorisation, which starts the helper for this process, "blesses" it (makes sure it
// serves), and sends it requests: small XML documents, one per connection.
//
// Linux model: the helper listens on a local stream socket per service name in the helper socket folder
// (platform/local_socket.h); a request and its reply are one frame each. The authorisation starts the helper program
// of the bundle (Contents/Resources/com.morva.mlm.installer.v2) through platform/elevation.h: directly when this
// process is root, else through the elevation tool, which asks once. Nothing listens at the older service name.
//
//   std::string reply;
//   int status = HelperToolCommunicator::getInstance()->launchProcessViaHelperTool(path, args, false, reply, {}, {});
//   if (status == kHelperRequestSucceeded) ...   // reply: <output><result>Success</result>...</output>
//
// Thread rules: every operation from any thread; requests are strictly one at a time (one named critical section
// held for the whole request, the wait for the reply included). Ownership: getInstance's instance lives until
// process exit; tests make their own with shorter timings.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/bundle_resource.h"
#include "foundation/native_critical_section.h"
#include "workflow/workflow_timings.h"

// Status of one request.
enum HelperRequestStatus : int {
  kHelperRequestNoConnection = 0,    // no connection to the helper tool could be made
  kHelperRequestConnectionError = 1,  // the connection failed or closed before a reply
  kHelperRequestFailed = 2,           // a reply whose result is not "Success", or not well-formed XML
  kHelperRequestTimedOut = 3,         // no reply within the time-out
  kHelperRequestSucceeded = 4,
};

// The helper tool's service names: the current helper (also the name it is installed under), and the older one.
inline constexpr char kHelperToolServiceName[] = "com.morva.mlm.installer.v2";
inline constexpr char kOldHelperToolServiceName[] = "com.morva.mlm.installer";
// The installed installer's command line for a re-bless of the helper.
inline constexpr char kBlessHelperArgument[] = "--mode=blessHelper";
// The version request (the helper answers with its version text).
inline constexpr char kHelperVersionRequest[] = "<getHelperToolVersion/>";

// What getAuthorizationRef obtained; the blessing and the privileged fallback take it.
struct HelperToolAuthorization {
  bool granted = false;
  long status = -60008;  // the elevation status (platform/elevation.h)
  std::string cause;     // why it was not granted, for logs and for the user
};

using HelperPathPairs = std::vector<std::pair<std::string, std::string>>;

// The createProcess action: `action` with `actionType` and `actionArgs` (`cmdArgs` with one `cmdArg` per
// argument, `processPath`, `waitForFinish`, and `dependencies` with `file` and then `folder` pairs of `source` and
// `destination` only when there is at least one).
std::string BuildCreateProcessAction(const std::string& path, const std::vector<std::string>& args, bool waitForFinish,
                                     const HelperPathPairs& files, const HelperPathPairs& folders);

class HelperToolCommunicator {
 public:
  static HelperToolCommunicator* getInstance();
  explicit HelperToolCommunicator(const WorkflowTimings& timings = WorkflowTimings());
  HelperToolCommunicator(const HelperToolCommunicator&) = delete;
  HelperToolCommunicator& operator=(const HelperToolCommunicator&) = delete;

  // Asks the helper to start `path` with `args`; the reply XML in `response`. Never falls back to the older helper.
  int launchProcessViaHelperTool(const std::string& path, const std::vector<std::string>& args, bool waitForFinish,
                                 std::string& response, const HelperPathPairs& files, const HelperPathPairs& folders);
  // One request to the current helper (and, when allowed and it failed, to the older one); a well-formed reply
  // gets `usedFallback`.
  int sendMessageToHelperTool(const std::string& actionXml, std::string& response, bool allowFallback);
  // One request to one service.
  int sendMessageToHelperToolInternal(const std::string& serviceName, const std::string& actionXml,
                                      std::string& response);

  // The administrator's authorisation: starts the helper for this process. 0 granted; the elevation statuses of
  // platform/elevation.h otherwise (-60006 when the user dismissed the prompt). A helper that already serves this
  // process (an administrator started it for it) answers the version request and is taken as it is.
  long getAuthorizationRef(HelperToolAuthorization& authorization);
  // True once the helper answers a version request (a few tries apart).
  bool blessHelper(const HelperToolAuthorization& authorization);
  // Has the installed installer re-bless the helper; the request's status (2 when unsupported).
  int reBlessHelperToolUsingBRIX();
  // From the kernel the installer needs on (QUILUtils::OSUtils::kRequiredKernelVersion).
  bool isXPCSupported();

  // The helper program the authorisation starts (tests put their own in its place).
  QUILUtils::BundleResource& helperProgram() { return helperProgram_; }

 private:
  // One version request; true with the helper's answer.
  bool requestHelperVersion(std::string& version, std::string& failure);

  const WorkflowTimings timings_;
  QUILUtils::NativeCriticalSection requestLock_;
  QUILUtils::BundleResource helperProgram_;
};
