/*
 * Tests the application context from pre-initialisation to shutdown, on files laid out under a
 * relocated root. A typical test writes the bundle's configuration and any ESD folders, makes a
 * context with Start, and compares its flags, the analytics values, the captured output and the
 * log. The fixture is a template, so the same steps run over the real components or over a fake
 * that records the calls. The context, the running executable's path and the root answer belong to
 * the whole process: tests set them before Start, and the fixture's destructor puts them back.
 */
#include "installer/application_context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "installer/installer_services.h"
#include "installer/tests/application_services_fake.h"
#include "mediator/view_mediator_ui.h"
#include "foundation/application_log_hook.h"
#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "platform/code_signature.h"
#include "platform/fakes/elevation_fake.h"
#include "platform/fakes/locale_fake.h"
#include "platform/running_executable.h"
#include "testsupport/build_signing.h"
#include "testsupport/relocated_root.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"
#include "workflow/async_product_install_manager.h"
#include "workflow/workflow_manager.h"

namespace {

namespace fs = std::filesystem;
using QUILUtils::FileUtils;

// The ESD folders are looked for beside the bundle, so MakeEsdLayout writes them directly under
// /esd.
constexpr char kBundle[] = "/esd/Install.app";
// The description of the desktop application on the installer's media.
constexpr char kApplicationInfo[] = "<application><version>9.1.0</version><platform>linux</platform></application>";

std::string Base64(const std::string& bytes) {
  std::string out;
  StringUtils::EncodeDataInBase64(bytes.data(), static_cast<int>(bytes.size()), out);
  return out;
}

// The code is put into the XML unescaped, so it must hold no markup.
std::string Config(const std::string& sapCode) {
  return "<config><sapCode>" + sapCode + "</sapCode><productName>Lumera Demo</productName></config>\n";
}

// argv for the context: the program name, then the options.
class Arguments {
 public:
  // The texts are all in place before the first pointer is taken. A later insertion could move the
  // strings and leave the pointers dangling, and a copy of the object would still point into the
  // original. The array has no closing null, so it is to be read by argc.
  explicit Arguments(std::vector<std::string> options) : texts_(std::move(options)) {
    texts_.insert(texts_.begin(), "Install");
    for (std::string& text : texts_) pointers_.push_back(text.data());
  }
  int argc() { return static_cast<int>(pointers_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// The context over the process entry's services with their real components (InstallerServices), or over the
// recording fake for the tests that still read its calls (FakeApplicationServices).
template <class Services>
class ContextTest : public ::testing::Test {
 protected:
  ContextTest() {
    // Members are built before the constructor's body, so root_ can already give the path. It is
    // set before a context exists, so that the context finds its bundle under the test's root.
    platform::SetRunningExecutablePathForTesting(root_.Path(std::string(kBundle) + "/Contents/MacOS/Install"));
  }
  ~ContextTest() override {
    // The shutdown runs while services_ and root_ still exist, since members go only after this
    // body. The reset then lets the next test make a context, and the last two calls undo what was
    // set for the process.
    ApplicationContext::shutdown();
    ApplicationContext::resetForTesting();
    ApplicationContext::setRootForTesting(std::nullopt);
    platform::SetRunningExecutablePathForTesting("");
  }

  std::string Path(const std::string& absolute) const { return root_.Path(absolute); }
  void WriteConfig(const std::string& sapCode) {
    testsupport::WriteFile(Path(std::string(kBundle) + "/Contents/Resources/config.xml"), Config(sapCode));
  }
  // The ESD layout beside the bundle: the packages folder and the product installer library.
  void MakeEsdLayout() {
    // This description can be read and there is no products.xml; tests that need something else
    // overwrite or add files after this call.
    testsupport::WriteFile(Path("/esd/packages/ApplicationInfo.xml"), kApplicationInfo);
    fs::create_directories(Path("/esd/products"));
    testsupport::WriteFile(Path("/esd/resources/MorvaHARN.so"), "library");
  }
  // A fresh context, pre-initialised with `options`.
  ApplicationContext* Start(std::vector<std::string> options, bool& result) {
    // After a shutdown getInstance gives null until resetForTesting, so both calls are needed
    // before a new context can be made.
    ApplicationContext::shutdown();
    ApplicationContext::resetForTesting();
    // The real services have no ClearCalls, and if constexpr keeps the call from being compiled
    // for them. It comes after the shutdown so that the old context's destroy calls are dropped
    // too.
    if constexpr (std::is_same_v<Services, FakeApplicationServices>) services_.ClearCalls();
    ApplicationContext* context = ApplicationContext::getInstance();
    EXPECT_NE(context, nullptr);
    // These arguments end with this function, so tests that go on to initialize build their own.
    Arguments arguments(std::move(options));
    result = context->preInitialize(arguments.argc(), arguments.argv());
    return context;
  }
  std::string Log() {
    const std::string log = root_.sandbox().logFolder() + "/ZEPH.log";
    // A log that does not exist yet reads as empty, so a search in it fails as an ordinary
    // expectation.
    return fs::exists(log) ? testsupport::ReadFile(log) : "";
  }
  std::string Folder(FileUtils::PathType kind) const {
    std::string path;
    FileUtils::GetDirectoryPath(kind, path);
    return path;
  }

  // The order of these members matters: the root is built first and destroyed last, so the
  // services and the analytics recorder live entirely inside it.
  testsupport::RelocatedRoot root_{DISKIMAGE_TOOL_PATH};
  Services services_;
  analytics_fakes::RecordingAnalytics analytics_;
  // The system's locale for these tests. It is what context->locale shows when no locale option is
  // accepted, hence the de_DE in the expectations below.
  platform::FakeLocale locale_{{"de-DE"}, "de_DE"};
};

using ApplicationContextTest = ContextTest<InstallerServices>;
using ApplicationContextCallsTest = ContextTest<FakeApplicationServices>;

// Each row lays out the files, sets whether the process counts as root, pre-initialises a context
// and compares the flags. The install mode is 0 without the ESD layout, 1 with it, and 5 with it
// and --delayLaunch=true. Option values are compared with their case: --delayLaunch=TRUE stays at
// 1, and --mode=Silent gives no silent run.
TEST_F(ApplicationContextTest, PreInitializeSetsTheRunFlagsFromTheBundleConfigurationTheEsdLayoutAndTheOptions) {
  struct Case {
    const char* name;
    std::string sapCode;
    std::vector<std::string> options;
    bool esd;
    bool root;
    // Expected.
    bool result;
    bool silent;
    bool updater;
    int installMode;
    bool child;
    bool admin;
    const char* qeltInstallMode;
    const char* stdoutText;
  };
  // The values are positional, in the order of the fields above. In the second row the layout is
  // there (true), the process is not root (false), and pre-initialisation is expected to fail
  // (false) with silent true, updater false, install mode 1, child false and admin false. The
  // analytics mode is still Fresh there, although the install mode is already 1.
  const Case cases[] = {
      {"silent ESD run as root", "KLMC", {"--mode=silent"}, true, true, true, true, false, 1, false, true, "ESD",
       "Starting installer...\n"},
      {"silent ESD run without root", "KLMC", {"--mode=silent"}, true, false, false, true, false, 1, false, false,
       "Fresh", "Starting installer...\nPlease run in admin mode. Quitting.\n"},
      {"mode compared exactly", "KLMC", {"--mode=Silent"}, true, false, true, false, false, 1, false, false, "ESD",
       ""},
      {"updater mode", "KLMC", {"--mode=MSU"}, true, true, true, true, true, 1, false, true, "MSU",
       "Starting installer...\n"},
      {"delayed launch in capitals is ESD", "KLMC", {"--delayLaunch=TRUE"}, true, false, true, false, false, 1, false,
       false, "ESD", ""},
      {"delayed launch is OEM-ESD", "KLMC", {"--delayLaunch=true"}, true, false, true, false, false, 5, false, false,
       "ESD", ""},
      {"elevated child in the ESD layout", "KLMC", {"--pipename=x"}, true, true, true, false, false, 1, true, true,
       "ESD", ""},
      {"updater's product code", "KMSU", {}, true, false, true, false, true, 1, false, false, "MSU", ""},
      {"no ESD layout: no silent run", "KLMC", {"--mode=silent"}, false, false, true, false, false, 0, false, false,
       "Fresh", ""},
      {"another product: no suite checks", "LMDEMO", {"--mode=silent", "--delayLaunch=true"}, true, false, true,
       false, false, 0, false, false, "Fresh", ""},
      {"test workflow is admin without root", "TEST", {}, false, false, true, false, false, 0, false, true, "Fresh",
       ""},
      {"no bundle configuration", "", {}, false, false, true, false, false, 0, false, false, "Fresh", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared for each row: a layout left behind would turn a later row into an
    // ESD run, and a caps marker left by a root row would show up in a row without root.
    fs::remove_all(Path("/esd"));
    fs::remove_all(Path("/var/lib/Morva/caps"));
    if (!c.sapCode.empty()) WriteConfig(c.sapCode);
    if (c.esd) {
      MakeEsdLayout();
      // One product gives one driver path, which is the 1 expected from loadDriverXmlPaths below.
      testsupport::WriteFile(Path("/esd/products/products.xml"),
                             "<Products><Product><DriverXmlPath>one/Driver.xml</DriverXmlPath></Product></Products>");
    }
    // Set ahead of Start, because pre-initialisation asks for it.
    ApplicationContext::setRootForTesting(c.root);
    // Google Test allows one capture of standard output at a time. GetCapturedStdout ends this one
    // straight after Start, so the next row can open its own.
    testing::internal::CaptureStdout();
    bool result = false;
    ApplicationContext* context = Start(c.options, result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdoutText);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(context->isSilent, c.silent);
    EXPECT_EQ(context->isUpdater, c.updater);
    EXPECT_EQ(context->installMode, c.installMode);
    EXPECT_EQ(context->isChildProcess, c.child);
    EXPECT_EQ(context->isAdmin, c.admin);
    EXPECT_EQ(context->isQrpkFlow, false);
    EXPECT_EQ(context->isTestWorkflow, c.sapCode == "TEST");
    EXPECT_EQ(QELTWrapper::getInstance()->installMode.get(), c.qeltInstallMode);
    // The applications description of the ESD packages folder reaches the workflow once the layout is checked.
    ASSERT_NE(context->workflowManager, nullptr);
    // A layout on disk is not enough: the LMDEMO row has one, yet its install mode is 0, so no
    // version and no driver paths are expected.
    EXPECT_EQ(context->workflowManager->applicationsList().applicationVersion, c.installMode != 0 ? "9.1.0" : "");
    // The ESD products folder reaches the asynchronous installs likewise: its list is the one they read.
    ASSERT_NE(context->asyncProductInstallManager, nullptr);
    EXPECT_EQ(context->asyncProductInstallManager->loadDriverXmlPaths(), c.installMode != 0 ? 1 : 0);
    // The caps marker is kept only by a process that runs as root (it is handled before the product code).
    EXPECT_EQ(fs::exists(Path("/var/lib/Morva/caps/caps.db")), c.root);
  }
}

// A silent run that cannot read what the media holds would install nothing and report success: it refuses.
TEST_F(ApplicationContextTest, ASilentEsdRunWithoutAReadableMediaDescriptionFailsPreInitialisationAndSaysWhy) {
  struct Case {
    const char* name;
    const char* description;  // nullptr: no file
  };
  // The second description is cut off after its opening tags, so the file exists but does not
  // parse. Both rows have to end with the same message.
  const Case cases[] = {{"no description", nullptr}, {"a description that is no XML", "<application><version>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("KLMC");
    MakeEsdLayout();
    // MakeEsdLayout has just written a good description, so each row must remove or overwrite it.
    if (c.description == nullptr) {
      fs::remove(Path("/esd/packages/ApplicationInfo.xml"));
    } else {
      testsupport::WriteFile(Path("/esd/packages/ApplicationInfo.xml"), c.description);
    }
    // As root the run passes the administrator check, so the refusal can come only from the
    // description.
    ApplicationContext::setRootForTesting(true);
    testing::internal::CaptureStdout();
    // Starts as true, so the false expected below must have come from preInitialize.
    bool result = true;
    Start({"--mode=silent"}, result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Starting installer...\nThe installer's packages folder holds no readable ApplicationInfo.xml. Quitting.\n");
    EXPECT_FALSE(result);
    EXPECT_NE(Log().find("No readable application info xml at " + Path("/esd/packages/ApplicationInfo.xml")),
              std::string::npos);
  }
}

TEST_F(ApplicationContextTest, QrpkAndTheUpdaterTestUseTheBundleCodeWhileEmbeddedLaunchDataMakesASuiteRun) {
  // The bundle names the sibling product; the launch data in the installer's image names the desktop application.
  const std::string source = Path("/build/src");
  testsupport::WriteFile(source + "/Install.app/Contents/Resources/config.xml", Config("QRPK"));
  testsupport::WriteFile(source + "/Install.app/Contents/MacOS/Install", "installer executable");
  testsupport::WriteFile(source + "/packages/ApplicationInfo.xml", kApplicationInfo);
  testsupport::WriteFile(source + "/resources/MorvaHARN.so", "library");
  const std::string extra = Path("/build/extra.plist");
  // The launch data is JSON, encoded as Base64 and stored under ProductDetails in a property list
  // that goes into the image when it is created. Its code, KLMC, differs from the bundle's QRPK,
  // which shows below which of the two each value came from.
  testsupport::WriteFile(extra, testsupport::StringPlist("ProductDetails", Base64(R"({"sapcode":"KLMC"})")));
  ASSERT_TRUE(testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"-root", root_.root(), "create", "-srcfolder", source,
                                                            "-volname", "Inst", "-plist", extra, Path("/build/i.dmg")}));
  // The image has to be mounted, because the context is expected to work out both the image's path
  // and the volume from where the executable runs.
  ASSERT_TRUE(testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"-root", root_.root(), "attach", Path("/build/i.dmg"),
                                                            "-mountpoint", Path("/media/Inst")}));
  // Replaces the path the fixture set, so this run starts from the mounted volume and not from
  // /esd.
  platform::SetRunningExecutablePathForTesting(Path("/media/Inst/Install.app/Contents/MacOS/Install"));
  // The MSU mode makes a silent ESD run here, and such a run fails pre-initialisation without
  // root.
  ApplicationContext::setRootForTesting(true);
  testing::internal::CaptureStdout();
  bool result = false;
  ApplicationContext* context = Start({"--mode=MSU"}, result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting installer...\n");
  EXPECT_TRUE(result);
  // The suite's code wins in the launch configuration, while isQrpkFlow below still follows the
  // code in the bundle.
  EXPECT_EQ(context->launchConfig.getSapCode(), "KLMC") << Log();
  EXPECT_TRUE(context->isQrpkFlow);
  EXPECT_FALSE(context->isTestWorkflow);
  EXPECT_EQ(context->installMode, 1);
  EXPECT_TRUE(context->isSilent);
  // The expected path is made canonical, so a symbolic link in the test's root does not make the
  // two differ.
  EXPECT_EQ(context->diskImagePath, fs::canonical(Path("/build/i.dmg")).string());
  EXPECT_EQ(context->mountedVolumePath, Path("/media/Inst"));
  // The context goes first, so it never works over a volume that has been detached.
  ApplicationContext::shutdown();
  testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"-root", root_.root(), "detach", Path("/media/Inst"), "-quiet"});
}

TEST_F(ApplicationContextTest, TheLocaleOptionIsTakenOnlyAsALocaleCode) {
  WriteConfig("LMDEMO");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* locale;
  };
  // The value en_US/x begins with a valid code, so its row shows that the whole text is checked
  // and not just the start. A refused option does not fail the run; the system's locale is used in
  // its place.
  const Case cases[] = {
      {"a locale code", {"--locale=fr_FR"}, "fr_FR"},
      {"a path", {"--locale=../../etc/x"}, "de_DE"},
      {"a name with a slash", {"--locale=en_US/x"}, "de_DE"},
      {"none", {}, "de_DE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool result = false;
    ApplicationContext* context = Start(c.options, result);
    EXPECT_TRUE(result);
    EXPECT_EQ(context->locale, c.locale);
  }
  EXPECT_NE(Log().find("Ignoring the locale option \"../../etc/x\": not a locale code"), std::string::npos);
}

// Each row puts a library and an answer file in place, then asks for the installed version. The
// rows follow the stages that can fail: the signature, the library's entry points, its reference,
// the XML of the answer and the search for the MLMC package. Success gives the version; a failure
// gives false and a warning that names the stage.
TEST_F(ApplicationContextTest, TheInstalledVersionComesOnlyFromTheMakersLibraryAndItsAnswer) {
  testsupport::ScopedBuildSigningTrust trust;
  ASSERT_TRUE(trust.ok());
  const std::string library = Folder(FileUtils::PATH_DESKTOP_COMMON) + "/Core/MorvaHARN.so";
  const std::string scenario = Folder(FileUtils::PATH_LUMERA_UTILITY) + "/harn-installed-packages.xml";
  const std::string installed =
      "<package_installation_info><installed_package_element><name>MLMC</name><version>5.3.1.2</version>"
      "</installed_package_element></package_installation_info>";
  testsupport::TestSigningAuthority stranger(root_.sandbox().Join("stranger"), "Stranger Root");
  ASSERT_TRUE(stranger.ok());

  struct Case {
    const char* name;
    // Placing is a function and not done in the table, because it has to run after the row's
    // clean-up.
    std::function<void()> place;
    std::string answer;  // the scenario file's text; "-" for none
    const char* version;
    const char* warning;
  };
  // An ASSERT inside a lambda returns from the lambda only, so a failed placement is reported
  // while the row itself goes on.
  auto signedLibrary = [&] { ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY, library)); };
  const Case cases[] = {
      {"signed by the maker", signedLibrary, installed, "5.3.1.2", nullptr},
      {"unsigned",
       [&] {
         fs::create_directories(fs::path(library).parent_path());
         fs::copy_file(HARN_STAND_IN_LIBRARY, library, fs::copy_options::overwrite_existing);
       },
       installed, nullptr, "Failed to load HARN library at path: "},
      {"changed after signing",
       [&] {
         signedLibrary();
         // One zero byte is added after signing, so the file no longer matches its signature
         // although its original content is all there.
         std::ofstream(library, std::ios::binary | std::ios::app) << '\0';
       },
       installed, nullptr, "Failed to load HARN library at path: "},
      {"signed by someone else",
       [&] {
         fs::create_directories(fs::path(library).parent_path());
         fs::copy_file(HARN_STAND_IN_LIBRARY, library, fs::copy_options::overwrite_existing);
         std::string error;
         ASSERT_TRUE(platform::SignFile(library, stranger.Issue("Someone Else Incorporated"), error)) << error;
         // The stranger's root is made the trusted one, so the signature itself holds and the
         // signer's name is left as the reason to refuse the library.
         platform::SetCodeSigningTrustAnchorsForTesting(stranger.rootPem());
       },
       installed, nullptr, "Failed to load HARN library at path: "},
      {"without an entry point",
       [&] { ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_INCOMPLETE_LIBRARY, library)); }, installed,
       nullptr, "Invalid HARN library at path: "},
      {"library reference refused", signedLibrary, "-", nullptr, "error in harn_createLibraryRef"},
      {"answer not XML", signedLibrary, "<package_installation_info>", nullptr, "invalid xml"},
      {"no desktop application package", signedLibrary,
       "<package_installation_info><installed_package_element><name>OTHER</name><version>1</version>"
       "</installed_package_element></package_installation_info>",
       nullptr, "no package for 'MLMC' found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Library, signature and answer are removed for each row, so an unsigned library cannot stand
    // beside a signature from an earlier one. Removing a file that does not exist is no error,
    // which the first row relies on.
    fs::remove(library);
    fs::remove(library + ".p7s");
    fs::remove(scenario);
    // Set back for each row and before place: the row signed by someone else changes the trusted
    // root, and the rows after it need the maker's library accepted again to reach their own
    // failures.
    platform::SetCodeSigningTrustAnchorsForTesting(testsupport::ReadFile(testsupport::BuildSigningRootPath()));
    c.place();
    if (c.answer != "-") testsupport::WriteFile(scenario, c.answer);
    bool started = false;
    ApplicationContext* context = Start({}, started);
    std::string version;
    EXPECT_EQ(context->getInstalledApplicationVersion(version), c.version != nullptr);
    if (c.version != nullptr) {
      EXPECT_EQ(version, c.version);
    }
    ApplicationContext::shutdown();
    const std::string log = Log();
    if (c.warning != nullptr) {
      EXPECT_NE(log.rfind(std::string("getInstalledApplicationVersion: ") + c.warning), std::string::npos) << log;
    }
    // Three rows expect the same text about loading the library, so without a new log a row could
    // pass on a line written by an earlier one.
    fs::remove(root_.sandbox().logFolder() + "/ZEPH.log");
  }
}

