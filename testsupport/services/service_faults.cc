/*
 * Keeps a list of fault rules and bends outgoing replies by the first rule that matches the
 * request's path. Parse builds rules from JSON without touching the list, Set swaps them in as a
 * whole, and Apply takes a copy of the matching rule and carries it out. One mutex guards the
 * rules, the generation, the stall count and the released flag. A stalled Apply sleeps on the
 * condition variable, which Set and Release signal, and it looks for a rule afresh when the
 * generation has moved on.
 */
#include "testsupport/services/service_faults.h"

#include <json/json.h>

#include <exception>
#include <memory>
#include <utility>

namespace testsupport {
namespace {

// Parse refuses a member that is not listed here, so a new one has to be added to this list as
// well as read there.
constexpr const char* kRuleKeys[] = {"endpoint", "prefix",      "path",        "status", "stallMs",
                                     "bytesPerSecond", "alterOffset", "alterLength", "once"};

constexpr uint64_t kMaxStallMs = 24ull * 3600 * 1000;
constexpr uint64_t kMaxRate = 1ull << 40;
// Half the 64-bit range, so that alterOffset + alterLength in Apply cannot wrap around even when
// both are at the limit.
constexpr uint64_t kMaxOffset = ~0ull >> 1;

bool ParseJson(const std::string& text, Json::Value& out, std::string& error) {
  try {
    Json::CharReaderBuilder builder;
    // Makes a member given twice an error instead of letting one of the two values win silently.
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &out, &error);
  } catch (const std::exception& thrown) {
    error = thrown.what();
    return false;
  }
}

// A whole number from 0 to `max`.
bool Count(const Json::Value& value, uint64_t max, uint64_t& out) {
  // The sign is tested first because asUInt64 throws for a negative number. A value such as 5.0
  // counts as whole, while the string "5" does not.
  if (!value.isIntegral() || (value.isInt64() && value.asInt64() < 0)) return false;
  out = value.asUInt64();
  return out <= max;
}

// The first byte of the resource that the reply's body carries: 0 for a 200, the start of its Content-Range for a
// 206; nullopt for anything else.
std::optional<uint64_t> BodyOffset(const HttpReply& reply) {
  if (reply.status == 200) return 0;
  if (reply.status != 206) return std::nullopt;
  for (const auto& [name, value] : reply.headers) {
    if (name == "Content-Range" && value.rfind("bytes ", 0) == 0) {
      try {
        return std::stoull(value.substr(6));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<ServiceFaults::Rule>> ServiceFaults::Parse(const std::string& document,
                                                                       std::string& error) const {
  std::vector<Rule> rules;
  // Blank text is not valid JSON, so it has to be accepted before the parser sees it.
  if (document.find_first_not_of(" \t\r\n") == std::string::npos) return rules;
  Json::Value root;
  if (!ParseJson(document, root, error)) {
    error = "not JSON: " + error;
    return std::nullopt;
  }
  if (!root.isObject()) {
    error = "the faults are no JSON object";
    return std::nullopt;
  }
  // Without this check a misspelt "fault" would look like an absent list and clear every rule.
  for (const std::string& key : root.getMemberNames()) {
    if (key != "faults") {
      error = "unknown member \"" + key + "\"";
      return std::nullopt;
    }
  }
  const Json::Value& list = root["faults"];
  if (!list.isNull() && !list.isArray()) {
    error = "\"faults\" is no array";
    return std::nullopt;
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& item = list[i];
    const std::string where = "fault " + std::to_string(i + 1) + ": ";
    if (!item.isObject()) {
      error = where + "no object";
      return std::nullopt;
    }
    for (const std::string& key : item.getMemberNames()) {
      bool known = false;
      for (const char* name : kRuleKeys) known |= key == name;
      if (!known) {
        error = where + "unknown member \"" + key + "\"";
        return std::nullopt;
      }
    }
    Rule rule;
    int targets = 0;
    if (item.isMember("endpoint")) {
      ++targets;
      // An endpoint that is no string takes the same way out as an unknown name.
      const auto found = item["endpoint"].isString() ? endpoints_.find(item["endpoint"].asString()) : endpoints_.end();
      if (found == endpoints_.end()) {
        // toStyledString can print a value of any type, but it ends with a newline, which the loop
        // below strips.
        error = where + "no such endpoint " + item["endpoint"].toStyledString();
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return std::nullopt;
      }
      // An endpoint is resolved to its prefixes here, so Match deals with paths alone.
      rule.prefixes = found->second;
    }
    for (const char* key : {"prefix", "path"}) {
      if (!item.isMember(key)) continue;
      ++targets;
      const Json::Value& value = item[key];
      if (!value.isString() || value.asString().empty() || value.asString()[0] != '/') {
        error = where + "\"" + key + "\" is no path";
        return std::nullopt;
      }
      (std::string(key) == "prefix" ? rule.prefixes : rule.paths).push_back(value.asString());
    }
    // A rule with no target would never match, and one with two would match either of them.
    if (targets != 1) {
      error = where + "name exactly one of \"endpoint\", \"prefix\" and \"path\"";
      return std::nullopt;
    }
    uint64_t number = 0;
    if (item.isMember("status")) {
      if (!Count(item["status"], 599, number) || number < 100) {
        error = where + "\"status\" is no HTTP status";
        return std::nullopt;
      }
      rule.status = static_cast<int>(number);
    }
    // A count that may be absent (0 then); false, with the error set, for a value out of range.
    const auto optionalCount = [&](const char* key, uint64_t max, uint64_t& out) {
      out = 0;
      if (!item.isMember(key) || Count(item[key], max, out)) return true;
      error = where + "\"" + key + "\" is no count in range";
      return false;
    };
    uint64_t stallMs = 0;
    uint64_t rate = 0;
    if (!optionalCount("stallMs", kMaxStallMs, stallMs) || !optionalCount("bytesPerSecond", kMaxRate, rate) ||
        !optionalCount("alterOffset", kMaxOffset, rule.alterOffset) ||
        !optionalCount("alterLength", kMaxOffset, rule.alterLength)) {
      return std::nullopt;
    }
    rule.stall = std::chrono::milliseconds(stallMs);
    rule.bytesPerSecond = static_cast<size_t>(rate);
    // A length of 0 means no change in Apply, so an offset alone would have no effect, and a
    // length alone would silently start at byte 0.
    if (item.isMember("alterOffset") != item.isMember("alterLength")) {
      error = where + "\"alterOffset\" and \"alterLength\" go together";
      return std::nullopt;
    }
    if (item.isMember("once")) {
      if (!item["once"].isBool()) {
        error = where + "\"once\" is no boolean";
        return std::nullopt;
      }
      rule.once = item["once"].asBool();
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool ServiceFaults::Set(const std::string& document, std::string& error) {
  // Parsing runs before the lock is taken, so a long document does not hold up replies, and a bad
  // one neither changes rules nor wakes a stall.
  std::optional<std::vector<Rule>> rules = Parse(document, error);
  if (!rules) return false;
  Set(std::move(*rules));
  return true;
}

void ServiceFaults::Set(std::vector<Rule> rules) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_ = std::move(rules);
    // Changes under the same lock as the rules, so Match can never pair new rules with an old
    // generation.
    ++generation_;
  }
  changed_.notify_all();
}

void ServiceFaults::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays set for good: a stall that begins later finds its wait condition already true and ends
    // at once. Rules without a stall still apply.
    released_ = true;
  }
  changed_.notify_all();
}

// A "once" rule leaves the count as soon as a request has matched it.
size_t ServiceFaults::RuleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rules_.size();
}

size_t ServiceFaults::StalledCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stalled_;
}

// Returns a copy, since the list may be replaced once the lock is gone, along with the generation
// the copy belongs to. Order decides: a rule for "/packages/" placed before one for
// "/packages/LMBRIX/" hides it.
std::optional<ServiceFaults::Rule> ServiceFaults::Match(const std::string& path, uint64_t& generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  generation = generation_;
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    bool matches = false;
    for (const std::string& exact : it->paths) matches |= path == exact;
    for (const std::string& prefix : it->prefixes) matches |= path.rfind(prefix, 0) == 0;
    if (!matches) continue;
    // The copy has to come before the erase, which destroys the element and invalidates the
    // iterator.
    Rule rule = *it;
    if (rule.once) rules_.erase(it);
    return rule;
  }
  return std::nullopt;
}

void ServiceFaults::Apply(const RecordedRequest& request, HttpReply& reply) {
  const std::string path = request.Path();
  std::optional<Rule> rule;
  while (true) {
    uint64_t generation = 0;
    rule = Match(path, generation);
    if (!rule || rule->stall.count() == 0) break;
    std::unique_lock<std::mutex> lock(mutex_);
    ++stalled_;
    // The generation comes from Match, so a Set that slips in between Match and this lock makes
    // the condition true at once and is not missed. The mutex is free during the wait. The result
    // is false only when the time ran out.
    const bool changed = changed_.wait_for(lock, rule->stall, [&] { return released_ || generation_ != generation; });
    --stalled_;
    // The reply goes out as it came in, without the rest of the rule.
    if (released_) return;
    if (!changed) break;  // the stall ran its course: the rest of the rule applies
    // The faults changed meanwhile: the request is answered as they now say.
  }
  if (!rule) return;
  // Comes before the altering step, which then sees the new status: after a 503 BodyOffset gives
  // nullopt and no byte is changed.
  if (rule->status) {
    reply.status = *rule->status;
    reply.headers = {{"Content-Type", "text/plain"}};
    reply.body = "local-services fault: status " + std::to_string(*rule->status);
  }
  if (rule->bytesPerSecond != 0) reply.bytesPerSecond = rule->bytesPerSecond;
  if (rule->alterLength != 0 && request.method != "HEAD") {
    if (const std::optional<uint64_t> offset = BodyOffset(reply)) {
      // The overlap of the body and the altered bytes, counted in the whole file. For offset
      // 70000, length 16 and a 206 of 65536 bytes from 65536, this runs from 70000 to 70016, which
      // is 4464 to 4479 in the body. Without overlap `from` is not below `to` and the loop does
      // nothing.
      const uint64_t from = std::max(*offset, rule->alterOffset);
      const uint64_t to = std::min(*offset + reply.body.size(), rule->alterOffset + rule->alterLength);
      for (uint64_t at = from; at < to; ++at) {
        char& byte = reply.body[static_cast<size_t>(at - *offset)];
        // Flipping all bits always gives a different byte and keeps the length: 0x41 becomes 0xBE.
        byte = static_cast<char>(~static_cast<unsigned char>(byte));
      }
    }
  }
}

}  // namespace testsupport
