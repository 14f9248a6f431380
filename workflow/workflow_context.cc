/*
 * Keeps one process-wide context pointer in an atomic, so any thread can load it; a later
 * registration replaces it.
 */
#include "workflow/workflow_context.h"

#include <atomic>

#include "foundation/shared_constants.h"

namespace {

std::atomic<WorkflowContext*> registeredContext{nullptr};

}  // namespace

WorkflowContext* RegisteredWorkflowContext() { return registeredContext.load(); }

void RegisterWorkflowContext(WorkflowContext* context) { registeredContext.store(context); }
