// Test double for code-signature verification: answers what the test set per path (unknown paths are
// kNotFound), and installs itself for its lifetime.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "platform/code_signature.h"

namespace platform {

class FakeCodeSignature : public CodeSignatureService {
 public:
  FakeCodeSignature() { SetCodeSignatureServiceForTesting(this); }
  ~FakeCodeSignature() override { SetCodeSignatureServiceForTesting(nullptr); }
  FakeCodeSignature(const FakeCodeSignature&) = delete;
  FakeCodeSignature& operator=(const FakeCodeSignature&) = delete;

  void Set(const std::string& path, CodeSignatureResult result) { results_[path] = std::move(result); }
  void SetValid(const std::string& path, std::vector<std::string> authorities) {
    Set(path, {CodeSignatureStatus::kValid, std::move(authorities), ""});
  }

  CodeSignatureResult Verify(const std::string& path) override {
    auto found = results_.find(path);
    if (found != results_.end()) return found->second;
    return {CodeSignatureStatus::kNotFound, {}, "nothing at " + path};
  }

 private:
  std::map<std::string, CodeSignatureResult> results_;
};

}  // namespace platform
