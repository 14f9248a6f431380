// The well-known folders of the installer on Linux: the macOS standard folders mapped to FHS and XDG folders.
//
//   local Applications                    -> /opt
//   local Application Support, Library    -> /var/lib
//   local Users                           -> /home
//   launch agents folder                  -> /etc/xdg/autostart/
//   temporary folder                      -> /tmp
//   volumes                               -> /media
//   user home                             -> the user's home from the user database (never $HOME)
//   user Application Support, Library     -> <home>/.local/share
//   user Logs                             -> <home>/.local/state
//   user Documents, Desktop, Downloads    -> the XDG user folders (<home>/.config/user-dirs.dirs), else
//                                            <home>/Documents, <home>/Desktop, <home>/Downloads
//
// Every absolute system folder lies under platform::Rooted. User folders resolve for platform::FolderUser() (the
// console user, else the process's own user), without switching the effective user id. A user-folder lookup
// creates the folder when it is missing (mode 0700), with the user's rights (platform/user_identity.h) when the
// process is elevated, so that what it creates is the user's; the home itself is never created.
//
// Thread rules: any thread; no state of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/console_user.h"

namespace platform {

enum class Folder {
  kLocalApplications,
  kLocalApplicationSupport,
  kLocalLibrary,
  kLocalUsers,
  kLaunchAgents,
  kTemp,
  kVolumes,
  kUserHome,
  kUserApplicationSupport,
  kUserLibrary,
  kUserLogs,
  kUserDocuments,
  kUserDesktop,
  kUserDownloads,
};

// Resolves a folder; false when a user folder has no user or home, or cannot be created.
bool GetFolder(Folder folder, std::string& out);
// A user folder for the given user (no creation).
bool GetUserFolderPath(Folder folder, const ConsoleUser& user, std::string& out);

// Creates each missing component of `relative` below the existing folder `base` with `mode`, without following
// links below `base`, and gives every folder it created to uid/gid (when these differ from the thread's own
// file-system identity). Existing components are left as they are. Returns 0 or the errno of the failing step.
int CreateFoldersBelow(const std::string& base, const std::string& relative, mode_t mode, uid_t uid, gid_t gid);

// A folder of the installer's logs, <Logs>/<relative> of the folder user (FolderUser), private to that user:
// worked on with the user's file-system identity and through descriptors, missing levels are made 0700, levels of
// the user's that others may enter are narrowed to 0700, another owner's level is left as it is, and no link below
// the Logs folder is followed. The folder's path, or "" (errno set) when it cannot be had.
std::string PreparePrivateLogFolder(const std::string& relative);

// The folders that deleting must never remove, nor any of their ancestors: the system folders of this platform
// (under the system root and as they are) and the macOS system folders the installer names.
std::vector<std::string> ProtectedSystemFolders();

}  // namespace platform
