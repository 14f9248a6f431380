// A System V IPC namespace of the test process's own. The locks key their semaphore sets with ftok, which keeps
// only the low 16 bits of a key file's inode: key files in the sandboxes of tests that run at the same time, or
// sets that an ended test left in the kernel, can share a key, and a test that counts a set's users or checks that
// it is gone then meets another test's. In a namespace of its own the process, and every process it starts, sees
// only its own sets, and the sets go with the last of those processes.
//
// A test executable gets it before main by linking `testsupport_private_ipc` (an object library); every test
// executable of the project does. Its X clients then cannot share images with the X server in System V shared
// memory, which lives in the server's namespace: the test command's Xvfb runs without that extension.
//
// Thread rules: called while the process has one thread (a namespace belongs to each thread; a process with more
// stays where it is). Ownership: the namespace goes with its last process.
#pragma once

namespace testsupport {

// True when the process is in a namespace of its own from now on; false when it may not make one (not root) or
// already runs threads, and it stays in the one it has.
bool EnterPrivateIpcNamespace();

// The threads of this process; 0 when they cannot be counted.
int ProcessThreadCount();

}  // namespace testsupport