TEST_F(ApplicationContextTest, AnInstalledDesktopApplicationMakesTheRunAnUpdateWithItsVersion) {
  testsupport::ScopedBuildSigningTrust trust;
  ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY,
                                           Folder(FileUtils::PATH_DESKTOP_COMMON) + "/Core/MorvaHARN.so"));
  testsupport::WriteFile(Folder(FileUtils::PATH_LUMERA_UTILITY) + "/harn-installed-packages.xml",
                         "<package_installation_info><installed_package_element><name>MLMC</name>"
                         "<version>5.2.0.7</version></installed_package_element></package_installation_info>");
  // The KLMC code together with the layout makes this an ESD run; the version found through the
  // library turns ESD into ESD-Update. Start alone brings this about, since initialize is not
  // called.
  WriteConfig("KLMC");
  MakeEsdLayout();
  bool result = false;
  Start({}, result);
  EXPECT_TRUE(result);
  EXPECT_EQ(QELTWrapper::getInstance()->installMode.get(), "ESD-Update");
  EXPECT_EQ(QELTWrapper::getInstance()->versionOnMachine.get(), "5.2.0.7");
  EXPECT_TRUE(RavixWrapper::getInstance()->isUpdate.load());
  EXPECT_EQ(RavixWrapper::getInstance()->installedVersion.get(), "5.2.0.7");
}

