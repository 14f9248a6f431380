// Linked into a test executable as an object (testsupport_private_ipc): the process enters an IPC namespace of its
// own while it still has one thread, before main.
#include "testsupport/private_ipc.h"

namespace {

[[maybe_unused]] const bool kPrivateIpc = testsupport::EnterPrivateIpcNamespace();

}  // namespace
