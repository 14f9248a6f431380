// LockedString: a text that several threads assign and read; every assignment and copy holds its own lock, so a
// reader never sees a half-written value. Used for the event wrappers' public fields that callers set directly.
//
//   wrapper->installMode = "ESD";  std::string mode = wrapper->installMode;
//
// Thread rules: any member from any thread. Ownership: a value.
#pragma once

#include <mutex>
#include <string>
#include <utility>

class LockedString {
 public:
  LockedString() = default;
  LockedString(std::string value) : value_(std::move(value)) {}  // NOLINT: assigned like a string
  LockedString(const LockedString&) = delete;

  LockedString& operator=(std::string value) {
    std::lock_guard<std::mutex> guard(lock_);
    value_.swap(value);
    return *this;
  }
  LockedString& operator=(const char* value) { return *this = std::string(value == nullptr ? "" : value); }

  std::string get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }
  operator std::string() const { return get(); }  // NOLINT: read like a string
  bool empty() const {
    std::lock_guard<std::mutex> guard(lock_);
    return value_.empty();
  }

  // While the text is empty, sets it to what `source()` gives; returns the text. One step under the lock.
  template <class Source>
  std::string fillIfEmpty(Source&& source) {
    std::lock_guard<std::mutex> guard(lock_);
    if (value_.empty()) value_ = source();
    return value_;
  }

 private:
  mutable std::mutex lock_;
  std::string value_;
};
