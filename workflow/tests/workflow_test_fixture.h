// Shared pieces of the workflow's tests: a logger that records the application's lines from any thread, and a
// fixture with the sandbox, both analytics back ends recorded, the fake application context (view mediator,
// message gateway and applet host recorded) and a WorkflowManager over it.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "foundation/log_route.h"
#include "testsupport/sandbox.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/workflow_manager.h"

namespace workflow_test {

using Params = std::map<std::string, std::string>;
using analytics_fakes::RecordedAnalyticsEvent;

#define WORKFLOW_TEST_RECORD_LINE(level, tag) \
  do {                                         \
    va_list args;                              \
    va_start(args, format);                    \
    Record(level, tag, format, args);          \
    va_end(args);                              \
  } while (0)

// The application's lines (level, tag, text), recorded under a lock.
class LockedLogger : public quil::AbstractLogger {
 public:
  struct Line {
    quil::Log_Level level;
    std::string tag;
    std::string text;
  };

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  bool Has(quil::Log_Level level, const std::string& text) const {
    for (const Line& line : Lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  // The lines of a level whose text begins with `prefix`.
  int CountStartingWith(quil::Log_Level level, const std::string& prefix) const {
    int count = 0;
    for (const Line& line : Lines()) {
      if (line.level == level && line.text.rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }

  void trace(const char* format, ...) override { WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_TRACE, nullptr); }
  void debug(const char* format, ...) override { WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_DEBUG, nullptr); }
  void info(const char* format, ...) override { WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_INFO, nullptr); }
  void warn(const char*, const char* format, ...) override { WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_WARN, nullptr); }
  void error(const char*, const char* format, ...) override { WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_ERROR, nullptr); }
  void fatal(const char*, const char* format, ...) override { WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_FATAL, nullptr); }
  void log(quil::Log_Level level, const char*, const char* tag, const char* format, ...) override {
    WORKFLOW_TEST_RECORD_LINE(level, tag);
  }
  void logit(quil::Log_Level level, const char*, const char* tag, const char* format, va_list args) override {
    Record(level, tag, format, args);
  }
  void logTrace(const char* tag, const char* format, ...) override { WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_TRACE, tag); }
  void logDebug(const char* tag, const char* format, ...) override { WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_DEBUG, tag); }
  void logInfo(const char* tag, const char* format, ...) override { WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_INFO, tag); }
  void logWarn(const char* tag, const char*, const char* format, ...) override { WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_WARN, tag); }
  void logError(const char* tag, const char*, const char* format, ...) override {
    WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_ERROR, tag);
  }
  void logFatal(const char* tag, const char*, const char* format, ...) override {
    WORKFLOW_TEST_RECORD_LINE(quil::QUIL_LOG_FATAL, tag);
  }

 private:
  void Record(quil::Log_Level level, const char* tag, const char* format, va_list args) {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back({level, tag ? tag : "", buffer});
  }

  mutable std::mutex lock_;
  std::vector<Line> lines_;
};

#undef WORKFLOW_TEST_RECORD_LINE

class WorkflowTest : public ::testing::Test {
 protected:
  WorkflowTest() {
    context_.application.logger = &logger_;
    workflow_ = std::make_unique<WorkflowManager>(context_);
    context_.manager = workflow_.get();
  }
  ~WorkflowTest() override {
    context_.setQuitFlag(true);
    workflow_.reset();
  }

  WorkflowRecord& record() { return workflow_->sharedState(); }

  // The eventType of every event-tracking service event since the last Clear, in order.
  std::vector<std::string> ServiceEvents() const {
    std::vector<std::string> types;
    for (const RecordedAnalyticsEvent& event : analytics_.Events("qelt")) {
      if (event.code == "MLMC_SERVICE") types.push_back(event.Property("eventType"));
    }
    return types;
  }

  // The event's properties of these names (absent ones left out).
  static Params Only(const RecordedAnalyticsEvent& event, const std::vector<std::string>& names) {
    Params out;
    for (const std::string& name : names) {
      if (event.Has(name)) out[name] = event.Property(name);
    }
    return out;
  }

  testsupport::Sandbox sandbox_;
  analytics_fakes::RecordingAnalytics analytics_;
  LockedLogger logger_;
  workflow_fakes::FakeWorkflowContext context_;
  std::unique_ptr<WorkflowManager> workflow_;
};

}  // namespace workflow_test
