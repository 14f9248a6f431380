/*
 * Two thin adapters, one for each back-end interface, forward to shared functions of
 * RecordingAnalytics, which keep all records under one lock. An event starts in pending_ at
 * create, gathers its properties there, and leaves at send, which copies it to events_ unless a
 * queued failure applies. Events are found by the address of their handle, so a caller must pass
 * back the pointer it was given; an equal text at another address finds nothing. The waits and
 * shutdowns are only noted and return 0 at once.
 */
#include "analytics/fakes/recording_analytics.h"

#include <algorithm>
#include <functional>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"

namespace analytics_fakes {

namespace {
constexpr int kFailed = -1;
constexpr int kInvalidArgument = -3;
// Returned for a handle that is not pending, which includes one already sent.
constexpr int kNoEvent = -7;
constexpr char kRavix[] = "ravix";
constexpr char kQelt[] = "qelt";

std::string Text(const char* text) { return text == nullptr ? std::string() : std::string(text); }
}  // namespace

bool RecordedAnalyticsEvent::Has(const std::string& name) const {
  return std::any_of(properties.begin(), properties.end(), [&](const auto& p) { return p.first == name; });
}

// A property set to an empty text also gives "", so use Has to tell it from an absent one.
std::string RecordedAnalyticsEvent::Property(const std::string& name) const {
  for (const auto& [key, value] : properties) {
    if (key == name) return value;
  }
  return std::string();
}

// The map would keep the first of two equal names, but setProperty leaves each name in the list
// once, so no value is lost.
std::map<std::string, std::string> RecordedAnalyticsEvent::PropertyMap() const {
  return std::map<std::string, std::string>(properties.begin(), properties.end());
}

class RecordingAnalytics::Ravix : public AnalyticsFramework::RavixBackEnd {
 public:
  explicit Ravix(RecordingAnalytics& owner) : owner_(owner) {}
  int init(void* logger, AnalyticsFramework::Ravix_Environment environment, const char*, const char*) override {
    return owner_.recordInit(kRavix, environment, logger);
  }
  int discardAllQueuedEventsAfterTimeout(unsigned int seconds) override {
    return owner_.call(kRavix, [&](RecordedBackEndCalls& c) { c.discardWaits.push_back(seconds); });
  }
  int waitForQueuedEvents(unsigned int milliseconds) override {
    return owner_.call(kRavix, [&](RecordedBackEndCalls& c) { c.sentWaits.push_back(milliseconds); });
  }
  int setProxyAuthentication(const char* user, const char* password) override {
    return owner_.recordProxy(kRavix, user, password);
  }
  int createEvent(const char** eventGuid, const char* project, const char* ravixType) override {
    return owner_.create(kRavix, eventGuid, project, ravixType, nullptr);
  }
  int setEventProperty(const char* eventGuid, const char* name, const char* value) override {
    return owner_.setProperty(eventGuid, name, value);
  }
  int sendEvent(const char* key, const char* eventGuid, AnalyticsFramework::Event_SendMode mode) override {
    return owner_.send(key, eventGuid, mode);
  }
  int shutDown() override {
    return owner_.call(kRavix, [](RecordedBackEndCalls& c) { ++c.shutDowns; });
  }

