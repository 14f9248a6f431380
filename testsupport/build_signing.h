// The build's test signing authority (made at configure time in the build folder, see cmake/TestSigning.cmake)
// as tests use it: trusting its root, and placing a module the build signed, with its signature, where the code
// under test looks for it.
//
//   testsupport::ScopedBuildSigningTrust trust;   // verification trusts the build's root until it goes
//   ASSERT_TRUE(testsupport::PlaceSignedFile(CORE_STAND_IN_PATH, sandbox.Path("/var/lib/Morva/.../Core.so")));
//
// Thread rules: made and destroyed on the test's main thread. Ownership: none.
#pragma once

#include <string>

#include "platform/code_signature.h"

namespace testsupport {

// "<build>/test-signing/root.pem".
std::string BuildSigningRootPath();
// The signing identity the build signs its stand-ins with ("Morva Systems Incorporated"), for tests that sign
// fixtures of their own.
platform::SigningIdentity BuildSigningIdentity();

// Trusts the build's root for code signatures while it lives; ok() false when the root could not be read.
class ScopedBuildSigningTrust {
 public:
  ScopedBuildSigningTrust();
  ~ScopedBuildSigningTrust();
  ScopedBuildSigningTrust(const ScopedBuildSigningTrust&) = delete;
  ScopedBuildSigningTrust& operator=(const ScopedBuildSigningTrust&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Copies a built file and its "<file>.p7s" to destination (folders made, mode kept); false when either fails.
bool PlaceSignedFile(const std::string& builtFile, const std::string& destination);

}  // namespace testsupport
