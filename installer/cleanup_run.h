// The clean-up run: a temporary copy of the installer, started by the workflow after the installation with
// --parentPID and --volumeName (and --deleteDmgPath unless the run was ESD), replaces the installer once it has
// ended: it waits for the parent, starts the detach of the installer's volume with the project's disk-image tool
// (not waited for), deletes the disk image and deletes the folder of this copy.
//
// The parent is watched through a pidfd opened when the process starts, so a later process that reuses the id is
// never waited for; a process id of 0 or below, or one that is not a number, counts as ended, and the wait and the
// detach are then skipped. The copy's folder is deleted only when it is `<temporary folder>/<GUID>`, belongs to
// this process's user, may be changed by nobody else and holds nothing but the running bundle; otherwise it is
// left alone with a WARN line (an installer run from Downloads never deletes Downloads).
//
// Thread rules: the main thread, after preInitialize. Ownership: none.
#pragma once

#include <chrono>
#include <string>

namespace platform {
class ProcessWatch;
}

// The clean-up run's waits.
struct CleanupTimings {
  // How long one wait for the parent lasts before it is tested again (the wait ends at once when it exits).
  std::chrono::milliseconds parentPollInterval{1000};
};

// The whole clean-up run. `parent` is the watch opened at start on --parentPID's value.
void RunCleanup(const platform::ProcessWatch& parent, const CleanupTimings& timings = CleanupTimings());

// Deletes the installer's disk-image file when the path names one; logs either way.
void deleteInstallerDmg(std::string path);

// Deletes the folder that holds the running application bundle, under the rules above; true when it was deleted.
bool deleteOwnBundleFolder();
