// Renames that never replace and removals of folders only while empty: whatever is at the new name (a file, a
// folder, a link, even one that leads nowhere) stays, and what someone left in a folder keeps it.
#include "platform/name_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/descriptor_walk.h"
#include "platform/unique_fd.h"
#include "testsupport/scoped_temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The temporary UniqueFd closes the descriptor at the end of the statement, leaving an empty file.
// A failed open is not reported here.
void MakeFile(const std::string& path) { UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }

TEST(NameChangesTest, ARenameNeverReplacesWhatIsAtTheNewName) {
  struct Row {
    const char* name;
    std::function<void(const std::string& to)> plant;  // null: nothing at the new name
  };
  const Row rows[] = {
      {"nothing there: renamed", nullptr},
      {"a file", [](const std::string& to) { MakeFile(to); }},
      {"a folder", [](const std::string& to) { fs::create_directory(to); }},
      {"a link leading nowhere", [](const std::string& to) { fs::create_symlink("/nonexistent", to); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::ScopedTempFolder folder;
    MakeFile(folder.Join("from"));
    if (row.plant) row.plant(folder.Join("to"));
    UniqueFd dir = OpenFolder(folder.path());
    errno = 0;
    const bool renamed = RenameWithoutReplacingAt(dir.get(), "from", "to");
    // Only the row that plants nothing may succeed. In the others the old name must stay and the
    // error must be EEXIST.
    EXPECT_EQ(renamed, row.plant == nullptr);
    // symlink_status looks at the name itself. A plain exists follows links and would call the
    // link to /nonexistent absent, although the name is taken.
    EXPECT_EQ(fs::exists(fs::symlink_status(folder.Join("from"))), !renamed);
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder.Join("to"))));
    if (!renamed) EXPECT_EQ(errno, EEXIST);
  }
}

// The result and what remains are two separate questions. A folder that holds a file stays and
// still counts as success, as does a name that is not there; a file or a link stays and is a
// failure.
TEST(NameChangesTest, AFolderIsRemovedOnlyWhileEmptyAndWhatIsLeftOrGoneIsNoFailure) {
  struct Row {
    const char* name;
    std::function<void(const std::string& at)> make;
    bool ok;
    bool remains;
  };
  const Row rows[] = {
      {"an empty folder goes", [](const std::string& at) { fs::create_directory(at); }, true, false},
      {"a folder holding a file stays",
       [](const std::string& at) {
         fs::create_directory(at);
         MakeFile(at + "/left");
       },
       true, true},
      {"nothing there", [](const std::string&) {}, true, false},
      {"a file is no folder", [](const std::string& at) { MakeFile(at); }, false, true},
      {"a link to an empty folder is no folder",
       [](const std::string& at) {
         // The target is an empty folder beside the link. Followed, the link would lead to
         // something removable, so the refusal must come from the link itself.
         fs::create_directory(at + ".target");
         fs::create_symlink(at + ".target", at);
       },
       false, true},
  };
  for (const Row& row : rows) {
    // Both forms must agree on each row. Each run gets a fresh folder, since the first removal
    // would leave nothing for the second.
    for (const bool byPath : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (byPath ? ", by path" : ", in an opened folder"));
      testsupport::ScopedTempFolder folder;
      const std::string at = folder.Join("sub");
      row.make(at);
      UniqueFd dir = OpenFolder(folder.path());
      EXPECT_EQ(byPath ? RemoveFolderIfEmpty(at) : RemoveFolderIfEmptyAt(dir.get(), "sub"), row.ok);
      EXPECT_EQ(fs::exists(fs::symlink_status(at)), row.remains);
    }
  }
}

}  // namespace
}  // namespace platform
