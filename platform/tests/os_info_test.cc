/*
 * Checks what is read about the system: the fields of os-release text, the machine id below the
 * sandbox's root, uname, and the locale names that POSIX settings turn into. The parsers are fed
 * plain strings, while the machine id goes through real files in the sandbox. Uname asks the
 * running machine, so only non-empty answers are expected.
 */
#include "platform/os_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/locale.h"
#include "testsupport/sandbox.h"

namespace {

namespace fs = std::filesystem;

TEST(OsInfoTest, ParsesOsRelease) {
  platform::OsRelease release = platform::ParseOsRelease(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
      "# comment=x\nID=debian\n");
  EXPECT_EQ(release.name, "Debian GNU/Linux");
  EXPECT_EQ(release.versionId, "12");
  EXPECT_EQ(release.prettyName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(platform::ParseOsRelease("NAME=\"A \\\"quoted\\\" name\"").name, "A \"quoted\" name");
  // With no NAME line the name falls back to Linux.
  EXPECT_EQ(platform::ParseOsRelease("").name, "Linux");
}

TEST(OsInfoTest, MachineIdUnderTheRoot) {
  testsupport::Sandbox sandbox;
  const std::string root = sandbox.root();
  fs::create_directories(root + "/etc");
  fs::create_directories(root + "/var/lib/dbus");
  std::string id = "untouched";
  // With neither file present the read fails and leaves the caller's string alone.
  EXPECT_FALSE(platform::ReadMachineId(id));
  EXPECT_EQ(id, "untouched");
  // A malformed id in /etc does not end the search: the one under /var/lib/dbus is taken instead.
  // Once /etc holds a valid id, further down, that one wins although both are valid.
  std::ofstream(root + "/etc/machine-id") << "not-an-id\n";
  std::ofstream(root + "/var/lib/dbus/machine-id") << "0123456789abcdef0123456789abcdef\n";
  ASSERT_TRUE(platform::ReadMachineId(id));
  EXPECT_EQ(id, "0123456789abcdef0123456789abcdef");
  std::ofstream(root + "/etc/machine-id") << "fedcba9876543210fedcba9876543210\n";
  ASSERT_TRUE(platform::ReadMachineId(id));
  EXPECT_EQ(id, "fedcba9876543210fedcba9876543210");
}

TEST(OsInfoTest, UnameOfThisMachine) {
  std::optional<platform::UnameInfo> info = platform::Uname();
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->machine.empty());
  EXPECT_FALSE(info->release.empty());
}

TEST(LocaleTest, PosixNamesToTags) {
  struct Case {
    const char* posix;
    const char* identifier;
    std::vector<std::string> tags;
  } cases[] = {
      {"en_GB.UTF-8", "en_GB", {"en-GB", "en"}},
      {"ar_MA.UTF-8@latin", "ar_MA", {"ar-MA", "ar"}},
      {"de", "de", {"de"}},
      {"C", "", {}},
      {"C.UTF-8", "", {}},
      {"POSIX", "", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posix);
    EXPECT_EQ(platform::LocaleIdentifierFromPosix(c.posix), c.identifier) << c.posix;
    EXPECT_EQ(platform::LanguageTagsFromPosix(c.posix), c.tags) << c.posix;
  }
}

}  // namespace
