// What the view mediators' tests share: a concrete mediator that records what it sends, and the environment the
// mediator meets in the installer: the sandbox, a recording application logger, the fake mediator context the
// mediators reach, over the registered application context's fake (its launch configuration, options and locale,
// with the proxy credentials as one record) and a recorded start of the message gateway and of the workflow, a
// real products catalogue, a real WorkflowManager over the recording workflow context, a real identity client, carousel
// and survey client, the local services (plain http on the loopback) with the identity stand-in and the host table's
// LOCAL row aimed at them, both analytics back ends recorded, and the process launcher recorded (what xdg-open was
// given).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "app/fakes/application_context_fake.h"
#include "app/products_data.h"
#include "app/proxy_credentials.h"
#include "app/service_hosts.h"
#include "foundation/quil_logger.h"
#include "mediator/fakes/mediator_context_fake.h"
#include "mediator/view_mediator_base.h"
#include "platform/fakes/process_launcher_fake.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "platform/running_executable.h"
#include "platform/user_identity.h"
#include "services/identity_services.h"
#include "services/personalized_carousel_manager.h"
#include "services/survey_manager.h"
#include "services/tavo_user_profile.h"
#include "testsupport/recording_logger.h"
#include "testsupport/sandbox.h"
#include "testsupport/services/local_services.h"
#include "testsupport/test_files.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/message_gateway.h"
#include "workflow/workflow_manager.h"

namespace mediator_test {

using Params = std::map<std::string, std::string>;

struct Message {
  std::string name;
  std::string data;
  bool operator==(const Message&) const = default;
};

// A message as the mediator sent it, with the screen the shared record held at that moment.
struct SentMessage {
  Message message;
  WorkflowScreen screen;
};

inline std::ostream& operator<<(std::ostream& out, const Message& message) {
  return out << message.name << "(" << message.data << ")";
}

// A concrete mediator that records each native-to-page message, hands page messages to the dispatcher and answers
// localised texts from a table.
class RecordingMediator : public ViewMediatorBase {
 public:
  explicit RecordingMediator(MediatorContext& context, const SMSTimings& timings = SMSTimings())
      : ViewMediatorBase(context, timings) {}
  ~RecordingMediator() override { finishBackgroundWork(); }

  void sendMessageToView(const std::string& name, const std::string& data) override {
    const WorkflowScreen screen =
        context_.workflow() != nullptr ? context_.workflow()->sharedState().screen.load() : WorkflowScreen::NO_SCREEN;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      sent_.push_back({{name, data}, screen});
    }
    changed_.notify_all();
  }
  void onMessageFromView(const std::string& name, const std::string& data) override {
    processMessageFromView(name, data);
  }
  std::string getLocalizedString(const std::string& key) override {
    const auto found = localized.find(key);
    return found == localized.end() ? std::string() : found->second;
  }

  std::vector<Message> Sent() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Message> messages;
    for (const SentMessage& sent : sent_) messages.push_back(sent.message);
    return messages;
  }
  std::vector<SentMessage> SentWithScreens() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    sent_.clear();
  }
  // Waits until `count` messages were sent (false after the time-out).
  bool WaitForMessages(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return sent_.size() >= count; });
  }

  std::map<std::string, std::string> localized;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentMessage> sent_;
};

// The workflow's context as the recording fake, except that its view mediator is the mediator under test.
class MediatorWorkflowContext : public workflow_fakes::FakeWorkflowContext {
 public:
  MediatorWorkflowContext() : FakeWorkflowContext(true) {}
  WorkflowView& viewMediator() override { return mediator != nullptr ? *mediator : view; }
  WorkflowView* mediator = nullptr;
};

// The application context as the components below the mediators read it: the fake's values, the proxy credentials
// as one record that every thread reads whole, and the running bundle.
class MediatorApplicationContext : public FakeApplicationContext {
 public:
  MediatorApplicationContext() : FakeApplicationContext(true) {}
  std::string getMainBundlePath() const override { return platform::MainBundlePath(); }
  std::string getProxyUserName() const override { return proxyCredentials.userName(); }
  std::string getProxyPassword() const override { return proxyCredentials.password(); }

  ProxyCredentialsRecord proxyCredentials;
};

// The late starts the mediators ask of the application: each is counted and answers what the test set; the
// gateway's start runs the test's hook first (outside the lock), so that a test can hold it there.
class LateStarts {
 public:
  bool startGateway() {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++gatewayStarts_;
      hook = gatewayHook_;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> guard(lock_);
    return gatewayAnswer_;
  }
  bool startWorkflow() {
    std::lock_guard<std::mutex> guard(lock_);
    ++workflowStarts_;
    return true;
  }
  void SetGatewayAnswer(bool starts) {
    std::lock_guard<std::mutex> guard(lock_);
    gatewayAnswer_ = starts;
  }
  void SetGatewayHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    gatewayHook_ = std::move(hook);
  }
  size_t GatewayStarts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return gatewayStarts_;
  }
  size_t WorkflowStarts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return workflowStarts_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    gatewayStarts_ = workflowStarts_ = 0;
  }

 private:
  mutable std::mutex lock_;
  bool gatewayAnswer_ = true;
  std::function<void()> gatewayHook_;
  size_t gatewayStarts_ = 0;
  size_t workflowStarts_ = 0;
};

