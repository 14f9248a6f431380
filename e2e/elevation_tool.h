// The elevation tool an end-to-end run meets in place of the machine's pkexec: a stand-in that hands each command
// it is given to the test (one argument a line, in a folder of the E2E user's below /tmp) and waits for the test's
// answer, as an administrator's would come: the exit status, and a line the tool first writes on its standard
// output (the privileged helper's "ready", once the test started the helper as root). Without an answer it ends
// with 127 after five minutes.
//
//   e2e::ElevationTool tool(harness);
//   tool.Place(options);                     // the run with these options meets the stand-in
//   std::optional<e2e::ElevationTool::Request> request = tool.NextRequest(std::chrono::seconds(60));
//   ... run request->command as root ...
//   tool.Answer(*request, 0);
//
// Thread rules: one owner; NextRequest and Answer from one thread at a time. Ownership: it works in the harness it
// was given, which must outlive it.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"

namespace e2e {

class ElevationTool {
 public:
  struct Request {
    std::string id;                    // the tool's process id
    std::vector<std::string> command;  // what it was asked to run as root
  };

  explicit ElevationTool(Harness& harness) : harness_(harness) {}

  // Places the stand-in at /usr/bin/pkexec of the programs run with `options` (a copy of /usr/bin with the
  // machine's entries) and makes its request folder; a test failure when that cannot be made.
  void Place(testsupport::PrivateRootProgram::Options& options);
  // The next request not handed out yet, waited for up to `limit`; none when none came.
  std::optional<Request> NextRequest(std::chrono::milliseconds limit);
  // Ends the request's tool with `status`, writing `output` (when not empty) as a line on its standard output first.
  void Answer(const Request& request, int status, const std::string& output = "");

 private:
  Harness& harness_;
  std::set<std::string> handedOut_;
};

}  // namespace e2e
