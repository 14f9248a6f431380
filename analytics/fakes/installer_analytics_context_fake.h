// Test double of InstallerAnalyticsContext: answers the values a test set, and counts the context GUIDs it made.
// Install() puts it in place for the object's lifetime (the previous context comes back when it goes).
//
//   analytics_fakes::FakeInstallerAnalyticsContext context;   // installed
//   context.Edit([](auto& v) { v.sapCode = "KLMC"; v.workflow.screen = 13; });
//
// Thread rules: Edit and every getter from any thread (one lock). Ownership: the test owns the fake; the installed
// pointer does not own it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "analytics/installer_analytics_context.h"

namespace analytics_fakes {

class FakeInstallerAnalyticsContext : public InstallerAnalyticsContext {
 public:
  struct Values {
    void* logger = nullptr;
    std::string locale, sessionId, workflowId, installerWorkflowId, edtWorkflow, desktopAppVersion, userGuid;
    bool silent = false;
    std::string userId, countryCode, orgIdsJoined, serviceLevel, serviceCode, installerClientId;
    std::string sapCode, productName, component, visitorGuid, campaignId, variationId, contextParams,
        contextParamsString;
    bool stage = false;
    std::string contextGuid;         // empty: getOrCreateContextGuid makes one (flag "true")
    bool contextGuidMade = false;    // the flag for a given GUID
    std::string testFlags;           // flags listed by "--test", comma-separated
    InstallerWorkflowSnapshot workflow;
    bool installHelperConnected = false;
    bool showSSOInfo = false, socialSignIn = false;
  };

  explicit FakeInstallerAnalyticsContext(bool install = true) {
    // Not owned by the installed pointer: the fake's lifetime is the test's.
    if (install) {
      previous_ = SetInstallerAnalyticsContext(std::shared_ptr<InstallerAnalyticsContext>(this, [](auto*) {}));
    }
    installed_ = install;
  }
  ~FakeInstallerAnalyticsContext() override {
    if (installed_) SetInstallerAnalyticsContext(std::move(previous_));
  }
  FakeInstallerAnalyticsContext(const FakeInstallerAnalyticsContext&) = delete;
  FakeInstallerAnalyticsContext& operator=(const FakeInstallerAnalyticsContext&) = delete;

  template <class Change>
  void Edit(Change&& change) {
    std::lock_guard<std::mutex> guard(lock_);
    change(values_);
  }
  Values Get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return values_;
  }

  void* logger() const override { return Get().logger; }
  std::string locale() const override { return Get().locale; }
  std::string sessionId() const override { return Get().sessionId; }
  std::string workflowId() const override { return Get().workflowId; }
  std::string installerWorkflowId() const override { return Get().installerWorkflowId; }
  std::string edtWorkflow() const override { return Get().edtWorkflow; }
  std::string desktopAppVersion() const override { return Get().desktopAppVersion; }
  std::string userGuid() const override { return Get().userGuid; }
  bool isSilent() const override { return Get().silent; }
  std::string userId() const override { return Get().userId; }
  std::string countryCode() const override { return Get().countryCode; }
  std::string orgIdsJoined() const override { return Get().orgIdsJoined; }
  std::string serviceLevel() const override { return Get().serviceLevel; }
  std::string serviceCode() const override { return Get().serviceCode; }
  std::string installerClientId() const override { return Get().installerClientId; }
  std::string sapCode() const override { return Get().sapCode; }
  std::string productName() const override { return Get().productName; }
  std::string component() const override { return Get().component; }
  std::string visitorGuid() const override { return Get().visitorGuid; }
  std::string campaignId() const override { return Get().campaignId; }
  std::string variationId() const override { return Get().variationId; }
  std::string contextParams() const override { return Get().contextParams; }
  std::string contextParamsString() const override { return Get().contextParamsString; }
  bool isStageEnvironment() const override { return Get().stage; }
  std::string getOrCreateContextGuid(std::string& createdFlag) const override {
    std::lock_guard<std::mutex> guard(lock_);
    if (values_.contextGuid.empty()) {
      values_.contextGuid = "{5A1C0E2D-7B34-4F8A-9C61-0D2E3F4A5B6C}";
      values_.contextGuidMade = true;
    }
    createdFlag = values_.contextGuidMade ? "true" : "false";
    return values_.contextGuid;
  }
  bool isTestFlagSet(const std::string& flag, bool enUsOnly) const override {
    const Values v = Get();
    if (enUsOnly && v.locale != "en_US") return false;
    const std::string list = "," + v.testFlags + ",";
    return !flag.empty() && list.find("," + flag + ",") != std::string::npos;
  }
  int32_t currentScreen() const override { return Get().workflow.screen; }
  InstallerWorkflowSnapshot workflowSnapshot() const override { return Get().workflow; }
  bool installHelperConnected() const override { return Get().installHelperConnected; }
  bool showSSOInfo() const override { return Get().showSSOInfo; }
  bool socialSignIn() const override { return Get().socialSignIn; }

 private:
  mutable std::mutex lock_;
  mutable Values values_;
  bool installed_ = false;
  std::shared_ptr<InstallerAnalyticsContext> previous_;
};

}  // namespace analytics_fakes
