// Flat util* helpers of the logger, the preferences store and the install-location checks: native strings (UTF-8
// here, so plain copies), folders, files, Base64 and hexadecimal coding, the machine's serial number and the
// user's name. They log through the Logger facade with the tag "Native-Utils" (or "QPM" for the store's helpers).
//
// Thread rules: no state; any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "foundation/native_folders.h"  // utilGetUserFolderPath, utilCreateDirectoryPathWithAttributes

bool utilGetStringFromNativeString(const char* text, std::string& out);
bool utilGetNativeStringFromString(const std::string& text, std::string& out);
bool utilGetNativeStringFromArray(const char* text, std::string& out);
bool utilGetNativeStringFromInt(int value, std::string& out);

bool utilCreateDirectoryPath(std::string& path, bool unused);

bool utilFileExitsAtPath(const std::string& path);
bool utilDeleteFileIfExitsAtPath(const std::string& path, bool unused);
bool utilEncodeDataInBase64(const char* data, int length, std::string& out);

// The Application Support folder of the user the preferences belong to (platform::ProcessOrConsoleUser), made for
// that user when missing.
bool utilGetUserAppDataFolder(std::string& out);
bool utilGetMCFPath(std::string& out);
bool utilRemoveFileSpec(std::string& path);
bool util_getVolumePath(const std::string& path, std::string& volume);

bool utilCharStr2HexStr(const unsigned char* bytes, char* text, int length);
void utilHexStr2CharStr(const char* text, unsigned char* bytes, int length);

// The platform serial number (the machine id).
bool utilGetHardDiskSerialNumber(std::vector<std::string>& serials, bool unused);
// The name of that same user, so that a root process and the user's own process agree on it.
bool utilGetUserName(std::string& out);
int setFileAttributesToDefault(std::string& path);
