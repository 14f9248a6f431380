// Test double for the application context: the values a test sets, with a launch configuration of its own that
// reads this context. Optionally registered as the process's context for its lifetime.
#pragma once

#include <map>
#include <string>

#include "app/application_context_interface.h"
#include "app/launch_config.h"

// Tests set the public fields directly, and the getters return them at the time of the call, so a
// change takes effect at once.
class FakeApplicationContext : public ApplicationContextInterface {
 public:
  explicit FakeApplicationContext(bool registerAsProcessContext = false) : registered_(registerAsProcessContext) {
    // The launch configuration keeps this pointer, which is why copying is deleted: a copied
    // configuration would still read the original fake.
    launchConfig.setContext(this);
    if (registered_) registerApplicationContext(this);
  }
  ~FakeApplicationContext() override {
    // Leaves no pointer to a destroyed fake behind. It clears the registration whichever context
    // is current, so registered fakes should not overlap.
    if (registered_) registerApplicationContext(nullptr);
  }
  FakeApplicationContext(const FakeApplicationContext&) = delete;
  FakeApplicationContext& operator=(const FakeApplicationContext&) = delete;

  std::string getLocale() const override { return locale; }
  bool getOptionValue(const std::string& key, std::string& value) const override {
    // A missing option returns false and leaves value as it was.
    const auto option = options.find(key);
    if (option == options.end()) return false;
    value = option->second;
    return true;
  }
  bool isChildProcess() const override { return childProcess; }
  quil::AbstractLogger* getLogger() const override { return logger; }
  LaunchConfig& getLaunchConfig() override { return launchConfig; }
  std::string getMainBundlePath() const override { return bundlePath; }
  std::string getProxyUserName() const override { return proxyUserName; }
  std::string getProxyPassword() const override { return proxyPassword; }

  std::string locale = "en_US";
  std::map<std::string, std::string> options;
  bool childProcess = false;
  // Null by default, so code under test must cope with having no logger.
  quil::AbstractLogger* logger = nullptr;
  std::string bundlePath;
  std::string proxyUserName;
  std::string proxyPassword;
  LaunchConfig launchConfig;

 private:
  bool registered_;
};
