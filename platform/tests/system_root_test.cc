#include "platform/system_root.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemRootTest, PrefixesAbsolutePathsOnly) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  } cases[] = {
      {"", "/opt", "/opt"},
      {"/", "/opt", "/opt"},
      {"/tmp/r/", "/opt", "/tmp/r/opt"},
      {"/tmp/r", "relative/x", "relative/x"},
      {"/tmp/r", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    platform::SetSystemRootForTesting(c.root);
    EXPECT_EQ(platform::Rooted(c.path), c.expected) << c.root << " " << c.path;
  }
  platform::SetSystemRootForTesting("");
}

}  // namespace
