// The folder helpers of the native utilities (native_utils.h) that the log-file locks use as well: the user's
// home folders and folder creation with an owner. They neither log nor take log locks, so the logger can stand on
// them.
//
// Thread rules: no state; any thread may call them.
#pragma once

#include <string>

// The home folder of the user the process runs as, from the user database.
bool util_getUserFolderPath(std::string& out);
// The console user's home folder (the process user's when there is no console user).
bool utilGetUserFolderPath(std::string& out);

// Creates the folder and its missing parents with `mode`. Owner and group (neither all ones) are given, without
// following links, only to the folders this call created.
bool utilCreateDirectoryPathWithAttributes(const char* path, unsigned owner, unsigned group, unsigned short mode);
