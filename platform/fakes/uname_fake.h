// Test double for uname: answers what the test set (nullopt: the call fails), installed for its lifetime.
#pragma once

#include <optional>
#include <utility>

#include "platform/os_info.h"

namespace platform {

class FakeUname : public UnameSource {
 public:
  explicit FakeUname(std::optional<UnameInfo> info = std::nullopt) : info_(std::move(info)) {
    SetUnameSourceForTesting(this);
  }
  ~FakeUname() override { SetUnameSourceForTesting(nullptr); }
  FakeUname(const FakeUname&) = delete;
  FakeUname& operator=(const FakeUname&) = delete;

  void Set(std::optional<UnameInfo> info) { info_ = std::move(info); }
  std::optional<UnameInfo> Read() override { return info_; }

 private:
  std::optional<UnameInfo> info_;
};

}  // namespace platform
