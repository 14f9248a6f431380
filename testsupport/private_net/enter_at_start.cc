// Linked into a test executable as an object (testsupport_private_net): the process enters a network namespace of
// its own while it still has one thread, before main.
#include "testsupport/private_net.h"

namespace {

[[maybe_unused]] const bool kPrivateNet = testsupport::EnterPrivateNetworkNamespace();

}  // namespace