 private:
  RecordingAnalytics& owner_;
};

class RecordingAnalytics::Qelt : public AnalyticsFramework::QeltBackEnd {
 public:
  explicit Qelt(RecordingAnalytics& owner) : owner_(owner) {}
  int init(void* logger, AnalyticsFramework::QELT_Environment environment, const char*, const char*) override {
    return owner_.recordInit(kQelt, environment, logger);
  }
  int discardAllQueuedEventsAfterTimeout(unsigned int seconds) override {
    return owner_.call(kQelt, [&](RecordedBackEndCalls& c) { c.discardWaits.push_back(seconds); });
  }
  int waitForQueuedEvents(unsigned int milliseconds) override {
    return owner_.call(kQelt, [&](RecordedBackEndCalls& c) { c.sentWaits.push_back(milliseconds); });
  }
  int setProxyAuthentication(const char* user, const char* password) override {
    return owner_.recordProxy(kQelt, user, password);
  }
  int createCAD(const char** cadId, const char* name, const char* version, const char* prefix) override {
    if (cadId == nullptr) return kInvalidArgument;
    // Takes the lock directly instead of going through call, because the descriptor list and the
    // id list have to change together.
    std::lock_guard<std::mutex> guard(owner_.lock_);
    RecordedBackEndCalls& calls = owner_.calls_[kQelt];
    calls.descriptors.push_back(Text(name) + "|" + Text(version) + "|" + Text(prefix));
    // The number is read after the push, so the first id is "cad-1". Each id sits in its own heap
    // string, so the pointer handed out stays valid when the vector grows and moves its elements.
    owner_.descriptorIds_.push_back(std::make_unique<std::string>("cad-" + std::to_string(calls.descriptors.size())));
    *cadId = owner_.descriptorIds_.back()->c_str();
    return 0;
  }
  int createEvent(const char** eventGuid, const char* eventCode, const char* eventSubCode, const char* userGuid,
                  const char*, const char*, const char*) override {
    return owner_.create(kQelt, eventGuid, eventCode, eventSubCode, userGuid);
  }
  int setEventProperty(const char* eventGuid, const char* name, const char* value) override {
    return owner_.setProperty(eventGuid, name, value);
  }
  int sendEvent(const char* cadId, const char* eventGuid, AnalyticsFramework::Event_SendMode mode) override {
    return owner_.send(cadId, eventGuid, mode);
  }
  int shutDown() override {
    return owner_.call(kQelt, [](RecordedBackEndCalls& c) { ++c.shutDowns; });
  }

 private:
  RecordingAnalytics& owner_;
};

// The adapters only store the reference to this object, so they can be made before its
// construction ends. Both wrappers are released before the switch, so that none made over the
// previous back ends lives on.
RecordingAnalytics::RecordingAnalytics()
    : ravix_(std::make_unique<Ravix>(*this)), qelt_(std::make_unique<Qelt>(*this)) {
  QELTWrapper::releaseInstance();
  RavixWrapper::releaseInstance();
  previousRavix_ = AnalyticsFramework::SetRavixBackEnd(ravix_.get());
  previousQelt_ = AnalyticsFramework::SetQeltBackEnd(qelt_.get());
}

// The wrappers go first, while the adapters are still installed and alive. The adapters themselves
// are destroyed after this body, when the previous back ends are already in place again.
RecordingAnalytics::~RecordingAnalytics() {
  QELTWrapper::releaseInstance();
  RavixWrapper::releaseInstance();
  AnalyticsFramework::SetRavixBackEnd(previousRavix_);
  AnalyticsFramework::SetQeltBackEnd(previousQelt_);
}

void RecordingAnalytics::FailNext(Failure failure) {
  std::lock_guard<std::mutex> guard(lock_);
  failures_.push_back(failure);
}

// The caller must hold lock_. Removes only the first matching entry, so queueing kSend twice fails
// two sends, and entries of other kinds keep waiting for their own call.
bool RecordingAnalytics::consumeFailure(Failure failure) {
  auto found = std::find(failures_.begin(), failures_.end(), failure);
  if (found == failures_.end()) return false;
  failures_.erase(found);
  return true;
}

std::vector<RecordedAnalyticsEvent> RecordingAnalytics::Events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

std::vector<RecordedAnalyticsEvent> RecordingAnalytics::Events(const std::string& backEnd) const {
  std::vector<RecordedAnalyticsEvent> out;
  // Events() returns a copy, so moving elements out of it leaves the recorded list untouched.
  for (RecordedAnalyticsEvent& event : Events()) {
    if (event.backEnd == backEnd) out.push_back(std::move(event));
  }
  return out;
}

RecordedBackEndCalls RecordingAnalytics::Calls(const std::string& backEnd) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Uses find because operator[] would add an entry, which a const method cannot do; a back end
  // not called yet gives zero counts and empty lists.
  auto found = calls_.find(backEnd);
  return found == calls_.end() ? RecordedBackEndCalls() : found->second;
}

// Forgets only the sent events. Pending events, set-up calls, queued failures and the handle
// numbering carry on.
void RecordingAnalytics::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  events_.clear();
}