inline constexpr char kInstallerClientId[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
inline constexpr char kUserId[] = "3F1C22A85E0B4D9C0A1B2C3D@MorvaID";

class MediatorEnvironment {
 public:
  explicit MediatorEnvironment(const SMSTimings& smsTimings = SMSTimings()) {
    context_.logger = &logger_;
    context_.locale = "en_US";
    mediatorContext_.launch = &context_.launchConfig;
    mediatorContext_.proxy = &context_.proxyCredentials;
    mediatorContext_.isAdminAnswer = platform::IsElevated();
    mediatorContext_.isTestWorkflowAnswer = false;
    mediatorContext_.productsData = &products_;
    mediatorContext_.onInitMessageGateway = [this] { return lateStarts_.startGateway(); };
    mediatorContext_.onStartWorkflow = [this] { return lateStarts_.startWorkflow(); };
    // No service host until a test aims them at its services: nothing leaves the machine.
    context_.launchConfig.setServiceHosts(ServiceHostTable());
    workflowContext_.application.logger = &logger_;

    workflow_ = std::make_unique<WorkflowManager>(workflowContext_);
    workflowContext_.manager = workflow_.get();
    mediatorContext_.workflowManager = workflow_.get();
    profile_ = std::make_unique<TAVOUserProfile>(getRegisteredApplicationContext());
    mediatorContext_.userProfile = profile_.get();
    carousel_ = std::make_unique<PersonalizedCarouselManager>(*profile_);
    mediatorContext_.carouselManager = carousel_.get();
    survey_ = std::make_unique<SurveyManager>(*profile_);
    mediatorContext_.surveyManager = survey_.get();
    mediator_ = std::make_unique<RecordingMediator>(mediatorContext_, smsTimings);
    mediatorContext_.viewMediator = mediator_.get();
    workflowContext_.mediator = mediator_.get();
  }

  ~MediatorEnvironment() {
    mediatorContext_.viewMediator = nullptr;
    workflowContext_.mediator = nullptr;
    mediator_.reset();
    mediatorContext_.surveyManager = nullptr;
    mediatorContext_.carouselManager = nullptr;
    survey_.reset();
    carousel_.reset();
    mediatorContext_.userProfile = nullptr;
    profile_.reset();
    workflowContext_.setQuitFlag(true);
    mediatorContext_.workflowManager = nullptr;
    workflow_.reset();
    SetIdentityServicesFileForTesting("");
  }
  MediatorEnvironment(const MediatorEnvironment&) = delete;
  MediatorEnvironment& operator=(const MediatorEnvironment&) = delete;

  // The local services on the loopback; the identity client in LOCAL and every service host of the LOCAL row
  // aimed at them.
  bool StartServices() {
    if (!services_.Start()) return false;
    testsupport::IdentityStandIn::Clients clients;
    clients.installerClientSecret = "installer-secret-of-the-test";
    clients.webClientSecret = "web-secret-of-the-test";
    clients.redirectBase = "https://welcome.test.example/";
    services_.identity().SetClients(clients);
    const std::string base = services_.BaseUrl();
    const std::string table = sandbox_.Join("identity_services.xml");
    testsupport::WriteFile(table, "<identityServices><redirectBase>" + clients.redirectBase +
                                      "</redirectBase><environment name=\"LOCAL\"><identityHost>" + base +
                                      "</identityHost><delegatedHost>" + base +
                                      "</delegatedHost><installerClientSecret>" + clients.installerClientSecret +
                                      "</installerClientSecret><webClientSecret>" + clients.webClientSecret +
                                      "</webClientSecret></environment><environment name=\"STAGE\"><identityHost>"
                                      "https://identity-stage.test.example</identityHost><delegatedHost>"
                                      "https://identity-stage.test.example</delegatedHost></environment>"
                                      "</identityServices>");
    SetIdentityServicesFileForTesting(table);
    profile_->setEnvironment("LOCAL");
    AimServicesAt(base);
    return true;
  }
  // Makes `mediator` the application's and the workflow's view mediator (null: the recording one again).
  void UseMediator(ViewMediatorBase* mediator) {
    ViewMediatorBase* chosen = mediator != nullptr ? mediator : mediator_.get();
    mediatorContext_.viewMediator = chosen;
    workflowContext_.mediator = chosen;
  }
  // Makes `gateway` the mediators' message gateway (null: none again).
  void UseGateway(MessageGateway* gateway) { mediatorContext_.messageGateway = gateway; }

  // Destroys the mediator now (the environment stays); mediator() is not used afterwards.
  void DestroyMediator() {
    mediatorContext_.viewMediator = nullptr;
    workflowContext_.mediator = nullptr;
    mediator_.reset();
  }
  // Every service host of the LOCAL row at `base`, and the environment LOCAL (identity hosts are the identity
  // table's).
  void AimServicesAt(const std::string& base) {
    ServiceHostTable hosts;
    for (size_t host = 0; host < kServiceHostCount; ++host) {
      hosts.setAddress("LOCAL", static_cast<ServiceHost>(host), base);
    }
    context_.launchConfig.setServiceHosts(hosts);
    context_.launchConfig.setEnvironment("LOCAL");
  }
  // The user signed in on the identity stand-in: the identity client holds its access token.
  bool SignIn() {
    profile_->setDeviceToken(services_.identity().IssueDeviceToken(profile_->getDeviceId()));
    return profile_->initWithDeviceToken() && !profile_->getAccessToken().empty();
  }
  // The run's locale, as the mediators and the services below them read it.
  void SetLocale(const std::string& locale) {
    context_.locale = locale;
    mediatorContext_.localeName = locale;
  }
  // A "--test" option of the command line (the experiment flags).
  void SetTestOption(const std::string& value) { context_.options["test"] = value; }

  // What xdg-open was given, in order.
  std::vector<std::string> Opened() const {
    std::vector<std::string> targets;
    for (const platform::LaunchRequest& request : launcher_.requests) {
      targets.push_back(request.arguments.empty() ? "" : request.arguments[0]);
    }
    return targets;
  }
  // The eventType of every event-tracking service event, in order.
  std::vector<std::string> ServiceEvents() const {
    std::vector<std::string> types;
    for (const auto& event : analytics_.Events("qelt")) {
      if (event.code == "MLMC_SERVICE") types.push_back(event.Property("eventType"));
    }
    return types;
  }
  // The event-tracking events with their own codes (not "MLMC_SERVICE"): the consent and carousel-load events.
  std::vector<analytics_fakes::RecordedAnalyticsEvent> QeltEvents() const { return analytics_.Events("qelt"); }
  std::vector<analytics_fakes::RecordedAnalyticsEvent> CollectionEvents() const { return analytics_.Events("ravix"); }
  // The requests that reached the local services on one path.
  std::vector<testsupport::RecordedRequest> RequestsTo(const std::string& path) const {
    std::vector<testsupport::RecordedRequest> found;
    for (const auto& request : services_.Requests()) {
      if (request.Path() == path) found.push_back(request);
    }
    return found;
  }
  void ClearRecords() {
    analytics_.Clear();
    launcher_.requests.clear();
    logger_.Clear();
    mediator_->Clear();
    lateStarts_.Clear();
    workflowContext_.peer.Clear();
  }

  testsupport::Sandbox& sandbox() { return sandbox_; }
  MediatorApplicationContext& context() { return context_; }
  mediator_fakes::FakeMediatorContext& mediatorContext() { return mediatorContext_; }
  WorkflowManager& workflow() { return *workflow_; }
  WorkflowRecord& record() { return workflow_->sharedState(); }
  MediatorWorkflowContext& workflowContext() { return workflowContext_; }
  RecordingMediator& mediator() { return *mediator_; }
  TAVOUserProfile& profile() { return *profile_; }
  testing_log::RecordingLogger& logger() { return logger_; }
  LateStarts& lateStarts() { return lateStarts_; }
  analytics_fakes::RecordingAnalytics& analytics() { return analytics_; }
  testsupport::LocalServices& services() { return services_; }
  platform::FakeProcessLauncher& launcher() { return launcher_; }

 private:
  testsupport::Sandbox sandbox_;
  platform::FakeProxySettings direct_;
  platform::FakeProcessLauncher launcher_;
  analytics_fakes::RecordingAnalytics analytics_;
  MediatorApplicationContext context_;
  LateStarts lateStarts_;
  ProductsData products_{context_};
  testing_log::RecordingLogger logger_;
  MediatorWorkflowContext workflowContext_;
  mediator_fakes::FakeMediatorContext mediatorContext_;
  testsupport::LocalServices services_{LOCAL_SERVICES_FIXTURES};
  std::unique_ptr<WorkflowManager> workflow_;
  std::unique_ptr<TAVOUserProfile> profile_;
  std::unique_ptr<PersonalizedCarouselManager> carousel_;
  std::unique_ptr<SurveyManager> survey_;
  std::unique_ptr<RecordingMediator> mediator_;
};

}  // namespace mediator_test
