// The relocatable root under which every absolute system folder of the platform layer lies.
//
// Production uses "/" (no prefix). Tests point it at a temporary folder so that nothing touches real system or
// home folders. Set it before other threads use the layer; reading it is safe from any thread.
#pragma once

#include <string>

namespace platform {

// The current root prefix: "" in production, else an absolute folder without a trailing "/".
std::string SystemRoot();

// Prefixes an absolute path ("/opt") with the root. Relative paths are returned unchanged.
std::string Rooted(const std::string& absolutePath);

// Tests only: relocates the root ("" or "/" restores production).
void SetSystemRootForTesting(const std::string& root);

}  // namespace platform