// The change runs while lock_ is held and the mutex is not recursive, so it must not call any
// method here that locks.
int RecordingAnalytics::call(const std::string& backEnd, const std::function<void(RecordedBackEndCalls&)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  change(calls_[backEnd]);
  return 0;
}

int RecordingAnalytics::recordInit(const std::string& backEnd, int environment, void* logger) {
  std::lock_guard<std::mutex> guard(lock_);
  RecordedBackEndCalls& calls = calls_[backEnd];
  ++calls.inits;
  calls.environment = environment;
  calls.logger = logger;
  // Checked last, so an init that is made to fail is still counted, with its environment and
  // logger.
  return consumeFailure(Failure::kInit) ? kFailed : 0;
}

int RecordingAnalytics::recordProxy(const std::string& backEnd, const char* user, const char* password) {
  return call(backEnd, [&](RecordedBackEndCalls& c) { c.proxyCredentials.emplace_back(Text(user), Text(password)); });
}

int RecordingAnalytics::create(const std::string& backEnd, const char** handle, const char* code, const char* type,
                               const char* user) {
  // Rejected before the failure queue is looked at, so a call with a null argument does not use up
  // a queued failure. The user may be null, as it is for ravix events, and is then recorded as
  // empty.
  if (handle == nullptr || code == nullptr || type == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> guard(lock_);
  if (consumeFailure(Failure::kCreate)) return kFailed;
  Pending pending;
  // Sending moves a handle from one container to the other, so the sum only grows and no number is
  // used twice: with one event pending and two sent, the next is "event-3".
  pending.handle = std::make_unique<std::string>("event-" + std::to_string(pending_.size() + sentHandles_.size()));
  pending.event.backEnd = backEnd;
  pending.event.code = code;
  pending.event.type = type;
  pending.event.userGuid = Text(user);
  *handle = pending.handle->c_str();
  // Moving the record moves only the owning pointer, not the string, so the address already given
  // to the caller stays right and can serve as the key.
  pending_.emplace(*handle, std::move(pending));
  return 0;
}

int RecordingAnalytics::setProperty(const char* handle, const char* name, const char* value) {
  if (handle == nullptr || name == nullptr || value == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> guard(lock_);
  auto found = pending_.find(handle);
  if (found == pending_.end()) return kNoEvent;
  // Comes after the lookup, so an unknown handle leaves the queued failure for a later call.
  if (consumeFailure(Failure::kProperty)) return kFailed;
  auto& properties = found->second.event.properties;
  // With a=1 and b=2 set, setting a=3 removes the first entry and leaves b=2, a=3.
  properties.erase(std::remove_if(properties.begin(), properties.end(), [&](const auto& p) { return p.first == name; }),
                   properties.end());
  properties.emplace_back(name, value);  // a name set again moves to the end with its new value
  return 0;
}

int RecordingAnalytics::send(const char* key, const char* handle, int mode) {
  if (key == nullptr || handle == nullptr) return kInvalidArgument;
  std::unique_lock<std::mutex> guard(lock_);
  auto found = pending_.find(handle);
  if (found == pending_.end()) return kNoEvent;
  Pending pending = std::move(found->second);
  pending_.erase(found);
  // Keeps the handle's string alive after the send; otherwise it would be freed on return while
  // the caller still holds its address.
  sentHandles_.push_back(std::move(pending.handle));
  // The event has already left pending_, so a send that fails here cannot be repeated: a second
  // try with the same handle gives kNoEvent.
  if (consumeFailure(Failure::kSend)) return kFailed;
  pending.event.key = key;
  // Kept so that addresses can be compared; the text itself was copied above, and the caller's
  // string may be gone by the time a test looks.
  pending.event.keyPointer = key;
  pending.event.mode = mode;
  // Copied, not moved, because the hook below still reads pending.event.
  events_.push_back(pending.event);
  // The hook is copied under the lock and run after unlocking, so it can itself call Events,
  // OnSend or send another event without deadlock.
  const std::function<void(const RecordedAnalyticsEvent&)> hook = onSend_;
  guard.unlock();
  if (hook) hook(pending.event);
  return 0;
}

// A send that has already copied the old hook may still run it after this returns.
void RecordingAnalytics::OnSend(std::function<void(const RecordedAnalyticsEvent&)> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  onSend_ = std::move(hook);
}

}  // namespace analytics_fakes
