// Test double of the survey manager: answers fetchSurvey as the test set it and counts the calls.
//
// Thread rules: any thread (atomics); set the answer before the calls. Ownership: the test (or the fake context)
// owns it.
#pragma once

#include <atomic>

#include "workflow/survey_client.h"

namespace workflow_fakes {

class FakeSurveyClient : public SurveyClient {
 public:
  int fetchSurvey() override {
    ++fetches;
    return fetchResult;
  }
  void submitSurvey() override { ++submits; }
  void sendWebAnalyticsBeacon(bool load) override { load ? ++loadBeacons : ++otherBeacons; }

  std::atomic<int> fetchResult{0};
  std::atomic<int> fetches{0};
  std::atomic<int> submits{0};
  std::atomic<int> loadBeacons{0};
  std::atomic<int> otherBeacons{0};
};

}  // namespace workflow_fakes
