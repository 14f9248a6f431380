// TempRelaunch: the relaunch from a temporary copy. At the end of a successful installation the interactive process
// copies its bundle into a fresh private folder of the temporary folder and starts the copy with the clean-up
// options, so that the copy detaches the installer's volume (and deletes its disk image) once this process has
// exited.
//
//   TempRelaunch relaunch(context);
//   relaunch.relaunchFromTempForUnmount();
//
// Thread rules: any thread; nothing is kept between calls. Ownership: owned by WorkflowManager; the context
// outlives it.
#pragma once

#include <string>
#include <vector>

#include "workflow/workflow_context.h"

class TempRelaunch {
 public:
  explicit TempRelaunch(WorkflowContext& context) : context_(context) {}
  TempRelaunch(const TempRelaunch&) = delete;
  TempRelaunch& operator=(const TempRelaunch&) = delete;

  // Builds the arguments and the copy, then starts the copy (not waited for); nothing when either fails.
  void relaunchFromTempForUnmount();
  // Appends --volumeName=, --parentPID= and (a downloaded image of a normal install) --deleteDmgPath=; false
  // without a mounted volume.
  bool buildUnmountArguments(std::vector<std::string>& arguments);
  // The copy's executable in a fresh folder made for it; empty when no copy could be made.
  std::string copySelfToTempLocation();

 private:
  WorkflowContext& context_;
};
