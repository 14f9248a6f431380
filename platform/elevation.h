// Root rights for the installer: its privileged helper program started for this process, and a program run as
// root when the helper cannot start it.
//
// Linux model: the elevation tool is pkexec (polkit asks for an administrator's password through the desktop's
// authentication agent). StartPrivilegedHelper runs the helper program with "--serve --client-pid=<this process>":
// directly when this process is root, else through pkexec (one prompt), which runs the helper's installed copy
// when that is the same program, so that polkit picks the installer's own action (the helper installs it beside
// itself: its prompt names the installer). It returns once the helper says it serves
// (it writes kHelperReadyLine on its standard output) or once the start failed; the helper then serves this process
// until it ends. pkexec cannot hand an authorisation on, so RunWithPrivileges (pkexec <program> <arguments>, an
// argument vector, no shell) asks again; its start is not the administrator's answer: pkexec becomes the program
// once allowed and ends at once when not, so the caller learns the answer from what the program does (it serves)
// or from the run's end. pkexec's standard error is passed on to this process's, and what it said tells the causes
// apart where its exit status cannot: polkit's "no" (not authorised), or nobody to ask (no system bus, no polkit
// service, no authentication agent). The statuses keep the numbers of the system's authorisation calls.
//
// Thread rules: any thread; the service is replaced (tests) before other threads use it, and the replacement is
// not owned.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

inline constexpr int kElevationGranted = 0;
inline constexpr int kElevationDenied = -60005;       // polkit's answer was no (refused, or the password failed)
inline constexpr int kElevationCancelled = -60006;    // the user dismissed the prompt
// Nobody can be asked: no elevation tool, no system bus or polkit service, or no authentication agent.
inline constexpr int kElevationUnavailable = -60007;
inline constexpr int kElevationFailed = -60008;       // the program did not start, or ended before it served

// What the helper program writes on its standard output once it listens.
inline constexpr char kHelperReadyLine[] = "ready";
// The helper program's command line after its path.
inline constexpr char kHelperServeArgument[] = "--serve";
inline constexpr char kHelperClientPidArgument[] = "--client-pid=";

// How an elevation ended: the status, and for any other than kElevationGranted its cause in words, for logs.
struct ElevationOutcome {
  int status = kElevationFailed;
  std::string cause;
};

// A program started as root by RunWithPrivileges, whose answer is still to come.
struct PrivilegedRun {
  int status = kElevationFailed;  // kElevationGranted when the tool (as root: the program) was started
  UniqueFd process;               // readable once the started process has ended; invalid when it cannot be watched
  // After `process` has ended: how the run ended (the process reaped); waits for the end when called before.
  std::function<ElevationOutcome()> ended;
};

class ElevationService {
 public:
  virtual ~ElevationService() = default;
  // Starts `helperProgram` as root to serve process `clientPid`; kElevationGranted once it serves.
  virtual ElevationOutcome StartPrivilegedHelper(const std::string& helperProgram, pid_t clientPid) = 0;
  // Starts `program` with `arguments` as root, not waited for.
  virtual PrivilegedRun RunWithPrivileges(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

ElevationService& GetElevation();
// nullptr restores the Linux service.
void SetElevationForTesting(ElevationService* service);
// Tests only: the Linux service runs this program as the elevation tool, also when this process is root; ""
// restores pkexec, which a root process does not need.
void SetElevationToolForTesting(const std::string& path);

// Where the helper program installs itself ("blessing"): the local libexec folder, <root>/usr/local/libexec.
std::string HelperInstallFolder();
// Where the helper installs its polkit action beside itself: polkit's actions folder,
// <root>/usr/share/polkit-1/actions.
std::string PolkitActionsFolder();

// The environment of a program that a root process starts for the installer: root's identity and a plain PATH,
// this process's locale variables, and, when `caller` is given, that user as the elevation tool's caller.
std::vector<std::string> PlainRootEnvironment(std::optional<uid_t> caller);

}  // namespace platform
