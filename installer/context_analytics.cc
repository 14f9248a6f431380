/*
 * Answers the analytics code's questions about the current run by reading the live application
 * context at the moment of each call. A query goes either through the InstallerContext's text and
 * flag lookups or straight to the context's fields, and both ways first ask whether a context is
 * attached. Without one, or when the component to be read is null, the answer is a neutral default
 * such as an empty string, false or zero. No answer is cached, so two calls in a row may differ.
 */
#include "installer/context_analytics.h"

#include "analytics/installer_analytics_context.h"
#include "applet_host/lmim_message_manager.h"
#include "installer/application_context.h"
#include "installer/installer_context.h"
#include "mediator/view_mediator_base.h"
#include "services/tavo_user_profile.h"
#include "workflow/workflow_manager.h"

namespace {

class ContextAnalytics : public InstallerAnalyticsContext {
 public:
  explicit ContextAnalytics(const InstallerContext& context) : context_(context) {}

  // T is spelled out because it would otherwise be deduced from nullptr as nullptr_t, which cannot
  // hold the logger's address.
  void* logger() const override { return read<void*>([](ApplicationContext& c) { return c.logger; }, nullptr); }
  std::string locale() const override { return read<std::string>([](ApplicationContext& c) { return c.locale; }, ""); }
  std::string sessionId() const override { return text(WorkflowContext::Text::kSessionId); }
  std::string workflowId() const override { return text(WorkflowContext::Text::kWorkflowId); }
  std::string installerWorkflowId() const override { return text(WorkflowContext::Text::kInstallerWorkflowId); }
  std::string edtWorkflow() const override { return text(WorkflowContext::Text::kEdtWorkflow); }
  std::string desktopAppVersion() const override { return text(WorkflowContext::Text::kDesktopAppVersion); }
  std::string userGuid() const override { return text(WorkflowContext::Text::kUserGuid); }
  // The attachment test comes first, so the flag is not asked for without a context; such a run
  // counts as not silent.
  bool isSilent() const override { return attached() && context_.flag(WorkflowContext::Flag::kSilent); }

  std::string userId() const override { return profile(&TAVOUserProfile::getUserId); }
  std::string countryCode() const override { return text(WorkflowContext::Text::kCountryCode); }
  std::string orgIdsJoined() const override { return profile(&TAVOUserProfile::getOrgIdsJoined); }
  std::string serviceLevel() const override { return text(WorkflowContext::Text::kUserServiceLevel); }
  std::string serviceCode() const override { return text(WorkflowContext::Text::kUserServiceCode); }
  std::string installerClientId() const override { return text(WorkflowContext::Text::kClientId); }

  std::string sapCode() const override { return config(&LaunchConfig::getSapCode); }
  std::string productName() const override { return config(&LaunchConfig::getProductName); }
  std::string component() const override { return config(&LaunchConfig::getComponent); }
  std::string visitorGuid() const override { return config(&LaunchConfig::getVisitorGuid); }
  std::string campaignId() const override { return config(&LaunchConfig::getCampaignId); }
  std::string variationId() const override { return config(&LaunchConfig::getVariationId); }
  std::string contextParams() const override { return config(&LaunchConfig::getContextParams); }
  std::string contextParamsString() const override { return config(&LaunchConfig::getContextParamsString); }
  bool isStageEnvironment() const override {
    return read<bool>([](ApplicationContext& c) { return c.launchConfig.isStageEnvironment(); }, false);
  }
  std::string getOrCreateContextGuid(std::string& createdFlag) const override {
    // Cleared before the read, so with no context attached the caller gets an empty flag and not
    // whatever the string held before.
    createdFlag.clear();
    return read<std::string>([&](ApplicationContext& c) { return c.launchConfig.getOrCreateContextGuid(createdFlag); },
                             "");
  }
  bool isTestFlagSet(const std::string& flag, bool enUsOnly) const override {
    return read<bool>([&](ApplicationContext& c) { return c.launchConfig.isTestFlagSet(flag, enUsOnly); }, false);
  }

