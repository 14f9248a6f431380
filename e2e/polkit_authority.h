// The polkit authority an end-to-end run asks through the machine's real pkexec: a system bus of the run's own
// (dbus-daemon with the run's configuration, listening at /run/dbus/system_bus_socket of the private root's /run)
// and polkitd on it, which reads the private root's own /etc/polkit-1/rules.d (holding the run's rule) and
// /usr/share/polkit-1/actions (the machine's actions, copied, and whatever the helper installs there). The rule
// answers for the installer's action (the privileged helper's name) when the E2E user asks: yes (no agent is
// needed then), no, or no rule at all (polkit's defaults: an administrator's password, which needs an agent).
//
//   e2e::PolkitAuthority authority(harness, e2e::PolkitAuthority::Answer::kYes);
//   testsupport::PrivateRootProgram::Options options = harness.UserOptions();
//   authority.Meet(options);                                // every program of the run meets the same
//   authority.Start(e2e::PolkitAuthority::Parts::kBusAndPolkitd);
//
// Thread rules: one owner, the test's main thread. Ownership: it works in the harness it was given, which must
// outlive it; what it started it stops (polkitd, then the bus) when it goes, keeping their standard error in the
// artifacts folder.
#pragma once

#include <chrono>
#include <string>

#include "e2e/e2e_harness.h"

namespace e2e {

// Upper bounds of the authority's start, each ended by what it waits for.
struct PolkitAuthorityTimings {
  std::chrono::milliseconds busListens{std::chrono::seconds(30)};
  std::chrono::seconds polkitdOnTheBus{60};
  std::chrono::milliseconds stopped{std::chrono::seconds(30)};
};

class PolkitAuthority {
 public:
  // What of the authority runs: nothing (pkexec finds no system bus), the bus without polkit's service, or both.
  enum class Parts { kNone, kBus, kBusAndPolkitd };
  // The rule's answer for the installer's action asked by the E2E user.
  enum class Answer { kNoRule, kYes, kNo };

  // The installer's polkit action: the privileged helper's name.
  static constexpr char kInstallerAction[] = "com.morva.mlm.installer.v2";

  // "" when the real pkexec, dbus-daemon and polkitd can run here, else why not.
  static std::string SkipReason();

  // Places the run's polkit folders (the machine's actions copied) and its rule; starts nothing.
  PolkitAuthority(Harness& harness, Answer answer, const PolkitAuthorityTimings& timings = PolkitAuthorityTimings());
  ~PolkitAuthority();
  PolkitAuthority(const PolkitAuthority&) = delete;
  PolkitAuthority& operator=(const PolkitAuthority&) = delete;

  // Makes a program of the run meet the run's polkit folders and its system bus (at the default address).
  void Meet(testsupport::PrivateRootProgram::Options& options) const;
  // Starts what `parts` names, as root, each once the one before can be reached: the bus once it listens, polkitd
  // once it owns its name on the bus. A test failure when one does not come.
  void Start(Parts parts);

 private:
  void Stop(testsupport::PrivateRootProgram*& program, const char* name);

  Harness& harness_;
  const PolkitAuthorityTimings timings_;
  testsupport::PrivateRootProgram* bus_ = nullptr;      // owned by the harness
  testsupport::PrivateRootProgram* polkitd_ = nullptr;  // owned by the harness
};

}  // namespace e2e
