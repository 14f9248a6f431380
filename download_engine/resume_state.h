// ResumeState: a download's resume state file (mamd_file_manager.h) over one run: whether an earlier run's file
// lets this one resume, a fresh file for a fresh start, its flush and its removal. A run resumes only when both
// files are there, the state file reads back whole, its headers still name the remote file (resume_validation.h)
// and the partial file holds the whole part (slots over a cut partial file would count as done); a failed check
// deletes the state file and the run starts afresh. None of the fresh file's failures stops a download.
//
// Thread rules: the checks, the fresh file and the removal run while no worker does; the writer records segments
// through file() meanwhile. Ownership: owns the state file's manager; the folder is the download's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "download_engine/download_target_folder.h"
#include "download_engine/mamd_file_manager.h"
#include "download_engine/resume_validation.h"

class ResumeState {
 public:
  MAMDFileManager& file() { return stateFile; }

  // The state file `stateName` of an earlier run lets this run resume over the partial file `partialName`.
  bool checksPass(const std::shared_ptr<DownloadTargetFolder>& folder, const std::string& stateName,
                  const std::string& partialName, const ResumeRunFacts& run);
  // A new state file at `statePath` (named `stateName` in the folder): magic line and the run's header block.
  void writeFresh(const std::shared_ptr<DownloadTargetFolder>& folder, const std::string& stateName,
                  const std::string& statePath, const ResumeRunFacts& run);
  // Removes the state file, also one an earlier run left.
  bool remove(const DownloadTargetFolder& folder, const std::string& stateName);
  void close() { stateFile.closeFile(); }
  void sync() { stateFile.syncData(); }

 private:
  MAMDFileManager stateFile;
};
