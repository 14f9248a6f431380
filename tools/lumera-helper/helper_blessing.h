// The helper tool's "blessing": the running helper installs itself, root's and mode 0755, as
// com.morva.mlm.installer.v2 in the local libexec folder (platform::HelperInstallFolder), with its detached
// signature beside it when it has one, whenever that copy is missing or differs and the running program verifies
// with the maker as signer. The bytes installed are those of the running program (read through its process), and
// for a program with a detached signature those same bytes are what is verified. Its polkit action
// (helper_policy.h) goes beside it into polkit's actions folder (root's, 0644) whenever that file is missing or
// differs; a program that does not verify installs neither.
//
// Thread rules: no shared state; any thread. Logs go through the library log route.
#pragma once

#include <string>

namespace lumera_helper {

enum class BlessOutcome {
  kInstalled,
  kAlreadyInstalled,
  kNotSigned,  // the running program does not verify: nothing installed
  kFailed,
};

BlessOutcome InstallOwnCopy(std::string& reason);

}  // namespace lumera_helper
