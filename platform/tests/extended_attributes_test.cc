/*
 * Sets user extended attributes on real files and through a fake, and checks the three outcomes:
 * set, skipped and failed. Tests pass the attribute name without the "user." prefix, then read the
 * file directly with getxattr under the prefixed name, so the check does not lean on the code
 * under test. The fixture gives each test its own small file in a sandbox.
 */
#include "platform/extended_attributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fakes/extended_attributes_fake.h"
#include "testsupport/sandbox.h"

namespace {

class ExtendedAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.folder().empty());
    dir_ = folder_.folder();
    file_ = dir_ + "/a.txt";
    std::ofstream(file_) << "a";
  }
  testsupport::Sandbox folder_;
  std::string dir_;
  std::string file_;
};

TEST_F(ExtendedAttributesTest, SetsUserAttributeOnTheFile) {
  // The explicit length of 4 keeps the leading zero byte. Built from the literal alone, the string
  // would end there and be empty, and binary values would go untested.
  const std::string value("\x00\x01zz", 4);
  ASSERT_EQ(platform::SetUserExtendedAttribute(file_, "com.example.tag", value.data(), value.size()),
            platform::XattrResult::kSet);
  char buffer[16] = {};
  ASSERT_EQ(getxattr(file_.c_str(), "user.com.example.tag", buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), value);
}

TEST_F(ExtendedAttributesTest, SkipsWhatTheFileSystemDoesNotTake) {
  // A symbolic link takes no user attributes; the file behind it stays untouched.
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  EXPECT_EQ(platform::SetUserExtendedAttribute(link, "com.example.tag", "v", 1), platform::XattrResult::kSkipped);
  // With size 0 getxattr only reports the attribute's length, so a negative result means the file
  // has no such attribute.
  EXPECT_LT(getxattr(file_.c_str(), "user.com.example.tag", nullptr, 0), 0);
  // /proc takes no extended attributes at all.
  EXPECT_EQ(platform::SetUserExtendedAttribute("/proc/self/stat", "com.example.tag", "v", 1),
            platform::XattrResult::kSkipped);
}

TEST_F(ExtendedAttributesTest, MissingFileFails) {
  EXPECT_EQ(platform::SetUserExtendedAttribute(dir_ + "/missing", "com.example.tag", "v", 1),
            platform::XattrResult::kFailed);
}

TEST_F(ExtendedAttributesTest, FakeReplacesTheService) {
  {
    // The fake answers only inside this block; the same call after it must reach the real file, so
    // the scope matters.
    platform::FakeExtendedAttributes fake(platform::XattrResult::kSkipped);
    EXPECT_EQ(platform::SetUserExtendedAttribute(file_, "n", "v", 1), platform::XattrResult::kSkipped);
    EXPECT_EQ(fake.Requested().at(file_ + "|n"), "v");
    EXPECT_LT(getxattr(file_.c_str(), "user.n", nullptr, 0), 0);
  }
  EXPECT_EQ(platform::SetUserExtendedAttribute(file_, "n", "v", 1), platform::XattrResult::kSet);
}

}  // namespace
