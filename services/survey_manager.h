// SurveyManager: the survey that asks the signed-in user three questions (purpose, job, and the skill with the
// product being installed). The answers are kept in the maker's context service, so that a user is not asked
// twice, and the survey is reported to an audience-data service, to a web-analytics beacon and to the collection
// service. Every query value of the two reports is percent-encoded; the context data is read and written with
// JsonCpp. It logs through the application's log hook (tag "SurveyManager").
//
// Thread rules: the workflow thread and the view mediator on the main thread call it, one call at a time, and a
// request blocks the caller for up to its time-out. The members are guarded by one mutex that is not held while a
// request is in flight, so reading them from another thread is safe.
//
// Ownership: the application context creates and owns one. The sign-in client and the application context it
// reads are not owned and outlive it; without a context it reads the registered one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/http_connector.h"

class ApplicationContextInterface;
class TAVOUserProfile;
struct IdentityRequest;

struct SurveyTimings {
  int32_t contextFetchSeconds = 30;            // reading the context data
  int32_t reportSeconds = 60;                  // the audience-data event, the context post and the beacon
  QUILUtils::HTTPConnector::Limits connector;  // tests shorten the unit of the time-outs
};

class SurveyManager {
 public:
  // Results of fetchSurvey and parseSurveyQuestions.
  static constexpr int kNothingKnown = 0;
  static constexpr int kContextDataPresent = 1;
  static constexpr int kSkillKnown = 2;  // the survey is skipped

  explicit SurveyManager(TAVOUserProfile& profile, ApplicationContextInterface* context = nullptr);
  SurveyManager(const SurveyManager&) = delete;
  SurveyManager& operator=(const SurveyManager&) = delete;

  // Tests: shorter waits. Set before the manager is shared.
  void setTimings(const SurveyTimings& timings);

  // Reads the user's context data from the context service; 0 on any failure.
  int fetchSurvey();
  // Takes context data: a JSON object (kept as the context data), else "key=value" pairs joined by ":".
  int parseSurveyQuestions(const std::string& text);
  // Takes the answers of the page's message data ("skill", "job", "purpose") where none is known yet, and adds
  // them to the context data.
  void getSurveyData(const std::string& pageData);
  // The audience-data event, the context post, then the "OnSubmit" beacon; replies are not read.
  void submitSurvey();
  void sendSurveyAnswers();
  void postContextData();
  // true: the "OnLoad" beacon; false: "OnSubmit", which carries the answers.
  void sendWebAnalyticsBeacon(bool onLoad);
  // One collection event per answer: skill, job, purpose.
  void sendSurveyContinueEvent();

  // Copies of the members.
  std::string getProductCode() const;
  std::string getContextData() const;
  std::string getSkill() const;
  std::string getJob() const;
  std::string getPurpose() const;

 private:
  struct Answers {
    std::string productCode, contextData, skill, job, purpose;
  };

  ApplicationContextInterface* context() const;
  Answers answers() const;
  // A request of the survey: proxy credentials of the context, no logger for the connector.
  IdentityRequest request(const std::string& method, const std::string& url, int32_t timeoutSeconds) const;
  std::string webAnalyticsBeaconUrl(bool onLoad) const;

  TAVOUserProfile& profile_;
  ApplicationContextInterface* const context_;
  SurveyTimings timings_;

  mutable std::mutex mutex_;  // guards the members below
  std::string productCode_;
  std::string contextData_;
  std::string skill_;
  std::string job_;
  std::string purpose_;
};