  int32_t currentScreen() const override {
    // Zero is returned both without a context and without a workflow manager, so a caller cannot
    // tell these cases from a screen whose value is 0.
    return read<int32_t>(
        [](ApplicationContext& c) {
          return c.workflowManager != nullptr ? static_cast<int32_t>(c.workflowManager->sharedState().screen.load())
                                              : 0;
        },
        0);
  }
  InstallerWorkflowSnapshot workflowSnapshot() const override {
    InstallerWorkflowSnapshot snapshot;
    ApplicationContext* c = context_.attached();
    // Without a context or a workflow manager the caller gets the snapshot just as it was
    // default-constructed.
    if (c == nullptr || c->workflowManager == nullptr) return snapshot;
    WorkflowManager& workflow = *c->workflowManager;
    const WorkflowRecord& record = workflow.sharedState();
    const WorkflowWindowRecord& window = workflow.windowState();
    // Each atomic is loaded on its own, so while the workflow runs the screen, state and progress
    // may come from slightly different moments.
    snapshot.screen = static_cast<int32_t>(record.screen.load());
    snapshot.state = static_cast<int32_t>(record.state.load());
    // The names are looked up from the numbers already stored in the snapshot, not from a second
    // load, so each name belongs to the number beside it.
    snapshot.screenName = workflow.screenName(static_cast<uint32_t>(snapshot.screen));
    snapshot.stateName = workflow.stateName(static_cast<uint32_t>(snapshot.state));
    snapshot.messageKey = record.errorKey();
    snapshot.detailText = record.errorDetail();
    snapshot.minutesLeftMin = window.minutesLeftMin.load();
    snapshot.minutesLeftMax = window.minutesLeftMax.load();
    snapshot.installProgress = window.progress.load();
    snapshot.screenSetTime = context_.screenShownTime();
    return snapshot;
  }
  bool installHelperConnected() const override {
    return read<bool>(
        [](ApplicationContext& c) {
          return c.workflowManager != nullptr && c.workflowManager->installHelper().isConnected();
        },
        false);
  }

  bool showSSOInfo() const override {
    return read<bool>([](ApplicationContext& c) { return c.viewMediator != nullptr && c.viewMediator->showSSOInfo.load(); },
                      false);
  }
  bool socialSignIn() const override {
    return read<bool>(
        [](ApplicationContext& c) { return c.viewMediator != nullptr && c.viewMediator->socialSignIn.load(); }, false);
  }

 private:
  bool attached() const { return context_.attached() != nullptr; }
  template <class T, class F>
  T read(F&& get, T otherwise) const {
    // The pointer is fetched once, so the null test and the call use the same value. `get` runs
    // only with a context and needs no test for that, but it must still check the components it
    // reaches through it.
    ApplicationContext* context = context_.attached();
    return context != nullptr ? get(*context) : otherwise;
  }
  std::string text(WorkflowContext::Text which) const { return attached() ? context_.text(which) : ""; }
  // Taking the getter as a member pointer lets one place handle both gaps: no context and no user
  // profile each give an empty string.
  std::string profile(std::string (TAVOUserProfile::*getter)() const) const {
    return read<std::string>(
        [getter](ApplicationContext& c) { return c.userProfile != nullptr ? (c.userProfile->*getter)() : ""; }, "");
  }
  // Needs no second null test, unlike profile, because launchConfig is a member object of the
  // context and not a pointer.
  std::string config(std::string (LaunchConfig::*getter)() const) const {
    return read<std::string>([getter](ApplicationContext& c) { return (c.launchConfig.*getter)(); }, "");
  }

  const InstallerContext& context_;
};

}  // namespace

// The returned pointer owns the adapter but not `context`, which is kept by reference and must
// outlive every copy of the pointer that is still used.
std::shared_ptr<InstallerAnalyticsContext> MakeContextAnalytics(const InstallerContext& context) {
  return std::make_shared<ContextAnalytics>(context);
}
