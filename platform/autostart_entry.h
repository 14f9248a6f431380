// Launch agents on Linux: XDG autostart entries (desktop entry files in the autostart folder, path kind 17). The
// desktop session starts an entry's command at each login; loading an entry starts it now as well, as loading a
// launch agent does.
//
// The command is the "Exec" key of the "[Desktop Entry]" group, taken apart by the desktop entry rules into an
// argument vector (no shell): arguments split at blanks, double-quoted arguments with \" \` \$ \\ escapes, the
// field codes (%f %F %u %U %d %D %n %N %i %c %k %v %m) dropped, "%%" a percent sign. A command with an unknown
// field code, an open quote or a program that is no absolute path is refused.
//
// Thread rules: no shared state; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The entry's command, or nullopt when the text holds none that may be run.
std::optional<std::vector<std::string>> AutostartCommand(const std::string& entryText);

enum class AutostartRead {
  kRead,
  kMissing,     // nothing at the path
  kUnreadable,  // a link, no regular file, too large or unreadable
  kNoCommand,   // no command that may be run
};

// Reads the entry at `path` (no link followed, bounded) into its command.
AutostartRead ReadAutostartCommand(const std::string& path, std::vector<std::string>& command);

// Starts a command read from an entry for the person at the console: detached, output discarded, and as the
// console user when this process is root. False when it did not start or there is nobody to start it for.
bool StartAutostartCommand(const std::vector<std::string>& command);

}  // namespace platform
