// The built installer, run as a process in each way it is started, meeting the test's folder as its system and
// home folders (testsupport/private_root.h). What a run executes (the bundle, the disk-image tool) is copied into
// the test's folder first, so the tests run from a build folder anywhere, also below a folder the run replaces.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <string>
#include <map>
#include <thread>
#include <utility>

#include "installer/tests/entry_test_support.h"
#include "foundation/comm_bridge_impl.h"
#include "foundation/string_utils.h"
#include "platform/run_tool.h"
#include "testsupport/forked_child.h"
#include "workflow/peer_channel.h"
#include "testsupport/hostile_user.h"
#include "testsupport/test_signing_authority.h"
#include "testsupport/private_root.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using entrytest::BundleConfig;
using entrytest::PlaceBundle;
using testsupport::ProgramResult;
using testsupport::RunInPrivateRoot;

constexpr char kLaunchJson[] = R"({"sapcode":"LMDEMO","productName":"Lumera Demo"})";
constexpr char kStartBanner[] = "Workflow start. Version: 5.3.0.48";
constexpr char kEndBanner[] = "Workflow end. Version: 5.3.0.48";
// The description of the desktop application on the installer's media.
constexpr char kApplicationInfo[] = "<application><version>9.1.0</version><platform>linux</platform></application>";
// The disk-image tool as the runs meet it.
constexpr char kDiskImageTool[] = "/opt/test-tools/diskimage";

class InstallExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testsupport::PrivateRootSkipReason({});
    if (!reason.empty()) GTEST_SKIP() << reason;
    sandbox_ = std::make_unique<testsupport::Sandbox>(entrytest::PrivateRootSandbox());
    fs::create_directories(Path("/opt/test-tools"));
    fs::copy_file(DISKIMAGE_TOOL_PATH, Path(kDiskImageTool));
  }
  void TearDown() override {
    if (!sandbox_) return;
    // Attached volumes are unpacked read-only.
    testsupport::MakeTreeWritable(sandbox_->folder());
  }

  std::string Path(const std::string& inside) const { return sandbox_->Path(inside); }
  std::string Log() const {
    const std::string log = sandbox_->logFolder() + "/ZEPH.log";
    return fs::exists(log) ? testsupport::ReadFile(log) : "";
  }
  ProgramResult Run(const std::vector<std::string>& argv,
                    testsupport::PrivateRootProgram::Options options = testsupport::PrivateRootProgram::Options()) {
    return RunInPrivateRoot(sandbox_->root(), argv, std::move(options));
  }
  // A disk image of a folder holding the bundle (with `config`) and a launch data entry, attached where the
  // program meets it as /media/Inst.
  void AttachInstallerImage(const std::string& config) {
    PlaceBundle(*sandbox_, "/tmp/image-source/Install.app", config);
    const std::string extra = Path("/tmp/extra.plist");
    std::string details;
    StringUtils::EncodeDataInBase64(kLaunchJson, static_cast<int>(sizeof(kLaunchJson) - 1), details);
    testsupport::WriteFile(extra, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                  "<key>ProductDetails</key><string>" + details + "</string></dict></plist>\n");
    ASSERT_TRUE(testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"create", "-srcfolder", Path("/tmp/image-source"),
                                                              "-volname", "Inst", "-plist", extra, Path("/tmp/inst.dmg")}));
    const ProgramResult attach =
        Run({kDiskImageTool, "attach", "/tmp/inst.dmg", "-nobrowse", "-readonly", "-mountpoint", "/media/Inst"});
    ASSERT_EQ(attach.exitCode, 0) << attach.err << attach.error;
  }

  std::unique_ptr<testsupport::Sandbox> sandbox_;
};

