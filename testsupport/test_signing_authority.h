// Certificates for code-signing tests: a root certificate authority made at run time in a test's folder, which
// issues signing identities (EC P-256 keys) directly or through an intermediate authority. Uses the openssl
// command-line tool.
//
// Thread rules: one thread per object. Ownership: the files live in the folder given, which the test removes.
#pragma once

#include <string>

#include "platform/code_signature.h"

namespace testsupport {

class TestSigningAuthority {
 public:
  // Makes the folder and the root "<folder>/<rootName>.pem"; ok() tells whether it worked.
  TestSigningAuthority(std::string folder, std::string rootName);

  bool ok() const { return ok_; }
  const std::string& rootPem() const { return rootPem_; }

  // A code-signing identity named commonName, issued by the root or, with viaIntermediate, by an intermediate
  // authority named intermediateName (whose certificate is then the identity's chain). Empty key on failure.
  platform::SigningIdentity Issue(const std::string& commonName, bool viaIntermediate = false,
                                  const std::string& intermediateName = "Test Intermediate");

 private:
  std::string folder_;
  std::string rootName_;
  std::string rootPem_;
  int serial_ = 1;
  bool ok_ = false;
};

// Runs a program with arguments (no shell), output discarded; true when it exits with 0.
bool RunQuietly(const std::string& program, const std::initializer_list<std::string>& arguments);

}  // namespace testsupport
