// Which createProcess requests the privileged helper tool starts: exactly two programs, each only in its own form.
//
//   the installer's elevated copy   <folder>/<name>.app/Contents/MacOS/<executable>
//                                   --pipename=<GUID> --locale=<locale code> [--test=<flag>[,<flag>...]]
//                                   at most one file to bring along: <folder>/resources/MorvaHARN.so to "resources"
//   the installer's re-bless        <folder>/<name>.app/Contents/MacOS/<executable> --mode=blessHelper
//
// Any other program path, argument, argument value or file is refused. The peer may be the maker's installer driven
// by its user (a preloaded library, a debugger), so what the helper will start is the whole of its safety: a pipe
// name is a GUID, a locale names a dictionary, test flags are words, and nothing else reaches a root process.
// Whether the bundle really is the maker's installer is known only once it is copied where root holds it
// (bundle_copy.h).
//
// Thread rules: no shared state; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumera_helper {

enum class StartKind {
  kElevatedCopy,
  kReBless,
};

// A request the helper starts, taken apart.
struct AllowedStart {
  StartKind kind = StartKind::kElevatedCopy;
  std::string bundleFolder;             // the folder that holds the client's bundle
  std::string bundleName;               // "<name>.app"
  std::string executable;               // Contents/MacOS/<executable>
  std::vector<std::string> arguments;   // as asked
  std::optional<std::string> library;   // the elevated copy's product installer library, when it was handed
  bool wait = false;
};

using PathPairs = std::vector<std::pair<std::string, std::string>>;

// The request taken apart when it is one of the two forms; nullopt with `reason` (for the log) otherwise.
std::optional<AllowedStart> AllowedStartFor(const std::string& processPath, const std::vector<std::string>& arguments,
                                            const PathPairs& files, const PathPairs& folders, bool wait,
                                            std::string& reason);

}  // namespace lumera_helper
