// The hardware summary over faked sources, and on this machine.
#include "foundation/hardware_utils.h"

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "foundation/file_utils.h"
#include "platform/desktop/desktop_graphics.h"
#include "platform/fakes/hardware_sources_fake.h"
#include "testsupport/log_checks.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using QUILUtils::HardwareUtils::FetchHardwareSummary;
using testing_log::Logged;
using testing_log::LoggedExactly;
using testing_log::RecordingLogger;

// User and group differ so that the checks below would notice the two being swapped. Giving files
// to another owner needs root rights on Linux.
constexpr uid_t kUserId = 4321;
constexpr gid_t kGroupId = 4322;

using testsupport::ReadFile;
using testsupport::WriteFile;

// A function that returns a value cannot use the ASSERT macros, so bad JSON is recorded as a
// failure and the test goes on with whatever was parsed.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << errors << text;
  return value;
}

class HardwareSummaryTest : public testing::Test {
 protected:
  // The folders are looked up through FileUtils instead of being spelled out, so they follow the
  // relocated tree. A fatal failure here keeps the test body from running, which matters because
  // an empty root_ would turn the paths built on it into relative ones.
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    chown(sandbox_.home().c_str(), kUserId, kGroupId);
    std::string logs;
    ASSERT_TRUE(QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_USER_LOGS, logs));
    folder_ = fs::path(logs) / "Lumera/MLM";
    std::string utility;
    ASSERT_TRUE(QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_LUMERA_UTILITY, utility));
    application_ = fs::path(utility) / "MLM/Lumera.app";
    WriteFile(root_ / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  }
  // Tests call this themselves, since the bare fixture serves as the case where the queries fail.
  void FillSources() {
    sources_.processor = {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", 6, 2600000000u};
    sources_.memoryBytes = 17179869184u;
    // Backup is listed last but comes before Work in the summary, where volumes are sorted by
    // name, and its 42 bytes show as 0.00.
    sources_.volumes = {{"/", 250000000000u}, {"Work", 1500000000u}, {"Backup", 42u}};
    sources_.startupVolume = "/Work";
    sources_.openGLMajor = 4;
    sources_.devices = std::vector<platform::GraphicsDevice>{
        {"Radeon Pro 560X", "1.5 GB", {{"2880 x 1800 @ 60 Hz", true, 2}}}};
    // The pixel ratio comes from this list and not from the devices: it is reported even when
    // there is no device list.
    sources_.displays = {{"2880 x 1800 @ 60 Hz", true, 2}};
    WriteFile(application_ / "Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
              "<string>5.3.0.48</string></dict></plist>");
  }

  // Members are built in this order, so the sandbox has to come before root_, which reads its
  // path.
  testsupport::Sandbox sandbox_{testsupport::Sandbox::Options().User("pat").Ids(kUserId, kGroupId)};
  const fs::path root_ = fs::path(sandbox_.root());
  fs::path folder_;
  fs::path application_;
  platform::FakeHardwareSources sources_;
};

