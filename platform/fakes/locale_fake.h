// Test double for the locale: the preferred languages and locale identifier the test set, installed for its
// lifetime.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/locale.h"

namespace platform {

class FakeLocale : public LocaleService {
 public:
  explicit FakeLocale(std::vector<std::string> languages = {}, std::string identifier = std::string())
      : languages_(std::move(languages)), identifier_(std::move(identifier)) {
    SetLocaleServiceForTesting(this);
  }
  ~FakeLocale() override { SetLocaleServiceForTesting(nullptr); }
  FakeLocale(const FakeLocale&) = delete;
  FakeLocale& operator=(const FakeLocale&) = delete;

  void Set(std::vector<std::string> languages, std::string identifier) {
    languages_ = std::move(languages);
    identifier_ = std::move(identifier);
  }
  std::vector<std::string> PreferredLanguages() override { return languages_; }
  std::string CurrentLocaleIdentifier() override { return identifier_; }

 private:
  std::vector<std::string> languages_;
  std::string identifier_;
};

}  // namespace platform
