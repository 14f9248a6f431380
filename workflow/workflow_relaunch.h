// TempRelaunch: the relaunch from a temporary copy. At the end of a successful installation the interactive process
// copies its bundle into a fresh private folder of the temporary folder and starts the copy with the clean-up
// options, so that the copy detaches the installer's volume (and deletes its disk image) once this process has
// exited. Free functions on the workflow's context.
//
//   TempRelaunch::RelaunchFromTempForUnmount(context);
//
// Thread rules: any thread; nothing is kept between calls.
#pragma once

#include <string>
#include <vector>

#include "workflow/workflow_context.h"

namespace TempRelaunch {

// Builds the arguments and the copy, then starts the copy (not waited for); nothing when either fails.
void RelaunchFromTempForUnmount(WorkflowContext& context);
// --volumeName=, --parentPID= and (a downloaded image of a normal install) --deleteDmgPath=; false without a
// mounted volume.
bool BuildUnmountArguments(WorkflowContext& context, std::vector<std::string>& arguments);
// The copy's executable in a fresh folder made for it; empty when no copy could be made.
std::string CopySelfToTempLocation(WorkflowContext& context);

}  // namespace TempRelaunch
