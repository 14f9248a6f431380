// Test double of the applet host's context: the values a test sets (proxy credentials, the temporary extraction
// folder, a launch configuration of its own, the signed-in user, the helper's pipe name, the pre-launch flag, the
// products that contribute to the progress) and a record of the calls the host makes (the asynchronous installs'
// payloads, the desktop service's pre-launch, the versions sent to the other process). Product progress records
// go to the sink a test sets (none: dropped).
//
// Thread rules: any thread (one lock); the launch configuration guards itself; set the sink before the host runs.
// Ownership: the test owns it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/launch_config.h"
#include "applet_host/applet_host_context.h"

namespace applet_host_fakes {

class FakeAppletHostContext : public AppletHostContext {
 public:
  std::string getProxyUserName() override {
    std::lock_guard<std::mutex> guard(lock_);
    return proxyUserName_;
  }
  std::string getProxyPassword() override {
    std::lock_guard<std::mutex> guard(lock_);
    return proxyPassword_;
  }
  std::string getTempExtractionPath() override {
    std::lock_guard<std::mutex> guard(lock_);
    return tempExtractionPath_;
  }
  LaunchConfig& getLaunchConfig() override { return launchConfig; }
  std::string getAccessToken() override { return Get(accessToken_); }
  std::string getPersonGuid() override { return Get(personGuid_); }
  std::string getProfileJson() override { return Get(profileJson_); }
  std::string getDeviceId() override { return Get(deviceId_); }
  std::string getHelperBridgeName() override { return Get(helperBridgeName_); }
  bool getDesktopServicePreLaunchFlag() override { return preLaunchFlag.load(); }
  void setDesktopServicePreLaunchFlag(bool set) override { preLaunchFlag.store(set); }
  void sendDesktopAppVersion(const std::string& version) override {
    std::lock_guard<std::mutex> guard(lock_);
    desktopAppVersions_.push_back(version);
  }
  void updateProductProgressCallbackProc(const ProductProgressRecord& record) override {
    if (progressSink) progressSink(record);
  }
  void onAutoInstallAppsStatus(const std::string& payload) override {
    std::lock_guard<std::mutex> guard(lock_);
    autoInstallStatuses_.push_back(payload);
  }
  void onProductDeploymentEvent(const std::string& payload) override {
    std::lock_guard<std::mutex> guard(lock_);
    deploymentEvents_.push_back(payload);
  }
  bool hasProgressContributor(const std::string& productCode) override {
    std::lock_guard<std::mutex> guard(lock_);
    return progressContributors_.count(productCode) != 0;
  }
  bool preLaunchDesktopService() override {
    ++preLaunchCalls;
    return true;
  }

  void SetProxyCredentials(const std::string& userName, const std::string& password) {
    std::lock_guard<std::mutex> guard(lock_);
    proxyUserName_ = userName;
    proxyPassword_ = password;
  }
  void SetTempExtractionPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    tempExtractionPath_ = path;
  }
  void SetAccessToken(const std::string& token) { Set(accessToken_, token); }
  void SetPersonGuid(const std::string& guid) { Set(personGuid_, guid); }
  void SetProfileJson(const std::string& json) { Set(profileJson_, json); }
  void SetDeviceId(const std::string& id) { Set(deviceId_, id); }
  void SetHelperBridgeName(const std::string& name) { Set(helperBridgeName_, name); }
  void AddProgressContributor(const std::string& productCode) {
    std::lock_guard<std::mutex> guard(lock_);
    progressContributors_.insert(productCode);
  }
  std::vector<std::string> AutoInstallStatuses() const {
    std::lock_guard<std::mutex> guard(lock_);
    return autoInstallStatuses_;
  }
  std::vector<std::string> DeploymentEvents() const {
    std::lock_guard<std::mutex> guard(lock_);
    return deploymentEvents_;
  }

  std::vector<std::string> DesktopAppVersions() const {
    std::lock_guard<std::mutex> guard(lock_);
    return desktopAppVersions_;
  }

  LaunchConfig launchConfig;
  std::atomic<int> preLaunchCalls{0};
  std::atomic<bool> preLaunchFlag{false};
  std::function<void(const ProductProgressRecord&)> progressSink;

 private:
  std::string Get(const std::string& value) const {
    std::lock_guard<std::mutex> guard(lock_);
    return value;
  }
  void Set(std::string& value, const std::string& given) {
    std::lock_guard<std::mutex> guard(lock_);
    value = given;
  }

  mutable std::mutex lock_;
  std::string accessToken_;
  std::string personGuid_;
  std::string profileJson_;
  std::string deviceId_;
  std::string helperBridgeName_;
  std::vector<std::string> desktopAppVersions_;
  std::string proxyUserName_;
  std::string proxyPassword_;
  std::string tempExtractionPath_;
  std::set<std::string> progressContributors_;
  std::vector<std::string> autoInstallStatuses_;
  std::vector<std::string> deploymentEvents_;
};

}  // namespace applet_host_fakes
