// The privileged helper's polkit action, which the helper installs beside itself (helper_blessing.h) into polkit's
// actions folder (platform::PolkitActionsFolder) as "com.morva.mlm.installer.v2.policy": the action of the helper's
// name, picked by pkexec when it runs the installed helper (its exec.path annotation names that path), an
// administrator's authorisation every time (auth_admin), and the message its prompt shows, in the languages of the
// installer's pages. The text is the shipped policy file (com.morva.mlm.installer.v2.policy), built into the helper
// program, so that what root installs is covered by the helper's own signature and never read from the bundle.
//
// Thread rules: pure functions; any thread.
#pragma once

#include <string>

namespace lumera_helper {

// The installed file's name in polkit's actions folder.
std::string HelperPolicyFileName();
// The policy with `helperPath` (the installed helper, as pkexec is given it) as its exec.path.
std::string HelperPolicy(const std::string& helperPath);

}  // namespace lumera_helper
