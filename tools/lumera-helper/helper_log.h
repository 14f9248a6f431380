// The helper tool's log: its own messages and those of the foundation code it runs go to the installer's log of
// the console user (ZEPH.log in <Logs>/Lumera/MLM, as the installer's elevated copy writes it), never to the
// terminal of the installer that started it. Lines below INFO are left out, as in the installer's log.
//
// Thread rules: OpenHelperLog on the main thread before other threads log; the route then serves any thread until
// the process ends. Ownership: the log lives as long as the process.
#pragma once

namespace lumera_helper {

// Routes the library's messages into the log; false when no log folder could be had (the messages are then
// dropped).
bool OpenHelperLog();

}  // namespace lumera_helper
