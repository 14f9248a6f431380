// make-payload and `local-services --payload` as real processes: the payload of a folder of packages is what the
// installer's readers take (the applications list), and the package workflow downloads, checks and unpacks a
// package from the running services; the build's own payload lists both applications; bad input is refused.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/fakes/application_context_fake.h"
#include "app/mlm_application.h"
#include "download_engine/dle_logger.h"
#include "download_engine/dle_timings.h"
#include "download_engine/fakes/short_dle_timings.h"
#include "package_manager/asset_download_handle.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "tools/local-services/tests/program.h"

namespace {

namespace fs = std::filesystem;
using namespace localservicestest;
using namespace morva::PackageDownloadManager;

// LMBRIX is its own application, Lumera and Extra share one, and LMDEMO belongs to none, so the
// tests can tell grouped packages from the product's own. With LMBRIX's segment size, the 200000
// bytes of big.bin span four segments: three full ones hold 196608 bytes and the rest starts a
// fourth.
constexpr char kDescription[] = R"(<payload>
  <package name="LMBRIX" version="5.3.0.48" application="LMBRIX" segmentSize="65536"/>
  <package name="Lumera" version="9.1.0" application="Lumera"/>
  <package name="Extra" version="9.1.1" application="Lumera"/>
  <package name="LMDEMO" version="1.0.0"/>
</payload>)";

