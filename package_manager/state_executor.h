// Walks one state list of a workflow generator: performs the state at its position through a workflow manager
// and moves on when that state declares itself complete.
//
// Thread rules: the manager thread, under the manager's lock. Ownership: the generator is not owned.
#pragma once

#include <cstdint>

#include "package_manager/pdm_workflow_generator.h"

namespace morva::PackageDownloadManager {

class WorkflowManagerBase {
 public:
  virtual ~WorkflowManagerBase() = default;
  virtual void execute(int32_t /*state*/, void* /*data*/) {}
};

class StateExecutor {
 public:
  static constexpr int kContinue = 0;
  static constexpr int kFinished = 1;

  explicit StateExecutor(const WorkflowGeneratorBase& generator) : generator_(generator) {}
  // kFinished when the position is past the list; else performs the state at the position (null manager: nothing).
  int execute(WorkflowManagerBase* manager, void* data);
  void moveToNextStateForOutput(int output);
  // kFinished when past the list; else the state at the position and kContinue.
  int getCurrentState(int32_t& state) const;
  // How many states of the list are behind (it moves only forward).
  uint32_t position() const { return position_; }

 private:
  uint32_t position_ = 0;
  const WorkflowGeneratorBase& generator_;
};

}  // namespace morva::PackageDownloadManager
