/*
 * Builds minimal application bundles in a sandboxed root and checks that a lookup by bundle
 * identifier finds the one under opt and misses the one in the user's trash.
 */
#include "foundation/app_utils.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/tests/log_test_support.h"
#include "testsupport/sandbox.h"

namespace {

// The identifier goes into the XML unescaped, so it must not contain characters such as < or &.
void MakeBundle(const std::string& path, const std::string& identifier) {
  std::filesystem::create_directories(path + "/Contents");
  logtest::WriteFile(path + "/Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleIdentifier</key><string>" +
                         identifier + "</string></dict></plist>\n");
}

TEST(AppUtilsTest, InstalledApplicationsAreFoundTrashedOnesAreNot) {
  testsupport::Sandbox root(testsupport::Sandbox::Options().User("ann").Ids(1000, 0));
  MakeBundle(root.Join("opt/Lumera.app"), "com.lumera.app");
  MakeBundle(root.Join("home/ann/.local/share/Trash/files/Gone.app"), "com.lumera.gone");

  std::string path = "untouched";
  EXPECT_TRUE(QUILUtils::AppUtils::getApplicationForBundle("com.lumera.app", path));
  EXPECT_EQ(path, root.Join("opt/Lumera.app"));
  // Set back after the successful lookup, so the last check proves that none of the three failing
  // lookups, trashed, unknown and empty, wrote to the output.
  path = "untouched";
  EXPECT_FALSE(QUILUtils::AppUtils::getApplicationForBundle("com.lumera.gone", path));
  EXPECT_FALSE(QUILUtils::AppUtils::getApplicationForBundle("com.lumera.none", path));
  EXPECT_FALSE(QUILUtils::AppUtils::getApplicationForBundle("", path));
  EXPECT_EQ(path, "untouched");
}

}  // namespace
