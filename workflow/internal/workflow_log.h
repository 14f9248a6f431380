// The lines of the workflow's collaborators: through the application's logger under the workflow's tag, as
// WorkflowManager writes its own, so that a run's log reads the same whichever part of the workflow wrote a line.
//
// Thread rules: any thread.
#pragma once

#include "app/app_log.h"
#include "foundation/log_route.h"
#include "workflow/workflow_context.h"

namespace workflow_internal {

class WorkflowLog {
 public:
  static constexpr char kTag[] = "WorkflowManager";

  explicit WorkflowLog(WorkflowContext& context) : context_(context) {}

  template <typename... Args>
  void operator()(int level, const char* format, Args... args) const {
    appLog(context_.applicationContext().getLogger(), static_cast<quil::Log_Level>(level), kTag, nullptr, format,
           args...);
  }

 private:
  WorkflowContext& context_;
};

}  // namespace workflow_internal
