// Test double for extended attributes: records every attribute asked for and answers with the result the test set.
// Installs itself for its lifetime.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/extended_attributes.h"

namespace platform {

class FakeExtendedAttributes : public ExtendedAttributesService {
 public:
  explicit FakeExtendedAttributes(XattrResult answer = XattrResult::kSkipped) : answer_(answer) {
    SetExtendedAttributesServiceForTesting(this);
  }
  ~FakeExtendedAttributes() override { SetExtendedAttributesServiceForTesting(nullptr); }
  FakeExtendedAttributes(const FakeExtendedAttributes&) = delete;
  FakeExtendedAttributes& operator=(const FakeExtendedAttributes&) = delete;

  XattrResult SetUserAttribute(const std::string& path, const std::string& name, const void* value,
                               size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_[path + "|" + name] = std::string(static_cast<const char*>(value), size);
    return answer_;
  }

  // "path|name" to value of every attribute asked for.
  std::map<std::string, std::string> Requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }

 private:
  const XattrResult answer_;
  std::mutex mutex_;
  std::map<std::string, std::string> requested_;
};

}  // namespace platform
