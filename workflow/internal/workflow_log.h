// The lines of the workflow's collaborators: through the application's logger under the workflow's tag, as
// WorkflowManager writes its own, so that a run's log reads the same whichever part of the workflow wrote a line.
//
// Thread rules: any thread.
#pragma once

#include "foundation/tagged_log.h"
#include "workflow/workflow_context.h"

namespace workflow_internal {

class WorkflowLog : public quil::TaggedLog {
 public:
  static constexpr char kTag[] = "WorkflowManager";

  explicit WorkflowLog(WorkflowContext& context)
      : TaggedLog(kTag, [&context] { return context.applicationContext().getLogger(); }) {}
};

}  // namespace workflow_internal
