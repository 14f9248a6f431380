/*
 * Answers who the process and calling thread are, each straight from its system call.
 */
#include "platform/own_process.h"

#include <unistd.h>

namespace platform {

pid_t ProcessId() { return getpid(); }

pid_t CallingThreadId() { return gettid(); }

uid_t EffectiveUserId() { return geteuid(); }

uid_t RealUserId() { return getuid(); }

}  // namespace platform
