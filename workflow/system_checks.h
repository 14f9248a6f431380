// SystemChecks: the general system requirements the installer checks before anything else (the case handling of
// the start-up volume and the user's folder, the architecture of an ESD install, the operating system) and the
// proxy credentials stored by an earlier run. A refusal is logged and reported through the sink.
//
//   SystemChecks checks(context, errors, applicationsList);
//   if (!checks.checkGeneralSystemRequirements()) return;  // the error was reported
//
// Thread rules: the workflow thread. Ownership: owned by WorkflowManager; the context, the sink and the
// applications list outlive it.
#pragma once

#include "app/mlm_application.h"
#include "workflow/install_errors.h"
#include "workflow/internal/workflow_log.h"
#include "workflow/workflow_context.h"

class SystemChecks {
 public:
  SystemChecks(WorkflowContext& context, InstallErrorSink& errors, const MlmApplication& applicationsList);

  // False after the error was reported.
  bool checkGeneralSystemRequirements();
  // The stored proxy credentials into the context; without stored ones the context keeps the texts it has.
  void readStoredProxyCredentials();

 private:
  WorkflowContext& context_;
  InstallErrorSink& errors_;
  const MlmApplication& applicationsList_;
  const workflow_internal::WorkflowLog log_;
};
