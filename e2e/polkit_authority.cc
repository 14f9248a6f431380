#include "e2e/polkit_authority.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/test_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kPkexec[] = "/usr/bin/pkexec";
constexpr char kBusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr char kBusWait[] = "/usr/bin/gdbus";
constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
// The run's polkit folders, met by its programs in place of the machine's.
constexpr char kRules[] = "/etc/polkit-1/rules.d";
constexpr char kActions[] = "/usr/share/polkit-1/actions";
// The system bus's default address, in the private root's /run, and the run's configuration of the bus.
constexpr char kBusFolder[] = "/run/dbus";
constexpr char kBusConfiguration[] = "/run/lumera-e2e-system-bus.conf";
constexpr char kRuleFile[] = "/etc/polkit-1/rules.d/10-lumera-e2e.rules";

// The system bus as the machine's configures it (who may own, send and receive), listening at the default address,
// with the services' policies (polkit's among them); nothing is activated: the run starts polkitd itself.
constexpr char kBusConfigurationText[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
)";

std::string RuleText(PolkitAuthority::Answer answer) {
  return std::string("// The end-to-end run's answer for the installer's action asked by its user.\n"
                     "polkit.addRule(function(action, subject) {\n"
                     "  if (action.id == \"") +
         PolkitAuthority::kInstallerAction + "\" && subject.user == \"" + TheE2EUser().name +
         "\") {\n"
         "    return polkit.Result." +
         (answer == PolkitAuthority::Answer::kYes ? "YES" : "NO") +
         ";\n"
         "  }\n"
         "});\n";
}

// A root-owned folder of the run's, 0755, as the machine's would be.
void MakeSystemFolder(const std::string& path) {
  std::error_code ignored;
  fs::create_directories(path, ignored);
  chown(path.c_str(), 0, 0);
  fs::permissions(path, fs::perms(0755), ignored);
}

}  // namespace

std::string PolkitAuthority::SkipReason() {
  struct stat status {};
  if (stat(kPkexec, &status) != 0 || status.st_uid != 0 || (status.st_mode & S_ISUID) == 0) {
    return std::string("the real pkexec, setuid root, is needed at ") + kPkexec;
  }
  struct statvfs mount {};
  if (statvfs(kPkexec, &mount) != 0 || (mount.f_flag & ST_NOSUID) != 0) {
    return std::string(kPkexec) + " lies on a file system mounted nosuid";
  }
  for (const char* program : {kBusDaemon, kPolkitd, kBusWait}) {
    if (access(program, X_OK) != 0) return std::string("the polkit authority needs ") + program;
  }
  return "";
}

PolkitAuthority::PolkitAuthority(Harness& harness, Answer answer, const PolkitAuthorityTimings& timings)
    : harness_(harness), timings_(timings) {
  MakeSystemFolder(harness_.Path(kRules));
  MakeSystemFolder(harness_.Path(kActions));
  MakeSystemFolder(harness_.Path(kBusFolder));
  // The machine's actions stand beside whatever the run installs (pkexec's own general action among them).
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(kActions, ignored)) {
    if (entry.path().extension() != ".policy") continue;
    fs::copy_file(entry.path(), harness_.Path(std::string(kActions) + "/" + entry.path().filename().string()),
                  fs::copy_options::overwrite_existing, ignored);
  }
  testsupport::WriteFile(harness_.Path(kBusConfiguration), kBusConfigurationText);
  if (answer != Answer::kNoRule) {
    testsupport::WriteFile(harness_.Path(kRuleFile), RuleText(answer));
    fs::permissions(harness_.Path(kRuleFile), fs::perms(0644), ignored);
  }
}

PolkitAuthority::~PolkitAuthority() {
  Stop(polkitd_, "polkitd");
  Stop(bus_, "system-bus");
}

void PolkitAuthority::Stop(testsupport::PrivateRootProgram*& program, const char* name) {
  if (program == nullptr) return;
  if (!program->Ended()) kill(program->pid(), SIGTERM);
  WaitUntil([&] { return program->Ended(); }, timings_.stopped);
  const testsupport::ProgramResult result = program->Wait();
  harness_.KeepText(result.err, std::string(name) + ".err");
  program = nullptr;
}

void PolkitAuthority::Meet(testsupport::PrivateRootProgram::Options& options) const {
  options.folders.push_back(kRules);
  // The system bus at its default address: whatever the tests' own environment names is not the run's.
  options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = "";
}

void PolkitAuthority::Start(Parts parts) {
  if (parts == Parts::kNone) return;
  testsupport::PrivateRootProgram::Options options = harness_.RootOptions();
  Meet(options);
  options.limit = std::chrono::hours(1);  // stopped by this object; the harness ends it at the latest
  bus_ = &harness_.Start(
      {kBusDaemon, std::string("--config-file=") + kBusConfiguration, "--nofork", "--nopidfile", "--print-address=1"},
      options);
  // The bus says its address once it listens.
  ASSERT_TRUE(WaitUntil([&] { return !bus_->OutputSoFar().empty() || bus_->Ended(); }, timings_.busListens) &&
              !bus_->Ended())
      << "the system bus did not start";
  if (parts == Parts::kBus) return;
  polkitd_ = &harness_.Start({kPolkitd, "--no-debug"}, options);
  ASSERT_TRUE(polkitd_->started()) << "polkitd did not start";
  const testsupport::ProgramResult owned = harness_.Run(
      {kBusWait, "wait", "--system", "--timeout", std::to_string(timings_.polkitdOnTheBus.count()), kPolkitName},
      options);
  ASSERT_EQ(owned.exitCode, 0) << "polkitd is not on the system bus: " << owned.err << owned.error;
}

}  // namespace e2e
