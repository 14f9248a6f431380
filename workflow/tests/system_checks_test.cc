// The general system requirements against the machine (its kernel, its processor, the case handling of its start-up
// volume): a refusal is logged and reported with its code, a machine that meets them reports nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/mlm_application.h"
#include "platform/fakes/mount_table_fake.h"
#include "platform/fakes/uname_fake.h"
#include "testsupport/sandbox.h"
#include "workflow/fakes/install_error_sink_fake.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/system_checks.h"
#include "workflow/tests/workflow_test_fixture.h"

namespace workflow_test {
namespace {

// Each row builds a machine out of fakes, asks checkGeneralSystemRequirements once and compares
// three things: the returned verdict, the reports in the error sink and, where the row names one,
// the logged line.
TEST(SystemChecksTest, EachRequirementTheMachineMissesIsRefusedWithItsCode) {
  const struct {
    const char* name;
    // The processor first, then the kernel release. A release may carry a suffix: "5.3.0-1-amd64"
    // still passes as 5.3.0, while "5.2.21" is refused although its last number is higher.
    platform::UnameInfo machine;
    const char* rootFileSystem;  // null: the sandbox's own
    InstallMode mode;
    const char* platform;  // the applications list's
    // What follows.
    bool met;
    // Compared as a whole, so a second report fails a refused row just as a stray one fails a
    // passing row.
    std::vector<std::string> errors;
    const char* line;  // logged; null: none looked for
  } rows[] = {
      {"a current kernel on a case-sensitive volume", {"x86_64", "6.1.0-18-amd64"}, nullptr, InstallMode::kNormal,
       "osx10-64", true, {}, nullptr},
      {"kernel 5.3.0 is the oldest that passes", {"x86_64", "5.3.0-1-amd64"}, nullptr, InstallMode::kNormal,
       "osx10-64", true, {}, nullptr},
      {"an older kernel", {"x86_64", "5.2.21"}, nullptr, InstallMode::kNormal, "osx10-64", false,
       {"error(21, fatal)"}, "Current OS is not supported."},
      {"a case-insensitive start-up volume", {"x86_64", "6.1.0"}, "vfat", InstallMode::kNormal, "osx10-64", false,
       {"error(22, fatal)"}, "Drive is Case sensitive. Cannot Install."},
      {"the installer's own media for Intel on Arm", {"aarch64", "6.1.0"}, nullptr, InstallMode::kEsd, "osx10-64",
       false, {"error(25, fatal)"}, "The application is not supported on macarm64."},
      {"the installer's own media for Arm on Arm", {"aarch64", "6.1.0"}, nullptr, InstallMode::kEsd, "macarm64", true,
       {}, nullptr},
      {"a download install on Arm is not asked about its platform", {"aarch64", "6.1.0"}, nullptr,
       InstallMode::kNormal, "osx10-64", true, {}, nullptr},
  };
  testsupport::Sandbox sandbox;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::FakeUname uname(row.machine);
    // Empty unless the row names a file system. The fake is then made in place and lists the
    // sandbox's root as a mount of that type, which makes it the start-up volume the check looks
    // at.
    std::optional<platform::FakeMountTable> mounts;
    if (row.rootFileSystem != nullptr) {
      mounts.emplace();
      mounts->Add(sandbox.root(), row.rootFileSystem);
    }
    // A logger for each row, so that the count below cannot pick up a line from the row before.
    testing_log::RecordingLogger logger;
    workflow_fakes::FakeWorkflowContext context;
    context.application.logger = &logger;
    context.mode = row.mode;
    workflow_fakes::RecordingErrorSink errors;
    MlmApplication applicationsList(context.application);
    // Matters in kEsd mode alone: "osx10-64" on aarch64 is refused with 25 there and passes in
    // kNormal.
    applicationsList.platform = row.platform;
    SystemChecks checks(context, errors, applicationsList);

    EXPECT_EQ(checks.checkGeneralSystemRequirements(), row.met);
    EXPECT_EQ(errors.Reports(), row.errors);
    if (row.line != nullptr) {
      // The two levels are added because the rows do not say at which one a refusal is logged. The
      // sum must be 1, so a line written twice, or once at each level, fails.
      EXPECT_EQ(logger.CountStartingWith(quil::QUIL_LOG_ERROR, row.line) +
                    logger.CountStartingWith(quil::QUIL_LOG_WARN, row.line),
                1);
    }
  }
}

}  // namespace
}  // namespace workflow_test
