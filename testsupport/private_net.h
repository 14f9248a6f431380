// A network namespace of the test process's own, with its loopback interface up. The end-to-end runs' services
// listen on the LOCAL environment's fixed port on 127.0.0.1: in a namespace of its own each test process, and every
// process it starts (the services, the installer, its helper and web processes), has that port to itself, so runs of
// two checkouts at the same time, or a development run's services, never meet. X clients then reach the display
// through its socket file (the private root keeps /tmp/.X11-unix in sight), not the abstract socket of the
// machine's namespace.
//
// A test executable gets it before main by linking `testsupport_private_net` (an object library).
//
// Thread rules: called while the process has one thread. Ownership: the namespace goes with its last process.
#pragma once

namespace testsupport {

// True when the process is in a namespace of its own with loopback up from now on; false when it may not make one
// (not root) or already runs threads, and it stays in the one it has.
bool EnterPrivateNetworkNamespace();

}  // namespace testsupport