// Bytes that do not compress, so that an archive spans several segments.
std::string Noise(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (char& byte : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes in each run and a test
    // can generate the expected content again instead of keeping it. From seed 7 the first state
    // is 3429651764.
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so the byte comes from bits 16 to
    // 23. For the state 3429651764 the shift gives 52332, whose low byte is 108.
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Each test gets its own sandbox with a complete, valid input tree, so a test changes just the
// part it is about and leaves nothing for the next one.
class PayloadTest : public testing::Test {
 protected:
  void SetUp() override {
    packages_ = sandbox_.Join("packages");
    out_ = sandbox_.Join("payload");
    // Made before make-payload runs, because the workflow test hands this still empty folder to
    // the services first and fills it afterwards.
    fs::create_directories(out_);
    testsupport::WriteFile(packages_ + "/payload.xml", kDescription);
    testsupport::WriteFile(packages_ + "/LMBRIX/lib/Library.txt", "the library's placeholder");
    testsupport::WriteFile(packages_ + "/LMBRIX/big.bin", Noise(200000, 7));
    testsupport::WriteFile(packages_ + "/LMBRIX/bin/tool", "#!/bin/sh\n");
    // Set explicitly, since a written file's mode depends on the umask and the workflow test
    // compares the unpacked mode bit for bit.
    fs::permissions(packages_ + "/LMBRIX/bin/tool", fs::perms(0755));
    // The target is relative, so the link still resolves after the package is unpacked elsewhere,
    // and the test can compare its text unchanged.
    fs::create_symlink("lib/Library.txt", packages_ + "/LMBRIX/current");
    testsupport::WriteFile(packages_ + "/Lumera/Lumera.app/Contents/Info.plist", "<plist/>");
    testsupport::WriteFile(packages_ + "/Extra/extra.txt", "extra");
    testsupport::WriteFile(packages_ + "/LMDEMO/LMDEMO.app/Contents/Info.plist", "<plist/>");
    added_ = sandbox_.Join("built-program");
    testsupport::WriteFile(added_, "built bytes");
    // Differs from the 0755 of bin/tool, so that a mode lost or replaced by a common default on
    // the way shows up.
    fs::permissions(added_, fs::perms(0700));
  }

  // make-payload for the services at `base`; its exit code.
  std::optional<int> MakePayload(const std::string& base, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--packages", packages_, "--out", out_, "--base-url", base};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::string errors;
    const std::optional<int> code = RunToEnd(MAKE_PAYLOAD_PATH, arguments, &errors);
    // Success must be silent: exit code 0 with text on standard error fails here. A nonzero code
    // or nullopt passes this line and is left to the caller's own check.
    EXPECT_TRUE(code != 0 || errors.empty()) << errors;
    return code;
  }

  testsupport::Sandbox sandbox_;
  std::string packages_;
  std::string out_;
  std::string added_;
};

TEST_F(PayloadTest, TheApplicationsListIsWhatTheInstallerReads) {
  // No services run in this test; the address is just text that has to come back at the front of
  // the manifest URL.
  ASSERT_EQ(MakePayload("https://127.0.0.1:8480"), 0);
  FakeApplicationContext context;
  MlmApplication list(context);
  ASSERT_EQ(list.parseApplicationsXml(out_ + "/applications.xml"), 0);
  EXPECT_EQ(list.bootstrapperVersion, "5.3.0.48");
  EXPECT_EQ(list.bootstrapperManifestUrl, "https://127.0.0.1:8480/packages/LMBRIX/manifest.xml");
  // Extra has the higher version 9.1.1 but the same application, so this also shows that the
  // application's version is taken from the package Lumera.
  EXPECT_EQ(list.applicationVersion, "9.1.0");
  // Every package of both applications counts; the product's own package is no application's.
  uint64_t sizes = 0;
  for (const char* name : {"LMBRIX", "Lumera", "Extra"}) {
    sizes += fs::file_size(out_ + "/" + name + "/" + name + ".zip");
  }
  EXPECT_EQ(list.totalPackageSize, sizes);
  EXPECT_NE(list.applicationXml.find("/packages/Extra/manifest.xml"), std::string::npos);
  EXPECT_TRUE(fs::exists(out_ + "/LMDEMO/manifest.xml"));
  // Read together with the line above: LMDEMO is built into the payload, yet stays out of the list
  // because its description names no application.
  EXPECT_EQ(list.applicationXml.find("LMDEMO"), std::string::npos);
}

TEST_F(PayloadTest, ThePackageWorkflowInstallsAPackageFromTheServices) {
  // The services start first, on a port of their own; the payload is made for the address they print.
  Program services({"--port", "0", "--payload", out_});
  const std::optional<std::string> base = services.FirstLine(kTimings.listening);
  ASSERT_TRUE(base.has_value()) << services.Errors();
  // The first addition creates a new path and the second names one the folder already holds. Both
  // bring the same file, so both must read "built bytes" once installed.
  ASSERT_EQ(MakePayload(*base, {"--add", "LMBRIX/bin/added=" + added_, "--add", "LMBRIX/lib/Library.txt=" + added_}),
            0);

  DleTimings timings = dle_fakes::ShortDleTimings();
  timings.progressInterval = 10ms;
  SetDleTimingsForTesting(timings);
  const std::string target = sandbox_.Join("installed");
  fs::create_directories(target);
  PDMInputStruct input;
  input.workflowKind = kWorkflowManifestUrl;
  input.initiatorUrl = *base + "/packages/LMBRIX/manifest.xml";
  input.operationLocation = target;
  input.validateSignature = false;
  {
    // The inner scope ends the handle before the timings are reset and the logger is closed below,
    // so neither changes under a running workflow.
    PdmTimings steps;
    steps.step = 2ms;
    AssetDownloadHandle handle(steps);
    ASSERT_EQ(handle.initialize(input), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    EXPECT_EQ(handle.waitForEnd(30s), PDMStatus::kCompleted);
    // The error is read after completion too: a workflow that ends as completed must not leave an
    // error behind.
    PDMErrorStruct error;
    handle.getCurrentError(error);
    EXPECT_EQ(error.errorType, 0);
  }
  ResetDleTimingsForTesting();
  while (dleLogger::isInitialised()) dleLogger::closeLogger();

  EXPECT_EQ(testsupport::ReadFile(target + "/big.bin"), Noise(200000, 7));
  // An addition takes the place of the folder's file of that name, and keeps its mode.
  EXPECT_EQ(testsupport::ReadFile(target + "/lib/Library.txt"), "built bytes");
  EXPECT_EQ(testsupport::ReadFile(target + "/bin/added"), "built bytes");
  // Masking with perms::all keeps the nine read, write and execute bits and drops set-id and
  // sticky bits from the comparison.
  EXPECT_EQ(fs::status(target + "/bin/added").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(target + "/bin/tool").permissions() & fs::perms::all, fs::perms(0755));
  // Asserted rather than expected, because read_symlink throws when the path is no link.
  ASSERT_TRUE(fs::is_symlink(target + "/current"));
  EXPECT_EQ(fs::read_symlink(target + "/current"), "lib/Library.txt");
  // ExitCode gives nullopt for a process that a signal ended, so expecting 0 demands that the
  // services handle SIGTERM and exit by themselves.
  services.Signal(SIGTERM);
  EXPECT_EQ(services.ExitCode(kTimings.exit), 0);
}

TEST(BuildPayloadTest, TheBuildsPayloadListsBothApplicationsAndTheProduct) {
  // An ordinary branch, not a preprocessor one: the rest of the test is compiled in either case,
  // so its macros must be defined even in a build that skips it.
  if (!INSTALLER_LOCAL_SERVICES_ENABLED) GTEST_SKIP() << "this build has no LOCAL environment";
  const std::string payload = LOCAL_SERVICES_BUILD_PAYLOAD;
  FakeApplicationContext context;
  MlmApplication list(context);
  ASSERT_EQ(list.parseApplicationsXml(payload + "/applications.xml"), 0);
  EXPECT_EQ(list.bootstrapperManifestUrl, std::string(LOCAL_SERVICES_BASE_URL) + "/packages/LMBRIX/manifest.xml");
  // Extra is missing here because it exists just in the fixture above. Each package needs its
  // archive, its description and a manifest whose archive URL starts with the build's own base
  // URL.
  for (const char* name : {"LMBRIX", "Lumera", "LMDEMO"}) {
    SCOPED_TRACE(name);
    const std::string folder = payload + "/" + name + "/";
    EXPECT_TRUE(fs::exists(folder + name + ".zip"));
    EXPECT_TRUE(fs::exists(folder + name + ".xml"));
    EXPECT_NE(testsupport::ReadFile(folder + "manifest.xml").find(std::string(LOCAL_SERVICES_BASE_URL) + "/packages/" +
                                                                  name + "/" + name + ".zip"),
              std::string::npos);
  }
}

TEST_F(PayloadTest, BadInputIsRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::string description;  // "" keeps the fixture's
    std::vector<std::string> arguments;
    // 1 when the packages or their description are refused, 2 when the command line itself is
    // malformed. An addition to an unknown package is therefore 1, while one whose path climbs out
    // with ".." is 2.
    int exitCode;
    std::string reason;
  };
  // Accepted as it stands by the first test; the case below appends a single slash, and even that
  // counts as a path.
  const std::string base = "https://127.0.0.1:8480";
  const Case cases[] = {
      {"no description", "-", {"--packages", sandbox_.Join("nothing"), "--out", out_}, 1, "cannot read"},
      {"a segment size the engine does not take",
       R"(<payload><package name="P" version="1" segmentSize="1024"/></payload>)",
       {"--packages", packages_, "--out", out_},
       1,
       "segmentSize 1024 is outside 65536 to 4194304"},
      {"a package without contents", R"(<payload><package name="Empty" version="1"/></payload>)",
       {"--packages", packages_, "--out", out_}, 1, "package Empty has no contents"},
      {"a name that is no path component", R"(<payload><package name="../up" version="1"/></payload>)",
       {"--packages", packages_, "--out", out_}, 1, "no usable name \"../up\""},
      {"an addition to no package", "", {"--packages", packages_, "--out", out_, "--add", "Other/x=" + added_}, 1,
       "--add names no package of the payload: Other/x"},
      {"an addition that leaves its package", "",
       {"--packages", packages_, "--out", out_, "--add", "LMBRIX/../x=" + added_}, 2,
       "--add takes PACKAGE/PATH=FILE"},
      {"a base URL with a path", "", {"--packages", packages_, "--out", out_, "--base-url", base + "/"}, 2,
       "--base-url takes a scheme and a host"},
      {"no output folder", "", {"--packages", packages_}, 2, "--packages and --out are needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both "" and "-" leave the fixture's description in place. The case with "-" points
    // --packages at a folder that was not created, so that description plays no part in it.
    if (!c.description.empty() && c.description != "-") testsupport::WriteFile(packages_ + "/payload.xml", c.description);
    std::string errors;
    EXPECT_EQ(RunToEnd(MAKE_PAYLOAD_PATH, c.arguments, &errors), c.exitCode);
    // rfind from position 0 matches at the very start or not at all, so the message has to begin
    // with the program's name.
    EXPECT_EQ(errors.rfind("make-payload: ", 0), 0u) << errors;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    // The cases share one fixture. Without this, the addition cases would run against the "../up"
    // description and fail for that name instead of their own reason.
    testsupport::WriteFile(packages_ + "/payload.xml", kDescription);
  }
}

}  // namespace
