// Who the running process is: its process id, the calling thread's id, and the users it acts as (effective and
// real user ids). What the log lines, the session id and the "acts as the user already" checks read.
//
// Thread rules: no state; any thread.
#pragma once

#include <sys/types.h>

namespace platform {

pid_t ProcessId();
// The kernel's id of the calling thread (as /proc and the logs show it).
pid_t CallingThreadId();
uid_t EffectiveUserId();
uid_t RealUserId();

}  // namespace platform
