// Builds with the LOCAL environment: the build's test signing root (PEM), compiled in from a source the build
// generates (cmake/TestSigning.cmake) and trusted beside the maker's root. Release builds have neither.
#pragma once

namespace platform::internal {

extern const char kDevelopmentTrustAnchorsPem[];

}  // namespace platform::internal
