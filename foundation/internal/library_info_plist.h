// Finds the information property list that a dynamic library carries: the "__info_plist" section of the first
// "__TEXT" segment of a Mach-O file (thin 32-bit, or the first slice of a universal file when it is 64-bit), or the
// "__info_plist" section of an ELF file.
//
// Works on a read-only mapping of the whole file and never reads outside it: every command, section and list is
// checked against the mapping, the Mach-O walk stops after the header's command count, and a command smaller than
// its own 8-byte header ends the walk. Plain functions without state; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace QUILUtils::internal {

enum class LibraryFormat { kThinMachO, kUniversalMachO, kElf, kOther };

LibraryFormat DetectLibraryFormat(std::string_view file);

// The list's bytes inside `file`, or nullopt when the format has none. The universal walk logs its INFO messages
// and the slice-magic ERROR through `logger` (the foundation's logging convention).
std::optional<std::string_view> FindThinMachOInfoPlist(std::string_view file);
std::optional<std::string_view> FindUniversalMachOInfoPlist(std::string_view file, void* logger);
std::optional<std::string_view> FindElfInfoPlist(std::string_view file);

}  // namespace QUILUtils::internal
