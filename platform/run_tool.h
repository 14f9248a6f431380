// Runs a program of the platform (the disk-image tool) as a child process: argv as given, no shell, optionally
// reading its standard output (and standard error, when asked) to the end through one pipe before waiting for it.
//
// Any thread may call it; a call blocks until the child has ended. No time limit. Output is read to the end before
// the child is waited for, so a child never blocks on a full pipe.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct ToolRun {
  bool started = false;  // false: the program could not be started (no exit status)
  int exitStatus = -1;   // the child's exit status; -1 when it ended by a signal
  std::string output;    // what it wrote, when captured
};

// argv[0] is the program's path. captureOutput reads standard output; joinStandardError adds standard error to
// the same pipe. Without capture the child's output goes to /dev/null.
ToolRun RunTool(const std::vector<std::string>& argv, bool captureOutput, bool joinStandardError = false);

}  // namespace platform
