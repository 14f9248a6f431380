// Shared pieces of the workflow's tests: a fixture with the sandbox, a recording application logger, both analytics
// back ends recorded, the fake application context (view mediator, message gateway and applet host recorded) and a
// WorkflowManager over it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "testsupport/recording_logger.h"
#include "testsupport/sandbox.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/workflow_manager.h"

namespace workflow_test {

using Params = std::map<std::string, std::string>;
using analytics_fakes::RecordedAnalyticsEvent;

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
  testing_log::RecordingLogger logger_;
  workflow_fakes::FakeWorkflowContext context_;
  std::unique_ptr<WorkflowManager> workflow_;
};

}  // namespace workflow_test
