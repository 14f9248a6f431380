// SurveyClient: the survey manager (`SurveyManager`) as the workflow calls it in its survey states: fetching the
// survey, sending the answers and the load beacon. The survey manager implements it. A recording fake in
// workflow/fakes/.
//
// Thread rules: called on the workflow thread; implementations guard what the page's thread shares with them.
// Ownership: the application context owns the survey manager; the workflow holds none.
#pragma once

class SurveyClient {
 public:
  // What fetchSurvey answers when there is no survey to show; any other value tells the survey page whether the
  // questions are already filled.
  static constexpr int kNoSurveyToShow = 2;

  virtual ~SurveyClient() = default;

  virtual int fetchSurvey() = 0;
  // Sends the answers, the context data and the submit beacon.
  virtual void submitSurvey() = 0;
  // true sends the load beacon.
  virtual void sendWebAnalyticsBeacon(bool load) = 0;
};