TEST_F(HardwareSummaryTest, EveryPartPresent) {
  FillSources();
  std::string summary;
  bool incomplete = false;
  ASSERT_TRUE(FetchHardwareSummary(summary, nullptr, &incomplete));
  EXPECT_FALSE(incomplete);
  EXPECT_EQ(summary,
            "{\"displays\":[{\"gpuModelName\":\"Radeon Pro 560X\",\"heightInPixels\":\"1800\",\"isPrimary\":\"true\","
            "\"vRAMInMB\":\"1500\",\"widthInPixels\":\"2880\"}],\"dpiRatio\":\"2.000000\",\"mlmVersion\":\"5.3.0.48\","
            "\"openGLVersion\":\"4\",\"os\":{\"architecture\":\"64\",\"name\":\"Debian GNU/Linux 12.0.0\",\"type\":"
            "\"linux\",\"version\":\"12.0.0\"},\"processor\":{\"frequencyInGHz\":\"2.60\",\"name\":\"Intel(R) Core(TM) "
            "i7-9750H CPU @ 2.60GHz\",\"numberOfCores\":\"6\"},\"ramInGB\":\"16\",\"volumes\":[{\"freeSpaceInGB\":"
            "\"250.00\",\"isPrimary\":\"true\",\"name\":\"/\"},{\"freeSpaceInGB\":\"0.00\",\"isPrimary\":\"false\","
            "\"name\":\"Backup\"},{\"freeSpaceInGB\":\"1.50\",\"isPrimary\":\"true\",\"name\":\"Work\"}]}\n");

  // The copy, private to the console user, in the user's private log folders.
  EXPECT_EQ(ReadFile(folder_ / "hardwareConfig.json"), summary);
  // lstat looks at the entry itself, so a link in its place would not pass for the file. The mask
  // 07777 drops the file type and keeps the set-id and sticky bits in the comparison.
  struct stat copy {};
  ASSERT_EQ(lstat((folder_ / "hardwareConfig.json").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 07777, 0600u);
  EXPECT_EQ(copy.st_uid, kUserId);
  for (const fs::path& folder : {folder_.parent_path(), folder_}) {
    struct stat status {};
    ASSERT_EQ(lstat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(status.st_uid, kUserId) << folder;
    EXPECT_EQ(status.st_gid, kGroupId) << folder;
  }
}

// Existing folders have to be tightened too; giving the right mode only to newly created ones
// would not pass.
TEST_F(HardwareSummaryTest, LogFoldersAnEarlierRunLeftOpenBecomePrivate) {
  FillSources();
  fs::create_directories(folder_);
  for (const fs::path& folder : {folder_.parent_path(), folder_}) {
    // Set explicitly, because the mode that create_directories gives depends on the umask of the
    // process.
    fs::permissions(folder, fs::perms(0755));
    ASSERT_EQ(lchown(folder.c_str(), kUserId, kGroupId), 0);
  }
  std::string summary;
  ASSERT_TRUE(FetchHardwareSummary(summary, nullptr, nullptr));
  for (const fs::path& folder : {folder_.parent_path(), folder_}) {
    struct stat status {};
    ASSERT_EQ(lstat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_EQ(ReadFile(folder_ / "hardwareConfig.json"), summary);
}

// A failed query costs only its own part: the call still succeeds, logs an error for that part and
// sets the flag.
TEST_F(HardwareSummaryTest, MissingPartsAreLeftOutAndMarked) {
  // Nothing but the screen: every query fails.
  RecordingLogger logger;
  std::string summary;
  bool incomplete = false;
  // SetUp wrote this file, so it has to go before the system version query can fail.
  fs::remove(root_ / "etc/os-release");
  ASSERT_TRUE(FetchHardwareSummary(summary, &logger, &incomplete));
  EXPECT_TRUE(incomplete);
  Json::Value value = Parse(summary);
  EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"dpiRatio", "os"}));
  EXPECT_EQ(value["dpiRatio"].asString(), "1.000000");
  EXPECT_EQ(value["os"].getMemberNames(), (std::vector<std::string>{"architecture", "type"}));
  for (const char* message : {"GetCurrentOSVersion API Failed", "GetFreeSpaceOnHD API Failed",
                              "GetMachineRAM API Failed", "GetCPUDetails API Failed", "GetGPUDetails API Failed"}) {
    EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_ERROR, std::string("In HardwareUtils::FetchHardwareSummary. ") + message))
        << message;
  }
  // The version-text step adds no message of its own when the version query has already failed.
  EXPECT_FALSE(Logged(logger, "GetOSVersionStringFromOSVersion"));

  // Volumes without a start-up volume; devices without displays and without a renderer.
  FillSources();
  fs::remove_all(application_);
  // Free space can still be read, but without a start-up volume the whole list is left out rather
  // than shown without its primary marks.
  sources_.startupVolume.reset();
  sources_.openGLMajor.reset();
  // The device query succeeds with a nameless device that yields no record. The version "0" is
  // therefore reported while displays is left out.
  sources_.devices = std::vector<platform::GraphicsDevice>{{"", "", {}}};
  incomplete = false;
  RecordingLogger second;
  ASSERT_TRUE(FetchHardwareSummary(summary, &second, &incomplete));
  EXPECT_TRUE(incomplete);
  value = Parse(summary);
  EXPECT_FALSE(value.isMember("volumes"));
  EXPECT_FALSE(value.isMember("displays"));
  EXPECT_FALSE(value.isMember("mlmVersion"));
  EXPECT_EQ(value["openGLVersion"].asString(), "0");
  EXPECT_TRUE(LoggedExactly(second, quil::QUIL_LOG_ERROR, "In HardwareUtils::FetchHardwareSummary. GetSystemDrive API Failed"));
  // The flag pointer may be null.
  EXPECT_TRUE(FetchHardwareSummary(summary, nullptr, nullptr));
}

