// dleUtilities: the engine's file and folder operations, number and text conversion, and the console user's home
// (free space and quota: dle_disk_space.h). Error codes are the platform file error numbers (platform/file_error_codes.h).
//
// Files are created and opened without following a link at the path, and a created file never takes over
// something that is not a plain file. Files and folders are made, changed and removed with the rights of the user
// who can change the path (platform::ActingUserForPath). Nothing throws.
//
// Thread rules: plain functions without shared state; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "download_engine/dle_disk_space.h"

namespace dleUtilities {

// Mode of the files the engine creates (the umask applies); the state file passes kPrivateFileMode.
inline constexpr mode_t kDefaultFileMode = 0644;
inline constexpr mode_t kPrivateFileMode = 0600;

// An empty file at the path, replacing (emptying) an existing plain file. A link, a folder or another kind of
// file at the path is refused.
bool createFile(const std::string& path, int64_t& errorCode, mode_t mode = kDefaultFileMode);
// A missing file counts as success; an empty path sets -80 and is treated as missing.
bool deleteFile(const std::string& path, int64_t& errorCode);
// Sets an existing file's length (new bytes read as zero); on failure the file is deleted. A missing file is not
// created and the result is true. `flag` is not used.
bool extendFileSize(const std::string& path, int64_t& errorCode, uint64_t size, bool flag = false);
// The folder and all missing folders above it.
bool createDirectory(const std::string& path, int64_t& errorCode);
// The folder with its contents (links not followed; system folders refused).
bool deleteDirectory(const std::string& path, int64_t& errorCode);
// The folder only when it is empty (true also when it is not, or is gone: nothing else is touched).
bool deleteEmptyDirectory(const std::string& path);
// Something exists at the path (a link counts; isDirectoryPresent counts a file too).
bool isFilePresent(const std::string& path);
bool isDirectoryPresent(const std::string& path);
// Moves currentPath to newPath (across file systems too).
bool renameFile(const std::string& newPath, const std::string& currentPath, int64_t& errorCode);
// Writes the content atomically, never through a link. An empty path fails.
bool CreateFileWithContentAtPath(const std::string& path, const std::string& content);

// The console user's home (else the process's own user's), without switching the effective user id. Always true.
bool utilGetUserFolderPath(std::string& out);

// The text's leading decimal integer, as atoi reads it.
bool getInt32FromString(const std::string& text, int32_t& value);
// All `length` characters must be decimal digits (length 0: value 0, true); otherwise value 0 and false.
bool getInt64FromString(const char* text, size_t length, uint64_t& value);
bool getStringFromInt64(uint64_t value, std::string& text);
void utilGetStringFromNativeString(const std::string& in, std::string& out);
void utilGetNativeStringFromString(const std::string& in, std::string& out);
size_t osStringLength(const char* text);

}  // namespace dleUtilities
