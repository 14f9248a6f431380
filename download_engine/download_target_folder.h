// DownloadTargetFolder: the folder a download writes into, held open by its descriptor for the whole run, and the
// user whose rights apply there. Everything the engine makes, opens, renames or removes in it (the partial file,
// the resume state file, the final file and the decoding's temporary file) goes through this descriptor by name,
// with the file-system identity of the user who can change the folder (platform::ActingUserForPath at open) and
// without following a link at the name. A folder swapped or replaced by a link in the middle of a run leaves the
// run in the folder it opened; an elevated process never uses root's rights where that user could change things.
//
// Errors are errno values (the caller turns them into the engine's file error numbers).
//
// Thread rules: open and close run while no other thread uses the folder; the other operations are const and may
// be called from any thread (each switches only its own thread's identity). Ownership: owns its descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/console_user.h"
#include "platform/unique_fd.h"

class DownloadTargetFolder {
 public:
  DownloadTargetFolder() = default;
  DownloadTargetFolder(const DownloadTargetFolder&) = delete;
  DownloadTargetFolder& operator=(const DownloadTargetFolder&) = delete;

  // Opens the folder at `path` ("" is the current folder) as the user who can change it; with `make` the folder
  // and its missing parents are made first (`created` tells whether the folder itself was made now). False with
  // `error`.
  bool open(const std::string& path, bool make, bool& created, int& error);
  void close();
  bool isOpen() const { return fd.valid(); }
  // The folder's path as given, with a "/" at its end unless it is empty.
  const std::string& path() const { return folderPath; }
  std::string pathOf(const std::string& name) const { return folderPath + name; }

  // An empty plain file: made when missing, emptied when it is a plain file with no other link to it. A link, a
  // folder or another kind of file at the name is refused.
  platform::UniqueFd createEmptyFile(const std::string& name, mode_t mode, int& error) const;
  // A plain file made now; one already at the name is refused (EEXIST).
  platform::UniqueFd createNewFile(const std::string& name, mode_t mode, int& error) const;
  // The plain file at the name, for reading and writing (or reading only).
  platform::UniqueFd openFile(const std::string& name, bool readOnly, int& error) const;
  // Something is at the name (a link counts).
  bool exists(const std::string& name) const;
  // The size of the plain file at the name; false when there is none.
  bool fileSize(const std::string& name, uint64_t& size) const;
  // Removes the file at the name; a missing one counts as removed.
  bool removeFile(const std::string& name, int& error) const;
  // Renames within the folder; an existing `to` is never replaced (EEXIST).
  bool renameFile(const std::string& from, const std::string& to, int& error) const;
  // The folder's path still leads to the folder opened.
  bool stillAtPath() const;
  // Removes the folder itself when it is empty and still at its path (a folder this run made); true also when it
  // is not empty or gone.
  bool removeIfEmpty() const;

 private:
  // The plain file at the name opened with `flags` (and `mode` when made) as the folder's user.
  platform::UniqueFd openAsUser(const std::string& name, int flags, mode_t mode, int& error) const;

  std::string folderPath;
  platform::UniqueFd fd;
  std::optional<platform::ConsoleUser> user;
};
