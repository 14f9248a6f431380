// DownloadFiles: the files of one download run: its target folder, opened (made when missing) once per run and
// held by its descriptor (download_target_folder.h), and the partial file in it, prepared for a fresh start (the
// free space checked first, made when missing, extended to the part's length) and opened for the workers. It
// remembers what this run made, so that a failed preparation and the clean-up remove only that: the partial file,
// and the folder when it is empty.
//
// Thread rules: everything but file() runs on the controlling or monitor thread while no worker does; the
// workers share the open file through file(). Failures leave the download's last error. Ownership: owns the
// folder and the open partial file; the timings, preferences and error state are the download's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "download_engine/dle_file_util.h"
#include "download_engine/dle_preference.h"
#include "download_engine/dle_timings.h"
#include "download_engine/download_error_state.h"
#include "download_engine/download_target_folder.h"
#include "download_engine/mamd_file_manager.h"

class DownloadFiles {
 public:
  DownloadFiles(const DleTimings& timings, const DLEPreference& preferences, DownloadErrorState& errors);
  DownloadFiles(const DownloadFiles&) = delete;
  DownloadFiles& operator=(const DownloadFiles&) = delete;

  const std::shared_ptr<DownloadTargetFolder>& folder() const { return targetFolder; }
  DLEFileUtil& file() { return partialFile; }
  // The run's names in the folder, and their paths.
  std::string partialFileName() const { return preferences.partialFileName; }
  std::string stateFileName() const { return preferences.partialFileName + kStateFileExtension; }
  std::string partialFilePath() const { return preferences.targetFolder + preferences.partialFileName; }
  std::string stateFilePath() const { return partialFilePath() + kStateFileExtension; }
  std::string finalFilePath() const { return preferences.targetFolder + preferences.finalFileName; }

  // Closes the partial file and opens the target folder for a new run (nothing made yet).
  bool openFolder();
  // A fresh start: room for the part, the partial file made when missing and extended to `partLength`.
  bool prepareFresh(uint64_t partLength);
  // Opens the partial file for the workers.
  bool open();
  // A failed preparation: the partial file and the folder go when this run made them; false.
  bool abandon();
  // Cuts the open partial file to `length`.
  bool trimTo(uint64_t length);
  // Closes the partial file; removes it and then the folder when this run made them, with the state file's
  // removal in between (`removeStateFile`).
  void cleanUp(const std::function<bool()>& removeStateFile);

 private:
  bool createPartialFile();
  bool haveRoomForPart(uint64_t partLength);
  bool extendPartialFile(uint64_t partLength);

  const DleTimings& timings;
  const DLEPreference& preferences;
  DownloadErrorState& errors;
  // Declared before the file that is opened through it.
  std::shared_ptr<DownloadTargetFolder> targetFolder;
  DLEFileUtil partialFile;
  bool createdDirectory = false;
  bool createdFile = false;
};
