// Test double for the system proxy settings: answers the dictionary the test set (none = settings unreadable),
// and installs itself for its lifetime.
#pragma once

#include <optional>
#include <utility>

#include "platform/proxy_settings.h"

namespace platform {

class FakeProxySettings : public ProxySettingsService {
 public:
  explicit FakeProxySettings(std::optional<ProxyDictionary> dictionary = ProxyDictionary{})
      : dictionary_(std::move(dictionary)) {
    SetProxySettingsServiceForTesting(this);
  }
  ~FakeProxySettings() override { SetProxySettingsServiceForTesting(nullptr); }
  FakeProxySettings(const FakeProxySettings&) = delete;
  FakeProxySettings& operator=(const FakeProxySettings&) = delete;

  void Set(std::optional<ProxyDictionary> dictionary) { dictionary_ = std::move(dictionary); }
  std::optional<ProxyDictionary> Copy(const std::string&) override { return dictionary_; }

 private:
  std::optional<ProxyDictionary> dictionary_;
};

}  // namespace platform