TEST_F(InstallExecutableTest, AnExtractionRunWritesTheImagesLaunchDataOrSaysThereIsNone) {
  AttachInstallerImage(BundleConfig("LMDEMO"));
  // Another bundle (an equal copy outside the image would count as the image's own, relocated).
  const std::string outside = PlaceBundle(*sandbox_, "/tmp/plain/Install.app", BundleConfig("LMOTHER"));
  struct Case {
    const char* name;
    std::string executable;
    std::string out;
    std::string file;  // "" : no file is made
  };
  const Case cases[] = {
      {"inside the installer's image", "/media/Inst/Install.app/Contents/MacOS/Install", "", kLaunchJson},
      {"outside any image", outside, "Embedded data not found.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("/tmp/out.json"));
    const ProgramResult result = Run({c.executable, "--extractEmbeddedData=1", "--outputPath=/tmp/out.json"});
    EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
    EXPECT_EQ(result.out, c.out);
    if (c.file.empty()) {
      EXPECT_FALSE(fs::exists(Path("/tmp/out.json")));
    } else {
      EXPECT_EQ(testsupport::ReadFile(Path("/tmp/out.json")), c.file);
    }
  }
  EXPECT_NE(Log().find(kEndBanner), std::string::npos);

  // As root for a user (the elevation tool's caller), the output is written with the rights of whoever can change
  // its folder: a file of root's that the command line names is not written over.
  if (geteuid() != 0) return;
  const std::string rootFile = "/var/lib/Morva/out.json";
  testsupport::WriteFile(Path(rootFile), "root's");
  testsupport::PrivateRootProgram::Options forUser;
  forUser.environment["PKEXEC_UID"] = std::to_string(testsupport::kHostileUid);
  const ProgramResult refused = Run({"/media/Inst/Install.app/Contents/MacOS/Install", "--extractEmbeddedData=1",
                                     "--outputPath=" + rootFile},
                                    forUser);
  EXPECT_EQ(refused.exitCode, 1) << refused.err << refused.error;
  EXPECT_EQ(testsupport::ReadFile(Path(rootFile)), "root's");
}

// The hand-over: the desktop application is installed and the image's launch data names another product. The run
// launches the installed desktop application for the console user with the product information and ends with it;
// the desktop application's stand-in (started as root here: the console user is the test's own) installs the
// product as its applet's scenario says.
TEST_F(InstallExecutableTest, AHandOverLaunchesTheInstalledDesktopApplicationWhichInstallsTheProduct) {
  AttachInstallerImage(BundleConfig("LMDEMO"));
  const std::string app = "/opt/Utilities/Morva Lumera/MLM/Lumera.app/Contents/MacOS/Lumera";
  fs::create_directories(fs::path(Path(app)).parent_path());
  fs::copy_file(DESKTOP_APP_STAND_IN, Path(app));
  fs::permissions(Path(app), fs::perms(0755));
  const std::string scenario = Path("/var/lib/Morva/Morva Desktop Common/Applets/AppsPanel_BL/scenario.xml");
  fs::create_directories(fs::path(scenario).parent_path());
  testsupport::WriteFile(scenario, "<scenario><install product=\"LMDEMO\" version=\"1.0.0\" "
                                   "folder=\"Morva/Lumera Demo\"/></scenario>");
  testsupport::PrivateRootProgram::Options options;
  options.environment["PKEXEC_UID"] = std::to_string(geteuid());

  const ProgramResult result = Run({"/media/Inst/Install.app/Contents/MacOS/Install"}, options);

  EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
  const std::string log = Log();
  EXPECT_TRUE(entrytest::LogHas(log, "Main", "Running as: hand-over")) << log;
  EXPECT_TRUE(entrytest::LogHas(log, "WorkflowManager", "Launching Morva Lumera")) << log;
  // Waited for: the desktop application has recorded its start, once it had dealt with the product.
  ASSERT_NE(testsupport::ReadFile(Path(app + ".record")).find("\nend\n"), std::string::npos);
  const std::string record = testsupport::ReadFile(Path(app + ".record"));
  EXPECT_NE(record.find("\narg=--appletID=AppsPanel_BL\narg=--appletVersion=1.0\narg=--inputXmlPath="),
            std::string::npos) << record;
  EXPECT_EQ(record.find("--helperBridgeName="), std::string::npos) << record;
  EXPECT_EQ(record.find("--showwindow"), std::string::npos) << record;
  EXPECT_NE(record.find("<SAPCode>LMDEMO</SAPCode>"), std::string::npos) << record;
  EXPECT_NE(record.find("\nhandOver=installed LMDEMO\n"), std::string::npos) << record;
  EXPECT_NE(testsupport::ReadFile(Path("/opt/Morva/Lumera Demo/LMDEMO.app/Contents/version.xml"))
                .find("<version>1.0.0</version>"),
            std::string::npos);
}

TEST_F(InstallExecutableTest, ACleanUpRunWaitsForItsParentThenDetachesDeletesTheImageAndItsOwnFolder) {
  AttachInstallerImage(BundleConfig("KLMC"));
  const std::string guid = entrytest::GuidName();
  fs::create_directories(Path("/tmp/" + guid));
  fs::permissions(Path("/tmp/" + guid), fs::perms::owner_all);
  const std::string copy = PlaceBundle(*sandbox_, "/tmp/" + guid + "/Install.app", BundleConfig("KLMC"));

  // The parent: a process that lives until the test lets it end.
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  testsupport::ForkedChild parent([&](int) {
    close(release[1]);
    char byte;
    ssize_t n = read(release[0], &byte, 1);
    (void)n;
  });
  close(release[0]);

  testsupport::PrivateRootProgram cleanup(
      sandbox_->root(), {copy, "--parentPID=" + std::to_string(parent.pid), "--volumeName=/media/Inst",
                         "--deleteDmgPath=/tmp/inst.dmg"});
  ASSERT_TRUE(cleanup.started());
  ASSERT_TRUE(entrytest::WaitForFileText(sandbox_->logFolder() + "/ZEPH.log", "Running as: clean-up"));
  // While the parent lives nothing is detached or deleted.
  EXPECT_TRUE(fs::exists(Path("/media/Inst/Install.app")));
  EXPECT_TRUE(fs::exists(Path("/tmp/inst.dmg")));

  close(release[1]);
  const ProgramResult result = cleanup.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
  EXPECT_TRUE(entrytest::WaitUntilGone(Path("/media/Inst"))) << "the volume was not detached";
  EXPECT_FALSE(fs::exists(Path("/tmp/inst.dmg")));
  EXPECT_FALSE(fs::exists(Path("/tmp/" + guid)));
  // The tool's own records, read through its relocated root: nothing is attached any more.
  const platform::ToolRun listed = platform::RunTool({DISKIMAGE_TOOL_PATH, "-root", sandbox_->root(), "info", "-plist"}, true);
  EXPECT_EQ(listed.exitStatus, 0);
  EXPECT_EQ(listed.output.find("/media/Inst"), std::string::npos) << listed.output;
  const std::string log = Log();
  EXPECT_NE(log.find("Invoking auto delete of installer dmg file"), std::string::npos);
  EXPECT_NE(log.find("Successfully deleted installer dmg file"), std::string::npos);
}

// The real workflow runs in the silent run up to the product installer library, which here is not signed: the
// run stops there with the library's error as its exit status and message.
TEST_F(InstallExecutableTest, ASilentRunInTheEsdLayoutRunsTheWorkflowAsRootAndEndsWithItsError) {
  const std::string executable = PlaceBundle(*sandbox_, "/tmp/esd/Install.app", BundleConfig("KLMC"));
  testsupport::WriteFile(Path("/tmp/esd/packages/ApplicationInfo.xml"), kApplicationInfo);
  fs::create_directories(Path("/tmp/esd/products"));
  testsupport::WriteFile(Path("/tmp/esd/resources/MorvaHARN.so"), "library");
  const ProgramResult result = Run({executable, "--mode=silent"});
  const std::string log = Log();
  EXPECT_EQ(result.exitCode, 42) << result.err << result.error << log;
  EXPECT_EQ(result.out, "Starting installer...\nInstallation failed with error code: 42\n");
  EXPECT_TRUE(fs::is_regular_file(Path("/var/lib/Morva/caps/caps.db")));
  const std::pair<const char*, const char*> lines[] = {
      {"ApplicationContext", kStartBanner},
      {"Main", "Running as: silent"},
      {"WorkflowManager", "Performing operations for state: DOWNLOAD_AND_LOAD_HARN"},
      {"WorkflowManager", "could not get the CANameChain of the library /tmp/esd/resources/MorvaHARN.so"},
      {"WorkflowManager", "Performing operations for state: TERMINATE_BRIX"},
      {"ApplicationContext", kEndBanner},
  };
  for (const auto& [component, text] : lines) EXPECT_TRUE(entrytest::LogHas(log, component, text)) << text;
}

TEST_F(InstallExecutableTest, AHelperReBlessAsRootInstallsTheBundlesHelperWithItsSignature) {
  const std::string executable = PlaceBundle(*sandbox_, "/tmp/bless/Install.app", BundleConfig("KLMC"));
  const ProgramResult result = Run({executable, "--mode=blessHelper"});
  EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
  const std::string installed = Path("/usr/local/libexec/com.morva.mlm.installer.v2");
  ASSERT_TRUE(fs::is_regular_file(installed));
  EXPECT_EQ(testsupport::ReadFile(installed),
            testsupport::ReadFile(Path("/tmp/bless/Install.app/Contents/Resources/com.morva.mlm.installer.v2")));
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  if (INSTALLER_LOCAL_SERVICES_ENABLED) {
    EXPECT_TRUE(fs::is_regular_file(installed + ".p7s"));
  }
  // Its polkit action beside it names the installed copy, as pkexec is given it.
  const std::string action = Path("/usr/share/polkit-1/actions/com.morva.mlm.installer.v2.policy");
  ASSERT_TRUE(fs::is_regular_file(action));
  EXPECT_NE(testsupport::ReadFile(action).find(">/usr/local/libexec/com.morva.mlm.installer.v2<"), std::string::npos);
  EXPECT_TRUE(entrytest::LogHas(Log(), "Main", "Running as: helper re-bless"));
  EXPECT_FALSE(entrytest::LogHas(Log(), "ApplicationContext", "Workflow started"));
}

TEST_F(InstallExecutableTest, RunsThatNeedRootEndWithOneWithoutIt) {
  // Run as an unprivileged user, whose home is no folder of the test's: such a run writes no log.
  const std::string executable = PlaceBundle(*sandbox_, "/tmp/norootesd/Install.app", BundleConfig("KLMC"));
  testsupport::WriteFile(Path("/tmp/norootesd/packages/ApplicationInfo.xml"), kApplicationInfo);
  testsupport::WriteFile(Path("/tmp/norootesd/resources/MorvaHARN.so"), "library");
  struct Case {
    const char* name;
    std::string option;
    std::string out;
  };
  const Case cases[] = {
      {"silent ESD run", "--mode=silent", "Starting installer...\nPlease run in admin mode. Quitting.\n"},
      {"helper re-bless", "--mode=blessHelper", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PrivateRootProgram::Options options;
    options.user = std::make_pair(testsupport::kHostileUid, testsupport::kHostileGid);
    const ProgramResult result = Run({executable, c.option}, options);
    EXPECT_EQ(result.exitCode, 1) << result.err << result.error;
    EXPECT_EQ(result.out, c.out);
  }
  EXPECT_FALSE(fs::exists(Path("/var/lib/Morva/caps/caps.db")));
}

TEST_F(InstallExecutableTest, AnInteractiveRunLoadsItsPageWhichStartsTheWorkflowAndNeedsADisplay) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display (the test command runs under Xvfb)";
  const std::string executable = PlaceBundle(*sandbox_, "/tmp/interactive/Install.app", BundleConfig("LMDEMO"));
  const std::string log = sandbox_->logFolder() + "/ZEPH.log";

  // Without a display the run ends at once, after the helper was started for it.
  {
    testsupport::PrivateRootProgram::Options options;
    options.environment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    const ProgramResult result = Run({executable, "--environment=LOCAL"}, options);
    EXPECT_EQ(result.exitCode, 1) << result.err << result.error;
    EXPECT_NE(result.err.find("Cannot open a display.\n"), std::string::npos) << result.err;
    EXPECT_TRUE(entrytest::LogHas(Log(), "Main", "Running as: interactive"));
    EXPECT_NE(Log().rfind(kEndBanner), std::string::npos);
  }
  fs::remove(log);

  // Under the display the window loads the bundle's page; its "documentReady" starts the workflow, which takes its
  // first steps (the local services are not running: the network check finds no network, and the error waits for
  // the user). The test then ends the run.
  testsupport::PrivateRootProgram::Options options;
  options.environment = {{"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}};
  testsupport::PrivateRootProgram run(sandbox_->root(), {executable, "--environment=LOCAL"}, options);
  ASSERT_TRUE(run.started());
  EXPECT_TRUE(entrytest::WaitForFileText(log, "Performing operations for state: CHECK_FOR_NETWORK")) << Log();
  EXPECT_EQ(waitpid(run.pid(), nullptr, WNOHANG), 0) << "the run ended on its own";
  kill(run.pid(), SIGTERM);
  run.Wait();
  const std::string text = Log();
  const std::pair<const char*, const char*> lines[] = {
      {"Main", "Running as: interactive"},
      {"MessageGateway", "Admin and not child process. No need for IPC"},
      {"ApplicationContext", "Workflow started"},
      {"WorkflowManager", "Performing operations for state: ACQUIRE_LOCKS"},
  };
  for (const auto& [component, line] : lines) EXPECT_TRUE(entrytest::LogHas(text, component, line)) << line;
  // The helper the run started for itself installed its own copy.
  EXPECT_TRUE(fs::is_regular_file(Path("/usr/local/libexec/com.morva.mlm.installer.v2")));
}

TEST_F(InstallExecutableTest, TheElevatedChildServesItsParentOverTheChannelUntilItIsEnded) {
  const std::string executable = PlaceBundle(*sandbox_, "/tmp/child/Install.app", BundleConfig("KLMC"));
  const std::string pipeName = entrytest::GuidName();
  testsupport::PrivateRootProgram child(sandbox_->root(), {executable, "--pipename=" + pipeName, "--locale=fr_FR"});
  ASSERT_TRUE(child.started());

  // The interactive process's end of the channel, in the same folders, woken for each packet.
  std::mutex lock;
  std::condition_variable arrived;
  bool packetWaiting = false;
  struct Waker {
    std::mutex* lock;
    std::condition_variable* arrived;
    bool* waiting;
  } waker{&lock, &arrived, &packetWaiting};
  CommBridgeImpl parent;
  parent.setFifoOwner(CommBridgeImpl::FifoOwner::kConsoleUser);
  ASSERT_EQ(parent.initCommBridge(
                CommunicationBridge::CB_PipeContext_ReadIn1, pipeName, true, 60000,
                [](void* context) {
                  auto* w = static_cast<Waker*>(context);
                  std::lock_guard<std::mutex> guard(*w->lock);
                  *w->waiting = true;
                  w->arrived->notify_all();
                },
                &waker),
            0);

  // A page message for the child's view: its silent mediator hands it back to this process's page.
  CommunicationBridge::CBPacket message;
  message.type = CB_PktID_MessageToView;
  message.data = "<msg><message>updateMLMProgress</message><data>{\"progress\":\"5\"}</data></msg>";
  ASSERT_EQ(parent.CBWritePacket(message), 0);
  CommunicationBridge::CBPacket echoed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool received = false;
  while (!received && std::chrono::steady_clock::now() < deadline) {
    {
      std::unique_lock<std::mutex> guard(lock);
      arrived.wait_until(guard, deadline, [&] { return packetWaiting; });
      packetWaiting = false;
    }
    while (!received && parent.CBReadPacket(echoed) == 0) received = echoed.type == CB_PktID_MessageToView;
  }
  ASSERT_TRUE(received) << "no page message came back";
  EXPECT_NE(echoed.data.find("updateMLMProgress"), std::string::npos) << echoed.data;
  EXPECT_EQ(waitpid(child.pid(), nullptr, WNOHANG), 0) << "the child ended while its channel was up";

  // The parent ends the channel; the child ends with it.
  CommunicationBridge::CBPacket terminate;
  terminate.type = CB_PktID_Terminate;
  ASSERT_EQ(parent.CBWritePacket(terminate), 0);
  const ProgramResult result = child.Wait();
  parent.closeBridge();
  EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
  const std::string log = Log();
  const std::pair<const char*, const char*> lines[] = {
      {"Main", "Running as: elevated child"},
      {"ApplicationContext", "Workflow started"},
      {"MessageGateway", "Message received from other viewMediator: 'updateMLMProgress' fromView:0"},
      {"MessageGateway", "Error CB_PktID_Terminate"},
      {"ApplicationContext", kEndBanner},
  };
  for (const auto& [component, line] : lines) EXPECT_TRUE(entrytest::LogHas(log, component, line)) << line;
}

}  // namespace
