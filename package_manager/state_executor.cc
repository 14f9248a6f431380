/*
 * Steps through a generator's state list by index: performing a state leaves the index alone, so
 * each later call performs that state again until moveToNextStateForOutput steps past it, whatever
 * output it is given.
 */
#include "package_manager/state_executor.h"

namespace morva::PackageDownloadManager {

int StateExecutor::execute(WorkflowManagerBase* manager, void* data) {
  if (manager == nullptr) return kContinue;
  int32_t state = 0;
  if (getCurrentState(state) == kFinished) return kFinished;
  manager->execute(state, data);
  return kContinue;
}

void StateExecutor::moveToNextStateForOutput(int /*output*/) { ++position_; }

int StateExecutor::getCurrentState(int32_t& state) const {
  const auto& list = generator_.getStateMachineForExecution();
  if (position_ >= list.size()) return kFinished;
  state = list[position_];
  return kContinue;
}

}  // namespace morva::PackageDownloadManager
