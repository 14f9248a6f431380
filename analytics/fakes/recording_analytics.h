// Test double of both analytics back ends as the event wrappers reach them: it records each event as sent (back
// end, code or project, sub code or type, user, properties in the order last set, key, mode) and every set-up call,
// and can fail the next init, create, property or send. Installed for its lifetime; it releases both wrappers when
// it is made and when it goes, so each test's wrappers are built over it and torn down before it leaves.
//
//   analytics_fakes::RecordingAnalytics analytics;
//   QELTWrapper::getInstance()->sendServiceEvent("brix-launch");
//   EXPECT_EQ(analytics.Events("qelt")[0].Property("eventType"), "brix-launch");
//
// Thread rules: any thread may send while a test reads (one lock). Ownership: the test owns it; the handles it
// gives out live as long as it does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/qelt_back_end.h"
#include "analytics/ravix_back_end.h"

namespace analytics_fakes {

struct RecordedAnalyticsEvent {
  std::string backEnd;   // "ravix" or "qelt"
  std::string code;      // qelt: the event code; ravix: the project
  std::string type;      // qelt: the sub code; ravix: the ravix type
  std::string userGuid;  // qelt only
  std::vector<std::pair<std::string, std::string>> properties;
  std::string key;                   // ravix: the send key; qelt: the descriptor id
  const char* keyPointer = nullptr;  // the key's address as handed over
  int mode = 0;                      // 1 synchronous, 2 queued

  bool Has(const std::string& name) const;
  std::string Property(const std::string& name) const;  // "" when absent
  std::map<std::string, std::string> PropertyMap() const;
};

// Set-up calls seen by one back end.
struct RecordedBackEndCalls {
  int inits = 0;
  int environment = 0;  // of the last init
  void* logger = nullptr;
  std::vector<std::string> descriptors;  // qelt: "name|version|prefix" of each createCAD
  std::vector<std::pair<std::string, std::string>> proxyCredentials;
  std::vector<unsigned int> discardWaits;
  std::vector<unsigned int> sentWaits;  // the limits of waitForQueuedEvents (the recorder has sent every event)
  int shutDowns = 0;
};

class RecordingAnalytics {
 public:
  enum class Failure { kInit, kCreate, kProperty, kSend };

  RecordingAnalytics();
  ~RecordingAnalytics();
  RecordingAnalytics(const RecordingAnalytics&) = delete;
  RecordingAnalytics& operator=(const RecordingAnalytics&) = delete;

  // The next call of that kind, on either back end, fails (-1); a failed create, property or send records nothing.
  void FailNext(Failure failure);

  // Called on the sending thread with each event once it is recorded (outside the lock); empty: none.
  void OnSend(std::function<void(const RecordedAnalyticsEvent&)> hook);

  std::vector<RecordedAnalyticsEvent> Events() const;
  std::vector<RecordedAnalyticsEvent> Events(const std::string& backEnd) const;
  RecordedBackEndCalls Calls(const std::string& backEnd) const;
  void Clear();

 private:
  class Ravix;
  class Qelt;
  struct Pending {
    RecordedAnalyticsEvent event;
    std::unique_ptr<std::string> handle;
  };

  bool consumeFailure(Failure failure);
  int create(const std::string& backEnd, const char** handle, const char* code, const char* type,
             const char* user);
  int setProperty(const char* handle, const char* name, const char* value);
  int send(const char* key, const char* handle, int mode);
  int call(const std::string& backEnd, const std::function<void(RecordedBackEndCalls&)>& change);  // 0
  int recordInit(const std::string& backEnd, int environment, void* logger);
  int recordProxy(const std::string& backEnd, const char* user, const char* password);

  mutable std::mutex lock_;
  std::deque<Failure> failures_;
  std::map<const char*, Pending> pending_;  // by handle address
  std::vector<std::unique_ptr<std::string>> sentHandles_;
  std::vector<RecordedAnalyticsEvent> events_;
  std::function<void(const RecordedAnalyticsEvent&)> onSend_;
  std::map<std::string, RecordedBackEndCalls> calls_;
  std::vector<std::unique_ptr<std::string>> descriptorIds_;
  std::unique_ptr<Ravix> ravix_;
  std::unique_ptr<Qelt> qelt_;
  AnalyticsFramework::RavixBackEnd* previousRavix_ = nullptr;
  AnalyticsFramework::QeltBackEnd* previousQelt_ = nullptr;
};

}  // namespace analytics_fakes
