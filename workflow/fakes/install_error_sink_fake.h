// Test double of the sink the workflow's collaborators report their errors through: each call recorded in order,
// under a lock (the library's threads report too).
//
//   workflow_fakes::RecordingErrorSink errors;
//   InstallerLocks locks(context, errors, keys);
//   EXPECT_EQ(errors.Reports(), (std::vector<std::string>{"detail(BRIXLockAcquireFailed)", "error(81, fatal)"}));
//
// Thread rules: every member from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "workflow/install_errors.h"

namespace workflow_fakes {

class RecordingErrorSink : public InstallErrorSink {
 public:
  void handleInstallError(uint32_t errorCode, bool recoverable) override {
    Record("error(" + std::to_string(errorCode) + (recoverable ? ", recoverable)" : ", fatal)"));
  }
  void setErrorDetail(const std::string& detail) override { Record("detail(" + detail + ")"); }

  std::vector<std::string> Reports() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    reports_.clear();
  }

 private:
  void Record(const std::string& report) {
    std::lock_guard<std::mutex> guard(lock_);
    reports_.push_back(report);
  }

  mutable std::mutex lock_;
  std::vector<std::string> reports_;
};

}  // namespace workflow_fakes
