// Root rights for the installer: its privileged helper program started for this process, and a program run as
// root when the helper cannot start it.
//
// Linux model: the elevation tool is pkexec (polkit asks for an administrator's password). StartPrivilegedHelper
// runs the helper program with "--serve --client-pid=<this process>": directly when this process is root, else
// through pkexec (one prompt). It returns once the helper says it serves (it writes kHelperReadyLine on its
// standard output) or once the start failed; the helper then serves this process until it ends. pkexec cannot hand
// an authorisation on, so RunWithPrivileges (pkexec <program> <arguments>, an argument vector, no shell) asks
// again. The statuses keep the numbers of the system's authorisation calls.
//
// Thread rules: any thread; the service is replaced (tests) before other threads use it, and the replacement is
// not owned.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kElevationGranted = 0;
inline constexpr int kElevationDenied = -60005;       // the administrator's password was refused, or no agent asked
inline constexpr int kElevationCancelled = -60006;    // the user dismissed the prompt
inline constexpr int kElevationUnavailable = -60007;  // there is no elevation tool
inline constexpr int kElevationFailed = -60008;       // the program did not start, or ended before it served

// What the helper program writes on its standard output once it listens.
inline constexpr char kHelperReadyLine[] = "ready";
// The helper program's command line after its path.
inline constexpr char kHelperServeArgument[] = "--serve";
inline constexpr char kHelperClientPidArgument[] = "--client-pid=";

class ElevationService {
 public:
  virtual ~ElevationService() = default;
  // Starts `helperProgram` as root to serve process `clientPid`; kElevationGranted once it serves.
  virtual int StartPrivilegedHelper(const std::string& helperProgram, pid_t clientPid) = 0;
  // Starts `program` with `arguments` as root, not waited for; kElevationGranted once it was started.
  virtual int RunWithPrivileges(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

ElevationService& GetElevation();
// nullptr restores the Linux service.
void SetElevationForTesting(ElevationService* service);

// Where the helper program installs itself ("blessing"): the local libexec folder, <root>/usr/local/libexec.
std::string HelperInstallFolder();

// The environment of a program that a root process starts for the installer: root's identity and a plain PATH,
// this process's locale variables, and, when `caller` is given, that user as the elevation tool's caller.
std::vector<std::string> PlainRootEnvironment(std::optional<uid_t> caller);

}  // namespace platform