// The marker's text is returned as it is, without parsing, and no copy is written. The sources are
// filled so that a normal summary would have been possible.
TEST_F(HardwareSummaryTest, MarkerFileReplacesTheSummary) {
  FillSources();
  WriteFile(folder_ / "HWCheckMarker.trace", "not JSON at all\n");
  RecordingLogger logger;
  std::string summary;
  bool incomplete = false;
  ASSERT_TRUE(FetchHardwareSummary(summary, &logger, &incomplete));
  EXPECT_EQ(summary, "not JSON at all\n");
  EXPECT_FALSE(incomplete);
  EXPECT_FALSE(fs::exists(folder_ / "hardwareConfig.json"));
  EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_INFO, "Loading local file HWCheckMarker.trace..."));
}

// Failing to write the copy does not fail the summary: the call returns true and only logs the
// error.
TEST_F(HardwareSummaryTest, CopyIsNeverWrittenThroughALink) {
  FillSources();
  fs::create_directories(folder_);
  WriteFile(root_ / "victim", "precious");
  fs::create_symlink(root_ / "victim", folder_ / "hardwareConfig.json");
  RecordingLogger logger;
  std::string summary;
  ASSERT_TRUE(FetchHardwareSummary(summary, &logger, nullptr));
  EXPECT_EQ(ReadFile(root_ / "victim"), "precious");
  EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_ERROR,
                         "In HardwareUtils::FetchHardwareSummary. CreateFileWithContentAtPath API Failed"));

  // A linked summary folder is not followed either.
  fs::remove_all(folder_);
  // Removing the folder deleted the link inside it and not the link's target. Now the folder
  // itself is the link, so checking the last path entry alone would not be enough.
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", folder_);
  ASSERT_TRUE(FetchHardwareSummary(summary, nullptr, nullptr));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere/hardwareConfig.json"));
}

// Values depend on the machine, so most checks ask for shape and plausibility rather than exact
// texts.
TEST(HardwareSummaryMachineTest, ThisMachine) {
  // The real sources (a virtual display under the test runner); folders relocated.
  platform::InstallDesktopGraphics();
  testsupport::Sandbox sandbox(testsupport::Sandbox::Options().User("pat").Ids(0, 0));
  std::string summary;
  bool incomplete = false;
  ASSERT_TRUE(FetchHardwareSummary(summary, nullptr, &incomplete));
  EXPECT_TRUE(incomplete);  // no desktop application installed
  ASSERT_EQ(summary.back(), '\n');
  Json::Value value = Parse(summary);
  EXPECT_EQ(value["os"]["type"].asString(), "linux");
  EXPECT_EQ(value["os"]["architecture"].asString(), "64");
  // A missing member reads as an empty string, on which std::stoi throws, so an absent part fails
  // the test too.
  EXPECT_GT(std::stoi(value["ramInGB"].asString()), 0);
  EXPECT_TRUE(value["processor"].isMember("numberOfCores"));
  ASSERT_TRUE(value["volumes"].isArray());
  EXPECT_EQ(value["volumes"][0]["name"].asString(), "/");
  EXPECT_EQ(value["volumes"][0]["isPrimary"].asString(), "true");
  EXPECT_FALSE(value["dpiRatio"].asString().empty());
  EXPECT_FALSE(value.isMember("mlmVersion"));
  // Only top-level strings are looked at; objects and arrays are passed over.
  for (const Json::Value& member : value) {
    if (member.isString()) {
      EXPECT_FALSE(member.asString().empty());
    }
  }
  // Under the virtual display: one main display with its size; a renderer through EGL.
  if (value.isMember("displays")) {
    EXPECT_EQ(value["displays"][0]["isPrimary"].asString(), "true");
    EXPECT_NE(value["displays"][0]["widthInPixels"].asString(), "0");
  }
  if (value.isMember("openGLVersion")) {
    EXPECT_NE(value["openGLVersion"].asString(), "");
  }
}

}  // namespace
