// The names in a folder: every entry but "." and "..", links and folders included; a missing folder says so.
#include "platform/folder_entries.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"

namespace platform {
namespace {

TEST(FolderEntriesTest, ListsEveryNameButTheFolderAndItsParent) {
  testsupport::ScopedTempFolder temp;
  testsupport::WriteFile(temp.Join("logs/a.log"), "a");
  testsupport::WriteFile(temp.Join("logs/sub/b.log"), "b");
  ASSERT_EQ(symlink("a.log", temp.Join("logs/link").c_str()), 0);
  std::optional<std::vector<std::string>> names = NamesInFolder(temp.Join("logs"));
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.log", "link", "sub"}));

  errno = 0;
  EXPECT_FALSE(NamesInFolder(temp.Join("missing")).has_value());
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace platform
