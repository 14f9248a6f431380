// For tests: installs an application log hook that records every line while it lives, so tests can ask which
// lines a party wrote (level, domain, tag, code and the formatted text).
//
// Thread rules: any thread may log into it; readers get a snapshot. One at a time per process.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/application_log_hook.h"

namespace VaskSDK {

struct LoggedLine {
  int level = 0;
  std::string domain;
  std::string tag;
  std::string empty;
  std::string code;
  std::string text;
};

class FakeApplicationLogHook {
 public:
  FakeApplicationLogHook() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
    QUILUtils::SetApplicationLogHook(&Record);
  }
  ~FakeApplicationLogHook() { QUILUtils::SetApplicationLogHook(nullptr); }
  FakeApplicationLogHook(const FakeApplicationLogHook&) = delete;
  FakeApplicationLogHook& operator=(const FakeApplicationLogHook&) = delete;

  std::vector<LoggedLine> lines() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  // Lines of the tag whose text contains the part.
  std::vector<LoggedLine> Matching(const std::string& tag, const std::string& part) const {
    std::vector<LoggedLine> found;
    for (const LoggedLine& line : lines()) {
      if (line.tag == tag && line.text.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  // True when some line's text contains the part (payloads and secrets must never show up).
  bool AnyLineContains(const std::string& part) const {
    for (const LoggedLine& line : lines()) {
      if (line.text.find(part) != std::string::npos || line.code.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<LoggedLine>& Lines() {
    static std::vector<LoggedLine> lines;
    return lines;
  }
  static int Record(int level, const char* domain, const char* tag, const char* empty, const char* code,
                    const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format != nullptr ? format : "", args);
    va_end(args);
    auto str = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back({level, str(domain), str(tag), str(empty), str(code), text});
    return 0;
  }
};

}  // namespace VaskSDK
