// Which program a process runs, and which program a path names, as a root process must know them before it trusts
// or starts one: process handles that cannot come to mean another process (pidfd), the executable a process runs
// (opened through procfs and checked to be the file at the path it names), program files opened for running from
// their descriptor, and the rule for programs root may start by path.
//
// A process handle stays bound to the process it was opened for: once that process ends, the handle reports it,
// even when the system hands its number to a new process.
//
// Thread rules: no shared state; any thread. Errors: invalid descriptors or false, with a reason for logs.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace platform {

// A handle on process `pid` (a pidfd, close-on-exec); invalid when there is no such process.
UniqueFd OpenProcessHandle(pid_t pid);
// True when the process of the handle has ended (also for an invalid handle).
bool ProcessEnded(int handle);

// An executable file, open, with the path it is known by.
struct ProgramFile {
  UniqueFd fd;         // open for reading and running (close-on-exec)
  std::string path;    // where it lies
  std::string reason;  // why it could not be had, for logs; empty when fd is valid
  bool ok() const { return fd.valid(); }
};

// The executable process `pid` runs: /proc/<pid>/exe opened, and accepted only when the path the link names now
// leads, without a link at its last component, to that same file.
ProgramFile OpenProcessExecutable(pid_t pid);

// The program at `path` for running from its descriptor: opened without following a link at the last component
// and without blocking; a regular file with an execute bit.
ProgramFile OpenProgramFile(const std::string& path);

// True when `path` (its last component not followed) still names the file open at `fd`.
bool StillNamedBy(int fd, const std::string& path);

// True when the program at `path` and every folder on its way from "/" belong to root and neither group nor others
// may write them (a sticky folder excepted), and no component is a link: nobody but root can change what the path
// names. `reason` says why not.
bool IsRootOwnedAllTheWay(const std::string& path, std::string* reason = nullptr);

}  // namespace platform
