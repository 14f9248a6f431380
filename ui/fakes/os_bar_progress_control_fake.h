// Test double of OSBarProgressControl: draws nothing and sends no signal; it keeps the window it was given and
// every value, in order.
//
// Thread rules: any thread (one lock). Ownership: the window is not owned.
#pragma once

#include <mutex>
#include <vector>

#include "ui/os_bar_progress_control.h"

namespace QUILUtils::UIUtils {

class FakeOSBarProgressControl : public OSBarProgressControl {
 public:
  explicit FakeOSBarProgressControl(unsigned long long maxValue = 100) : OSBarProgressControl(maxValue) {}

  void setWindow(ui::NativeView window) override {
    std::lock_guard<std::mutex> guard(lock_);
    window_ = window;
  }
  void setProgress(unsigned long long value, ProgressType) override {
    std::lock_guard<std::mutex> guard(lock_);
    values_.push_back(value);
  }

  ui::NativeView Window() const {
    std::lock_guard<std::mutex> guard(lock_);
    return window_;
  }
  std::vector<unsigned long long> Values() const {
    std::lock_guard<std::mutex> guard(lock_);
    return values_;
  }

 private:
  mutable std::mutex lock_;
  ui::NativeView window_ = nullptr;
  std::vector<unsigned long long> values_;
};

}  // namespace QUILUtils::UIUtils
