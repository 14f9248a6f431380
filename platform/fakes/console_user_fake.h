// Test double for the console user: answers what the test set, and installs itself for its lifetime.
#pragma once

#include <optional>
#include <utility>

#include "platform/console_user.h"

namespace platform {

class FakeConsoleUser : public ConsoleUserService {
 public:
  explicit FakeConsoleUser(std::optional<ConsoleUser> user = std::nullopt) : user_(std::move(user)) {
    SetConsoleUserServiceForTesting(this);
  }
  ~FakeConsoleUser() override { SetConsoleUserServiceForTesting(nullptr); }
  FakeConsoleUser(const FakeConsoleUser&) = delete;
  FakeConsoleUser& operator=(const FakeConsoleUser&) = delete;

  void Set(std::optional<ConsoleUser> user) { user_ = std::move(user); }
  std::optional<ConsoleUser> Current() override { return user_; }

 private:
  std::optional<ConsoleUser> user_;
};

}  // namespace platform