// The interactive rows of the table below over the real components, as root: the gateway's start is the elevation
// prompt it skips (and the privileged helper it starts for itself, here only recorded, and refused).
TEST_F(ApplicationContextTest, InitializeMakesTheInteractiveMediatorAndStartsTheGatewayUnlessItWaitsForConsent) {
  // This asks for the real user, not the answer set by setRootForTesting, so the test is skipped
  // when it does not really run as root.
  if (geteuid() != 0) GTEST_SKIP() << "as another user the gateway asks for the elevated copy instead";
  WriteConfig("LMDEMO");
  platform::FakeElevation elevation;
  elevation.helperStatus = platform::kElevationUnavailable;
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool gatewayStarted;
  };
  const Case cases[] = {
      {"interactive", {"--locale=en_US"}, true},
      {"interactive, consent first", {"--locale=en_US", "--test=nujm1"}, false},
      {"locale without a dictionary", {"--locale=xx_YY"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its records across rows, so the count before the row is subtracted further
    // down.
    const size_t helperStarts = elevation.HelperStarts().size();
    bool started = false;
    ApplicationContext* context = Start(c.options, started);
    // Taken after Start, so that only events sent by initialize are looked at. With 6 events
    // before and 9 after, the search covers the seventh to the ninth.
    const size_t eventsBefore = analytics_.Events("qelt").size();
    Arguments arguments(c.options);
    EXPECT_TRUE(context->initialize(arguments.argc(), arguments.argv()));
    EXPECT_NE(dynamic_cast<ViewMediatorUI*>(context->viewMediator), nullptr);
    const std::vector<analytics_fakes::RecordedAnalyticsEvent> events = analytics_.Events("qelt");
    const bool promptSkipped =
        std::any_of(events.begin() + static_cast<long>(eventsBefore), events.end(),
                    [](const analytics_fakes::RecordedAnalyticsEvent& event) {
                      return event.Property("eventType") == "brix-security-prompt-skipped";
                    });
    EXPECT_EQ(promptSkipped, c.gatewayStarted);
    EXPECT_EQ(elevation.HelperStarts().size() - helperStarts, c.gatewayStarted ? 1u : 0u);
    // The bundle has no dictionary: the interactive mediator's is the fallback locale's.
    EXPECT_EQ(context->locale, "en_US");
  }
}

// The fake decides how the gateway's start ends, so failures can be tested without elevation. A
// failed start still lets initialize succeed when the run is interactive and the services say the
// page shows the reason; for a child it fails either way. The consent flag holds the gateway back
// in an interactive run, but not in a child.
TEST_F(ApplicationContextCallsTest, InitializeMakesTheMediatorForTheRunAndStartsTheGatewayUnlessItWaitsForConsent) {
  WriteConfig("LMDEMO");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool gatewayAnswer;
    bool result;
    bool silentMediator;
    bool gatewayStarted;
    const char* locale;
    // The default lets rows leave this value out; they then count as not shown on the page.
    bool shownOnPage = false;  // the services say the page tells why the gateway failed
  };
  const Case cases[] = {
      // The window opens to say why nobody was asked for the elevation, or why it was refused.
      {"interactive, a failed start the page shows", {"--locale=en_US"}, false, true, false, true, "en_US", true},
      {"interactive, a failed start the page does not show", {"--locale=en_US"}, false, false, false, true, "en_US"},
      {"elevated child, whatever the services say", {"--pipename=p"}, false, false, true, true, "de_DE", true},
      {"elevated child with the flag", {"--pipename=p", "--test=nujm1"}, true, true, true, true, "de_DE"},
      {"gateway fails", {"--pipename=p"}, false, false, true, true, "de_DE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApplicationServices::Answers answers;
    answers.initMessageGateway = c.gatewayAnswer;
    answers.gatewayFailureShownOnPage = c.shownOnPage;
    // The answers are set before Start makes the new context, so the whole row runs with them.
    services_.SetAnswers(answers);
    bool started = false;
    ApplicationContext* context = Start(c.options, started);
    Arguments arguments(c.options);
    EXPECT_EQ(context->initialize(arguments.argc(), arguments.argv()), c.result);
    EXPECT_EQ(services_.SilentMediator(), c.silentMediator);
    EXPECT_EQ(services_.Called("InitMessageGateway"), c.gatewayStarted);
    // The dictionary is loaded once for the interactive mediator and not at all for the silent
    // one. A child therefore keeps the system's de_DE, while the interactive rows show the en_US
    // they asked for.
    EXPECT_EQ(services_.CallsNamed("loadLocalisationDictionary").size(), c.silentMediator ? 0u : 1u);
    EXPECT_EQ(context->locale, c.locale);
  }
  EXPECT_NE(Log().find("Failed to initialize message gateway."), std::string::npos);
}

TEST_F(ApplicationContextTest, TheTemporaryFolderIsMadeOncePrivatelyRetriedAfterAFailureAndRemovedAtShutdown) {
  WriteConfig("LMDEMO");
  bool result = false;
  Start({}, result);
  // Without the temporary folder nothing can be made, and the next call tries again.
  fs::create_directories(Path("/tmp"));
  // Moving the folder away makes the creation fail whatever the user's rights. The call must then
  // give an empty string and not remember the failure, so that it works once the folder is back.
  fs::rename(Path("/tmp"), Path("/tmp-away"));
  EXPECT_EQ(ApplicationContext::getTempExtractionPath(), "");
  fs::rename(Path("/tmp-away"), Path("/tmp"));
  const std::string first = ApplicationContext::getTempExtractionPath();
  ASSERT_FALSE(first.empty());
  // The second call returns the folder already made, so callers share one folder for the run.
  EXPECT_EQ(ApplicationContext::getTempExtractionPath(), first);
  EXPECT_EQ(fs::path(first).parent_path(), fs::path(Path("/tmp")));
  struct stat status {};
  // lstat does not follow a symbolic link, so a link put in place of the folder would fail the
  // directory test.
  ASSERT_EQ(lstat(first.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask 07777 takes in the set-id and sticky bits as well, so the mode must be exactly 0700:
  // the owner and nobody else.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // A file in a subfolder makes the folder non-empty, so shutdown has to remove the whole tree.
  testsupport::WriteFile(first + "/part/file", "extracted");
  ApplicationContext::shutdown();
  EXPECT_FALSE(fs::exists(first));
  const std::string log = Log();
  EXPECT_NE(log.find("Failed to created directory in temp."), std::string::npos);
}

TEST_F(ApplicationContextCallsTest, ShutdownEndsTheWorkflowFirstThenTheRestAndLeavesNoContext) {
  WriteConfig("LMDEMO");
  bool result = false;
  ApplicationContext* context = Start({}, result);
  Arguments arguments({});
  ASSERT_TRUE(context->initialize(arguments.argc(), arguments.argv()));
  // Drops the calls made while the context was set up, so the list compared below holds the
  // shutdown alone.
  services_.ClearCalls();
  ApplicationContext::shutdown();
  // The order is the point of the test. Waiting threads are released before the workflow, whose
  // end waits for its threads, and the workflow goes before the components it may still use. The
  // user profile is last, because the survey and the carousel are made with a reference to it.
  const std::vector<std::string> expected = {
      "shutdownStarted",
      "destroy:WorkflowManager",
      "destroy:MessageGateway",
      "destroy:SurveyManager",
      "destroy:ViewMediatorUI",
      "destroy:LMIMMessageManager",
      "destroy:PersonalizedCarouselManager",
      "destroy:AsyncProductInstallManager",
      "destroy:TAVOUserProfile",
  };
  EXPECT_EQ(services_.Calls(), expected);
  EXPECT_EQ(ApplicationContext::getInstance(), nullptr);
  EXPECT_EQ(getRegisteredApplicationContext(), nullptr);
  const std::string log = Log();
  // Both texts are checked for presence first, since npos would make the comparison of positions
  // meaningless.
  const size_t start = log.find("Workflow start. Version: 5.3.0.48");
  const size_t end = log.find("Workflow end. Version: 5.3.0.48");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(start, end);
  // A second shutdown changes nothing; a new context can be made only after the test's reset.
  ApplicationContext::shutdown();
  ApplicationContext::resetForTesting();
  EXPECT_NE(ApplicationContext::getInstance(), nullptr);
}

// The proxy credentials are one record: the page's thread replaces both texts while the workflow, the gateway's
// reader and the services read them, and every read is a user name with its own password.
TEST_F(ApplicationContextTest, TheProxyCredentialsAreOneRecordThatEveryThreadReadsWhole) {
  WriteConfig("LMDEMO");
  bool result = false;
  Start({}, result);
  ApplicationContext* context = ApplicationContext::getInstance();
  ASSERT_NE(context, nullptr);
  std::atomic<bool> done{false};
  // Each write uses one digit, i % 7, for both texts, so a user name and a password from the same
  // write end in the same 64 characters.
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      // Long enough that a torn copy could not pass for a whole one.
      const std::string n = std::to_string(i % 7);
      context->proxyCredentials.set("user-" + std::string(64, n[0]), "password-" + std::string(64, n[0]));
    }
    done = true;
  });
  int reads = 0;
  // The test on reads makes the loop run at least once, even when the writer has finished before
  // the first pass.
  while (!done.load() || reads == 0) {
    const ProxyCredentials read = context->proxyCredentials.get();
    // Until the first write lands the record is empty and there is nothing to compare.
    if (!read.userName.empty()) {
      // The prefixes are cut off, 5 characters of user- and 9 of password-, which leaves the two
      // runs of digits to be compared.
      ASSERT_EQ(read.userName.substr(5), read.password.substr(9)) << "a user name with another write's password";
    }
    ++reads;
  }
  writer.join();
  // The last write has i = 19999, and 19999 = 7 * 2857, so its digit is 0. The join before this
  // line makes sure that write is done.
  EXPECT_EQ(context->contextInterface().getProxyUserName(), "user-" + std::string(64, '0'));
  EXPECT_EQ(context->contextInterface().getProxyPassword(), "password-" + std::string(64, '0'));
}

