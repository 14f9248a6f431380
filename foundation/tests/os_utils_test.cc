/*
 * Checks how the system's name, version, bitness, architecture and kernel release are read and
 * compared. The version tests write os-release files into a sandbox, the machine tests set the
 * uname answer through a fake, and the last test asks the real machine. Versions read are judged
 * through CompareOSVersion, which has a table of its own. Several tests preset the output, so that
 * they can tell a value left alone from one that was written.
 */
#include "foundation/os_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fakes/uname_fake.h"
#include "testsupport/sandbox.h"

namespace {

namespace fs = std::filesystem;
using QUILUtils::OSUtils;
using V = OSUtils::OSVersion;

class OSUtilsTest : public ::testing::Test {
 protected:
  // Makes the folder but no os-release file, so a test can also begin with the file missing.
  void SetUp() override { fs::create_directories(sandbox_.Path("/etc")); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the reader opens it. Opening also empties the file, so each case replaces the one
  // before.
  void OsRelease(const std::string& text) { std::ofstream(sandbox_.Path("/etc/os-release")) << text; }
  testsupport::Sandbox sandbox_;
};

TEST_F(OSUtilsTest, VersionAndNameFromOsRelease) {
  // Values may have either kind of quotes or none. Parts are read as numbers, so 24.04 becomes
  // 24.4.0; missing parts are 0 and a fourth part is dropped. Without a NAME line the name is
  // Linux.
  struct Case {
    std::string text;
    bool ok;
    V version;
    std::string name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", true, {12, 0, 0}, "Debian GNU/Linux 12.0.0"},
      {"NAME=Ubuntu\nVERSION_ID=\"24.04\"\n", true, {24, 4, 0}, "Ubuntu 24.4.0"},
      {"NAME='Some OS'\nVERSION_ID=1.2.3.4\n", true, {1, 2, 3}, "Some OS 1.2.3"},
      {"NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", false, {7, 7, 7}, "Arch Linux 7.7.7"},
      {"# no name\nVERSION_ID=5\n", true, {5, 0, 0}, "Linux 5.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OsRelease(c.text);
    // Without VERSION_ID the read fails and 7.7.7 must survive. It then shows in the name too,
    // because the name is built from the version passed in.
    V version{7, 7, 7};
    EXPECT_EQ(OSUtils::GetCurrentOSVersion(version), c.ok) << c.text;
    EXPECT_EQ(OSUtils::CompareOSVersion(version, c.version), 0) << c.text;
    std::string name;
    EXPECT_TRUE(OSUtils::GetCurrentOSName(version, name));
    EXPECT_EQ(name, c.name);
  }
}

TEST_F(OSUtilsTest, MissingOsReleaseFailsAndFallsBackToUsrLib) {
  V version{1, 2, 3};
  // The failed read must leave the caller's version as it was.
  EXPECT_FALSE(OSUtils::GetCurrentOSVersion(version));
  EXPECT_EQ(version.major, 1);
  fs::create_directories(sandbox_.Path("/usr/lib"));
  // With nothing in /etc, this second place is the one that gets read.
  std::ofstream(sandbox_.Path("/usr/lib/os-release")) << "NAME=Fallback\nVERSION_ID=3.1\n";
  ASSERT_TRUE(OSUtils::GetCurrentOSVersion(version));
  EXPECT_EQ(OSUtils::CompareOSVersion(version, V{3, 1, 0}), 0);
}

TEST(OSUtilsVersionTest, CompareAndFormat) {
  // Parts compare as numbers from the left: 10.9.5 is below 10.10.0, although text order would put
  // it above.
  struct Case {
    V a, b;
    int result;
  } cases[] = {
      {{10, 9, 5}, {10, 10, 0}, -1}, {{11, 0, 0}, {10, 15, 7}, 1}, {{12, 0, 0}, {12, 0, 0}, 0},
      {{12, 0, 1}, {12, 0, 0}, 1},   {{-1, 0, 0}, {0, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.major << "." << c.a.minor << "." << c.a.patch << " against " << c.b.major
                                    << "." << c.b.minor << "." << c.b.patch);
    EXPECT_EQ(OSUtils::CompareOSVersion(c.a, c.b), c.result);
    // Swapping the two sides must flip the sign, so each row is checked in both directions.
    EXPECT_EQ(OSUtils::CompareOSVersion(c.b, c.a), -c.result);
  }
  std::string text;
  EXPECT_TRUE(OSUtils::GetOSVersionStringFromOSVersion(V{10, 15, 0}, text));
  EXPECT_EQ(text, "10.15.0");
  // The largest signed 64-bit number must come out whole, so the parts cannot be narrowed on the
  // way.
  EXPECT_TRUE(OSUtils::GetOSVersionStringFromOSVersion(V{9223372036854775807LL, 0, 1}, text));
  EXPECT_EQ(text, "9223372036854775807.0.1");
}

TEST(OSUtilsMachineTest, BitnessAndArchitecture) {
  struct Case {
    const char* machine;
    OSUtils::OSBitness bitness;
    OSUtils::OSArchitecture architecture;
  } cases[] = {
      {"x86_64", OSUtils::OS_BITNESS_64, OSUtils::OS_ARCH_INTEL},
      {"i386", OSUtils::OS_BITNESS_32, OSUtils::OS_ARCH_INTEL},
      {"i686", OSUtils::OS_BITNESS_32, OSUtils::OS_ARCH_INTEL},
      {"aarch64", OSUtils::OS_BITNESS_64, OSUtils::OS_ARCH_ARM},
      {"armv7l", OSUtils::OS_BITNESS_32, OSUtils::OS_ARCH_ARM},
  };
  platform::FakeUname uname;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    uname.Set(platform::UnameInfo{c.machine, "6.1.0"});
    OSUtils::OSBitness bitness{};
    ASSERT_TRUE(OSUtils::GetCurrentOSBitness(bitness));
    EXPECT_EQ(bitness, c.bitness) << c.machine;
    OSUtils::OSArchitecture architecture{};
    ASSERT_TRUE(OSUtils::GetCurrentOSArchitecture(architecture));
    EXPECT_EQ(architecture, c.architecture) << c.machine;
  }
  uname.Set(std::nullopt);  // the call fails
  // Preset to a valid value, so the check below can tell that a failed call wrote nothing.
  OSUtils::OSBitness bitness = OSUtils::OS_BITNESS_32;
  EXPECT_FALSE(OSUtils::GetCurrentOSBitness(bitness));
  EXPECT_EQ(bitness, OSUtils::OS_BITNESS_32);
  OSUtils::OSArchitecture architecture = OSUtils::OS_ARCH_ARM;
  // Unlike the bitness, the architecture has a fallback: the call still succeeds and answers
  // Intel. Presetting ARM proves that the answer was written.
  EXPECT_TRUE(OSUtils::GetCurrentOSArchitecture(architecture));
  EXPECT_EQ(architecture, OSUtils::OS_ARCH_INTEL);
}

TEST(OSUtilsMachineTest, TheKernelReleaseAndTheKernelTheInstallerNeeds) {
  // Only the leading numbers count: 5.14.0-427.13.1 reads as 5.14.0, and 5.3 as 5.3.0. The limit
  // lies between 5.2.21, which is too old, and 5.3, which is enough; 10.0.0 passes because the
  // parts are compared as numbers. A release without leading numbers leaves 7.7.7 in place.
  struct Case {
    const char* release;
    bool read;
    V version;
    bool required;
  } cases[] = {
      {"6.1.0-18-amd64", true, {6, 1, 0}, true},
      {"5.14.0-427.13.1.el9_4.x86_64", true, {5, 14, 0}, true},
      {"5.3", true, {5, 3, 0}, true},
      {"5.2.21", true, {5, 2, 21}, false},
      {"4.19.0-26-amd64", true, {4, 19, 0}, false},
      {"6.9.7-arch1-1", true, {6, 9, 7}, true},
      {"10.0.0+rpt", true, {10, 0, 0}, true},
      {"unknown", false, {7, 7, 7}, false},
      {"", false, {7, 7, 7}, false},
  };
  platform::FakeUname uname;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    uname.Set(platform::UnameInfo{"x86_64", c.release});
    V version{7, 7, 7};
    EXPECT_EQ(OSUtils::GetKernelVersion(version), c.read);
    EXPECT_EQ(OSUtils::CompareOSVersion(version, c.version), 0);
    // An unreadable release counts as not meeting the requirement, as does a failed uname call
    // below.
    EXPECT_EQ(OSUtils::IsRequiredKernelRunning(), c.required);
  }
  uname.Set(std::nullopt);  // the call fails
  EXPECT_FALSE(OSUtils::IsRequiredKernelRunning());
}

TEST(OSUtilsRealSystemTest, AnswersOnThisMachine) {
  OSUtils::OSBitness bitness{};
  ASSERT_TRUE(OSUtils::GetCurrentOSBitness(bitness));
  // Takes the pointer size of the test as the machine's bitness, which holds when the test is
  // built for the machine's own width.
  EXPECT_EQ(bitness, sizeof(void*) == 8 ? OSUtils::OS_BITNESS_64 : OSUtils::OS_BITNESS_32);
  std::string name;
  EXPECT_TRUE(OSUtils::GetCurrentOSName(V{1, 2, 3}, name));
  // The name differs between machines, so only the version passed in is looked for, with the space
  // that separates it from the name.
  EXPECT_NE(name.find(" 1.2.3"), std::string::npos);
}

}  // namespace
