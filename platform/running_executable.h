// The running executable and the application bundle that holds it.
//
// The executable comes from /proc/self/exe. The main bundle is X.app when the executable sits in
// X.app/Contents/MacOS/, otherwise the executable's own folder (a bare executable, as the macOS main bundle of a
// tool is its folder).
//
// Thread rules: any thread. The test override is set before other threads use it.
#pragma once

#include <string>

namespace platform {

// The absolute path of the running executable; empty when it cannot be read.
std::string RunningExecutablePath();

// The main bundle path for an executable path (see above); empty for an empty path.
std::string MainBundlePathFor(const std::string& executablePath);
std::string MainBundlePath();

// Tests only: the path RunningExecutablePath reports ("" restores /proc/self/exe).
void SetRunningExecutablePathForTesting(const std::string& path);

}  // namespace platform
