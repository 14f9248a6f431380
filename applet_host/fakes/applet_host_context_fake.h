// Test double of the applet host's context: the values a test sets (proxy credentials, the temporary extraction
// folder, a launch configuration of its own, the products that contribute to the progress) and a record of the
// calls the host makes (the asynchronous installs' payloads, the desktop service's pre-launch).
//
// Thread rules: any thread (one lock); the launch configuration guards itself. Ownership: the test owns it.
#pragma once

#include <atomic>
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

  LaunchConfig launchConfig;
  std::atomic<int> preLaunchCalls{0};

 private:
  mutable std::mutex lock_;
  std::string proxyUserName_;
  std::string proxyPassword_;
  std::string tempExtractionPath_;
  std::set<std::string> progressContributors_;
  std::vector<std::string> autoInstallStatuses_;
  std::vector<std::string> deploymentEvents_;
};

}  // namespace applet_host_fakes
