// Faults of the local services as data: rules that make requests to an endpoint or below a path prefix misbehave,
// read from a JSON document:
//
//   {"faults": [
//     {"endpoint": "applications", "status": 503},
//     {"prefix": "/packages/LMBRIX/", "stallMs": 600000},
//     {"prefix": "/packages/", "bytesPerSecond": 65536},
//     {"path": "/packages/Lumera/Lumera.zip", "alterOffset": 70000, "alterLength": 16, "once": true}
//   ]}
//
// A rule names what it matches with exactly one of "endpoint" (a name of the endpoint table the services give),
// "prefix" (every path that starts with it) or "path" (that path exactly); the query does not count. What it does,
// any of them together:
//   "status"          the answer's status instead, with a short text body
//   "stallMs"         the answer waits this long before it goes out; setting the faults again, or stopping the
//                     services, ends the wait, and the request is then answered as the new faults say
//   "bytesPerSecond"  the answer's body is paced at this rate on its connection (a kill lands mid-download)
//   "alterOffset", "alterLength"  these bytes of the file are sent changed (every bit flipped) wherever an answer
//                     carries them: a 200 from byte 0, a 206 from the first byte of its Content-Range
//   "once"            the rule is used up by the first request it matches
// The first rule that matches a request applies. An empty document, "{}" or {"faults": []} clears every fault.
//
// Thread rules: Set, Apply and Release from any thread (guarded); Apply may wait. Ownership: values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/http_test_server.h"

namespace testsupport {

class ServiceFaults {
 public:
  struct Rule {
    std::vector<std::string> prefixes;  // the request's path starts with one of them
    std::vector<std::string> paths;     // the request's path is one of them
    std::optional<int> status;
    std::chrono::milliseconds stall{0};
    size_t bytesPerSecond = 0;
    uint64_t alterOffset = 0;
    uint64_t alterLength = 0;
    bool once = false;
  };
  // Endpoint names and the path prefixes each stands for.
  using EndpointTable = std::map<std::string, std::vector<std::string>>;

  explicit ServiceFaults(EndpointTable endpoints) : endpoints_(std::move(endpoints)) {}

  // The rules of a document; nullopt with `error` set when it is none.
  std::optional<std::vector<Rule>> Parse(const std::string& document, std::string& error) const;
  // Parses and puts the document's rules in force in place of the earlier ones (releasing stalled answers); false
  // with `error` set, the faults unchanged, when it is no document of faults.
  bool Set(const std::string& document, std::string& error);
  void Set(std::vector<Rule> rules);
  // What the faults do to a reply about to go out for `request` (the reply filter of the services' server).
  void Apply(const RecordedRequest& request, HttpReply& reply);
  // Ends every stall for good (the services stop).
  void Release();
  size_t RuleCount() const;
  // The answers waiting in a stall now.
  size_t StalledCount() const;

 private:
  std::optional<Rule> Match(const std::string& path, uint64_t& generation);

  const EndpointTable endpoints_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Rule> rules_;
  uint64_t generation_ = 0;  // counts Set calls, so a stalled answer sees that the faults changed
  size_t stalled_ = 0;
  bool released_ = false;
};

}  // namespace testsupport