// Each line through the hook carries the hook's domain as its sub-domain, its tag as the component, and the code
// and the domain as the two extras, at every level.
TEST_F(ApplicationContextTest, TheLogHookWritesEachLineWithItsOwnTagDomainAndCodeAndNothingOnceTheContextIsGone) {
  WriteConfig("LMDEMO");
  bool result = false;
  Start({}, result);
  // The pointer is taken while the context lives and used again after the shutdown, as code that
  // had stored it would do.
  ApplicationLogHookFn hook = QUILUtils::ApplicationLogHook();
  ASSERT_NE(hook, nullptr);
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    // Four threads write 50 lines each under their own tag, so lines that got mixed would show a
    // tag that does not fit their text.
    writers.emplace_back([hook, i] {
      const std::string tag = "Writer" + std::to_string(i);
      for (int line = 0; line < 50; ++line) {
        // INFO and WARN in turn: the code is kept below WARN too.
        hook(line % 2 == 0 ? 30 : 40, QUILUtils::kApplicationLogDomain, tag.c_str(), "", "Code", "hook-line %d of %s",
             line, tag.c_str());
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ApplicationContext::shutdown();
  // The call itself has to be harmless without a context; the last expectation checks that its
  // text never reached the log.
  hook(40, QUILUtils::kApplicationLogDomain, "After", "", "", "written after shutdown");
  const std::string log = Log();
  size_t start = 0;
  int lines = 0;
  while ((start = log.find("hook-line ", start)) != std::string::npos) {
    // On the first line of the log rfind gives npos, and npos + 1 wraps round to 0, which is the
    // right start.
    const size_t lineStart = log.rfind('\n', start) + 1;
    const std::string line = log.substr(lineStart, log.find('\n', start) - lineStart);
    // The message ends with the writer's tag, so the last word of the line says which component
    // the line must carry.
    const std::string tag = line.substr(line.rfind(' ') + 1);
    EXPECT_NE(line.find(" | ZEPHB | " + tag + " | Code | ZEPHB | "), std::string::npos) << line;
    ++lines;
    // Five characters are enough to leave the match just handled, and still fall short of the next
    // one.
    start += 5;
  }
  // 4 writers with 50 lines each make 200, so a line lost or torn under concurrent writing changes
  // the count.
  EXPECT_EQ(lines, 200);
  EXPECT_EQ(log.find("written after shutdown"), std::string::npos);
}

}  // namespace
