// PersonalizedCarouselManager: the client of the maker's personalisation service for the carousel that the main
// screen shows while the installer works. It asks the service for the content of the carousel surface on behalf
// of the signed-in user (until one request succeeds; the reply is then kept for the process), hands the page the
// first card's address and adds the carousel's analytics parameters to the events of the page's carousel.
//
// Thread rules: the view mediator calls it on the main thread, which a request blocks for up to its time-out.
// The fields are guarded by one mutex that is not held while a request is in flight, so any thread may call;
// two first calls at once may both ask the service, and the later reply is kept.
//
// Ownership: the application context creates and owns one. The sign-in client and the application context it
// reads are not owned and outlive it; without a context it reads the registered one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "foundation/http_connector.h"
#include "foundation/tagged_log.h"

class ApplicationContextInterface;
class TAVOUserProfile;

namespace quil {
class AbstractLogger;
}

struct PersonalizedCarouselTimings {
  int32_t requestSeconds = 30;                 // the content request
  QUILUtils::HTTPConnector::Limits connector;  // tests shorten the unit of the time-out
};

class PersonalizedCarouselManager {
 public:
  explicit PersonalizedCarouselManager(TAVOUserProfile& profile, ApplicationContextInterface* context = nullptr);
  ~PersonalizedCarouselManager();
  PersonalizedCarouselManager(const PersonalizedCarouselManager&) = delete;
  PersonalizedCarouselManager& operator=(const PersonalizedCarouselManager&) = delete;

  // Tests: shorter waits. Set before the manager is shared.
  void setTimings(const PersonalizedCarouselTimings& timings);

  // True when a reply of the service is held: kept from an earlier success, or fetched now. A failed request
  // sends the service event "brix-brenn-call-fail" and an error event, and is tried again by the next call.
  bool fetchBrennJson();
  // The request body (JsonCpp's compact form); "" when the user's profile document cannot be read.
  std::string getPersonalizedCarouselServiceBody();
  // The first card's content address, else its action address; "" without a reply or a card.
  std::string getUrlFromBrenn();
  // Adds the carousel's analytics parameters and "cardID" to params. The first call that finds a reply takes
  // them from it (over the caller's entries of the same name) and keeps all of params; later calls add the kept
  // entries without replacing the caller's.
  void populateCarouselAnalyticsParam(std::map<std::string, std::string>& params);

  // The id of the first card, as the last getUrlFromBrenn that read a reply found it.
  std::string getCardID() const;

 private:
  ApplicationContextInterface* context() const;
  quil::AbstractLogger* logger() const;
  // The component's lines, through the application's logger of the moment.
  const quil::TaggedLog log{"PersonalizedCarouselManager", [this] { return logger(); }};

  TAVOUserProfile& profile_;
  ApplicationContextInterface* const context_;
  PersonalizedCarouselTimings timings_;

  mutable std::mutex mutex_;  // guards the three fields below
  std::string personalizedServiceResponse_;
  std::map<std::string, std::string> containerAnalyticsParamsMap_;
  std::string cardID_;
};
