// The root-safe file helpers against a hostile user: a child dropped to an unprivileged uid plants links, swaps
// folders and makes FIFOs while the root side works.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/atomic_file_writer.h"
#include "platform/descriptor_walk.h"
#include "platform/exclusive_create.h"
#include "platform/file_bytes.h"
#include "platform/safe_open.h"
#include "platform/user_identity.h"
#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace platform {
namespace {

using testsupport::kHostileGid;
using testsupport::kHostileUid;

// Whether a swap lands between two steps of a walk is a matter of timing, so each walk is repeated
// this often. More rounds raise the chance of a hit and the running time alike.
constexpr int kRounds = 300;

ConsoleUser HostileConsoleUser(const std::string& home) {
  return ConsoleUser{"nobody", kHostileUid, kHostileGid, home};
}

// Swaps two names in one atomic step, so neither is absent in between. Both must exist: otherwise
// the result is -1 and nothing has moved.
int Exchange(const std::string& a, const std::string& b) {
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

// Looks at the name itself, so for a link it gives the link's owner and not the target's. A failed
// lstat gives the uid -1, which equals neither 0 nor the hostile uid, so comparisons with those
// fail for a missing file.
uid_t OwnerOf(const std::string& path) {
  struct stat status{};
  return lstat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

// base/ (0755, root) holds victim/ (root only, with a secret) and user/ (the hostile user's).
class PrivilegedFileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testsupport::RootSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_FALSE(temp_.folder().empty());
    // The hostile uid has to pass through this folder to reach user/, so it must be searchable by
    // others, while only root may change the names in it.
    chmod(temp_.folder().c_str(), 0755);
    victim_ = temp_.Join("victim");
    user_ = temp_.Join("user");
    ASSERT_EQ(mkdir(victim_.c_str(), 0700), 0);
    testsupport::WriteFile(victim_ + "/secret", "root only");
    chmod((victim_ + "/secret").c_str(), 0600);
    ASSERT_EQ(mkdir(user_.c_str(), 0755), 0);
    ASSERT_EQ(chown(user_.c_str(), kHostileUid, kHostileGid), 0);
  }

  // Covers the secret's content and the two owners, but neither modes nor additional entries in
  // victim/. A test whose calls could change those has to check them itself, as the one for the
  // walks does.
  bool VictimIntact() {
    return testsupport::ReadFile(victim_ + "/secret") == "root only" && OwnerOf(victim_ + "/secret") == 0 &&
           OwnerOf(victim_) == 0;
  }

  testsupport::Sandbox temp_;
  std::string victim_;
  std::string user_;
};

TEST_F(PrivilegedFileAccessTest, GuardSwitchesThisThreadOnlyAndRestores) {
  std::promise<void> switched;
  std::promise<uid_t> otherThread;
  // Started before the guard exists, because a new thread takes over the file-system ids of the
  // thread that creates it. The promise makes it wait until the switch is done, so it reports its
  // uid while the guard is in force.
  std::thread other([&] {
    switched.get_future().wait();
    otherThread.set_value(CurrentThreadFsUid());
  });
  {
    UserIdentityGuard guard(HostileConsoleUser(user_));
    ASSERT_TRUE(guard.ok());
    ASSERT_TRUE(guard.switched());
    EXPECT_EQ(CurrentThreadFsUid(), kHostileUid);
    switched.set_value();
    EXPECT_EQ(otherThread.get_future().get(), 0u) << "a thread running beside the guard keeps root's identity";
    other.join();
    {
      // A second guard for the identity already held succeeds, and its end must leave the outer
      // switch in place instead of going back to root, which the next check on the uid shows.
      UserIdentityGuard nested(HostileConsoleUser(user_));
      EXPECT_TRUE(nested.ok());
    }
    EXPECT_EQ(CurrentThreadFsUid(), kHostileUid);
    std::string secret;
    // On Linux a thread whose file-system uid changes from 0 to another loses the capabilities
    // that override file permissions, so victim/ with mode 0700 now stops it.
    EXPECT_FALSE(ReadFileBytes(victim_ + "/secret", secret)) << "the user's rights, not root's";
    UniqueFd made(open((user_ + "/made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(made.valid());
  }
  EXPECT_EQ(CurrentThreadFsUid(), 0u);
  EXPECT_EQ(OwnerOf(user_ + "/made"), kHostileUid) << "made by the user, no chown";
  std::string secret;
  EXPECT_TRUE(ReadFileBytes(victim_ + "/secret", secret));
}

// ok() tells whether the guard did what was asked, switched() whether the identity changed. Having
// no user, or root as the user, is a success without a change, so failure has to be read from
// ok().
TEST_F(PrivilegedFileAccessTest, GuardWithoutUserOrForRootMakesNoSwitch) {
  UserIdentityGuard none(std::nullopt);
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none.switched());
  UserIdentityGuard root(ConsoleUser{"root", 0, 0, "/root"});
  EXPECT_TRUE(root.ok());
  EXPECT_FALSE(root.switched());
}

TEST_F(PrivilegedFileAccessTest, SafeOpenRefusesWhatIsNoPlainFileOfTheExpectedOwner) {
  const std::string fifo = user_ + "/fifo", link = user_ + "/link", big = user_ + "/big", owned = user_ + "/own";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(symlink((victim_ + "/secret").c_str(), link.c_str()), 0);
  testsupport::WriteFile(big, std::string(4096, 'x'));
  testsupport::WriteFile(owned, "mine");
  ASSERT_EQ(chown(owned.c_str(), kHostileUid, kHostileGid), 0);
  struct Case {
    const char* name;
    std::string path;
    SafeOpenOptions options;
    // The expected errno; 0 means that only the refusal is checked. A FIFO without a reader can
    // already fail in a non-blocking open for writing, so that case does not fix the code.
    int error;
  };
  SafeOpenOptions writeTruncate;
  writeTruncate.flags = O_WRONLY | O_TRUNC;
  SafeOpenOptions rootOwner;
  rootOwner.owner = 0;
  SafeOpenOptions capped;
  capped.maxSize = 100;
  const Case cases[] = {
      {"fifo does not block", fifo, {}, EINVAL},
      {"fifo for writing", fifo, writeTruncate, 0},
      {"link not followed", link, {}, ELOOP},
      {"wrong owner", owned, rootOwner, EPERM},
      {"wrong owner is not truncated", owned, [] { SafeOpenOptions o; o.flags = O_WRONLY | O_TRUNC; o.owner = 0; return o; }(), EPERM},
      {"above the cap", big, capped, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a code left by the case before cannot satisfy this one.
    errno = 0;
    UniqueFd fd = OpenRegularFile(c.path, c.options);
    EXPECT_FALSE(fd.valid());
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  // One case asked for O_TRUNC on this file with the wrong owner. The content survives only if the
  // owner is checked before anything is cut; truncating as part of the open would have emptied the
  // file before the refusal.
  EXPECT_EQ(testsupport::ReadFile(owned), "mine");
  std::string bytes;
  // A device reports no useful size and this one never ends, so the limit of 1 MiB has to act on
  // the bytes read.
  EXPECT_FALSE(ReadFileBytes("/dev/zero", bytes, 1 << 20)) << "no unbounded read of a device";
  EXPECT_FALSE(ReadFileBytesSafely(big, bytes, 100));
  // The file has 4096 bytes: over the limit of 100 it is refused, under 8192 it is read whole.
  EXPECT_TRUE(ReadFileBytesSafely(big, bytes, 8192));
  EXPECT_EQ(bytes.size(), 4096u);
}

TEST_F(PrivilegedFileAccessTest, ExclusiveCreationNeverTakesAnExistingName) {
  UniqueFd folder = OpenFolder(user_);
  ASSERT_TRUE(folder.valid());
  ASSERT_EQ(testsupport::RunAsUser([&] { return mkfifo((user_ + "/pipe").c_str(), 0666) == 0 ? 0 : 1; }), 0);
  errno = 0;
  EXPECT_FALSE(CreateFifoExclusiveAt(folder.get(), "pipe", 0600));
  EXPECT_EQ(errno, EEXIST);
  // Still the user's: the refused call has neither replaced the FIFO nor taken it over.
  EXPECT_EQ(OwnerOf(user_ + "/pipe"), kHostileUid);
  std::string first, second;
  // The caller gives a prefix and gets the chosen name back through the last argument. Two calls
  // with the same prefix have to end at different names.
  ASSERT_TRUE(CreateFreshFifoAt(folder.get(), "ch.", 0600, first));
  ASSERT_TRUE(CreateFreshFifoAt(folder.get(), "ch.", 0600, second));
  EXPECT_NE(first, second);
  struct stat status{};
  ASSERT_EQ(lstat((user_ + "/" + first).c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::string name;
  UniqueFd file = CreateFreshFileAt(folder.get(), "f.", 0600, name);
  EXPECT_TRUE(file.valid());
  const std::string fresh = CreateFreshFolder(user_, "t.");
  EXPECT_FALSE(fresh.empty());
}

TEST_F(PrivilegedFileAccessTest, AnExclusiveFolderGetsItsExactModeAndNeverTakesAnExistingName) {
  UniqueFd folder = OpenFolder(user_);
  ASSERT_TRUE(folder.valid());
  ASSERT_EQ(testsupport::RunAsUser([&] {
              return symlink(victim_.c_str(), (user_ + "/planted").c_str()) == 0 &&
                             mkdir((user_ + "/squatted").c_str(), 0777) == 0
                         ? 0
                         : 1;
            }),
            0);
  // A link to a folder and a real folder both count as taken. If either were accepted, root would
  // go on to work in a place that the user chose or owns.
  for (const char* taken : {"planted", "squatted"}) {
    SCOPED_TRACE(taken);
    errno = 0;
    EXPECT_FALSE(CreateFolderExclusiveAt(folder.get(), taken, 0700));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(OwnerOf(user_ + "/" + taken), kHostileUid);
  }
  EXPECT_TRUE(VictimIntact());
  // Under this umask a plain mkdir with 0711 would give 0700, so the exact 0711 found below shows
  // that the helper does not leave the mode to the umask. The umask belongs to the whole process
  // and is put back right after the call.
  const mode_t previous = umask(0077);
  EXPECT_TRUE(CreateFolderExclusiveAt(folder.get(), "fresh", 0711));
  umask(previous);
  struct stat status{};
  ASSERT_EQ(lstat((user_ + "/fresh").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0711u);
  EXPECT_EQ(status.st_uid, 0u);
}

TEST_F(PrivilegedFileAccessTest, APrivateFolderIsRemovedOnlyWhenItHoldsExactlyWhatIsExpected) {
  const std::string base = temp_.Join("base");
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> make;
    bool removed;
    // Compared only for refused cases. ENOTEMPTY stands for any content other than the expected
    // one, so a folder that lacks the bundle gives it too, although it is empty.
    int error;
  };
  // The accepted shape: root's own, closed to others, with the bundle as its single entry. The
  // refused cases that call this go on to break one of these points.
  const auto privateFolder = [](const std::string& folder) {
    mkdir(folder.c_str(), 0700);
    testsupport::WriteFile(folder + "/Install.app/Contents/MacOS/Install", "bundle");
  };
  const Case cases[] = {
      {"holding only the bundle", privateFolder, true, 0},
      {"holding something else too",
       [&](const std::string& folder) {
         privateFolder(folder);
         testsupport::WriteFile(folder + "/Documents/letter", "keep");
       },
       false, ENOTEMPTY},
      {"without the bundle", [](const std::string& folder) { mkdir(folder.c_str(), 0700); }, false, ENOTEMPTY},
      {"writable by the group",
       [&](const std::string& folder) {
         privateFolder(folder);
         chmod(folder.c_str(), 0770);
       },
       false, EPERM},
      {"belonging to another user",
       [&](const std::string& folder) {
         privateFolder(folder);
         chown(folder.c_str(), kHostileUid, kHostileGid);
       },
       false, EPERM},
      {"a link to another folder",
       [&](const std::string& folder) {
         // The target of the link has the accepted shape itself. A removal that followed the link
         // would therefore succeed, and the check after the loop would miss the bundle.
         privateFolder(victim_ + "/copy");
         symlink((victim_ + "/copy").c_str(), folder.c_str());
       },
       false, ENOTDIR},
  };
  UniqueFd parent = OpenFolder(base);
  ASSERT_TRUE(parent.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = base + "/copy";
    // remove_all takes away a link and not what it points to, so the copy inside victim/ needs a
    // removal of its own.
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(victim_ + "/copy");
    c.make(folder);
    errno = 0;
    std::string error;
    EXPECT_EQ(RemovePrivateFolderAt(parent.get(), "copy", {"Install.app"}, &error), c.removed) << error;
    // symlink_status looks at the name without following it, so a link that was left in place
    // counts as still there.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder)), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(errno, c.error);
    }
  }
  // Relies on the link case being the last row, since each round starts by clearing victim/copy.
  EXPECT_TRUE(std::filesystem::exists(victim_ + "/copy/Install.app/Contents/MacOS/Install"));
  EXPECT_TRUE(VictimIntact());
}

TEST_F(PrivilegedFileAccessTest, TouchingAFileNeverFollowsALinkNorWaitsOnAFifo) {
  const std::string file = user_ + "/marker";
  testsupport::WriteFile(file, "");
  // Sets both times to one second after the epoch, so a touch shows at once, without waiting for
  // the clock to move past the time of creation.
  struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  EXPECT_TRUE(TouchRegularFile(file));
  struct stat status{};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_GT(status.st_mtime, 1);
  ASSERT_EQ(testsupport::RunAsUser([&] {
              return symlink((victim_ + "/secret").c_str(), (user_ + "/link").c_str()) == 0 &&
                             mkfifo((user_ + "/fifo").c_str(), 0666) == 0
                         ? 0
                         : 1;
            }),
            0);
  const struct stat before = [&] {
    struct stat s{};
    stat((victim_ + "/secret").c_str(), &s);
    return s;
  }();
  EXPECT_FALSE(TouchRegularFile(user_ + "/link"));
  // The FIFO has no writer and no reader, so an open that blocks would hang the test here instead
  // of failing.
  EXPECT_FALSE(TouchRegularFile(user_ + "/fifo"));
  struct stat after{};
  ASSERT_EQ(stat((victim_ + "/secret").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // The secret was written moments ago. A touch through the link within the same second would
  // leave tv_sec equal and show only in the nanoseconds.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(PrivilegedFileAccessTest, AnOpenedFileIsRemovedOnlyWhileItsNameIsStillThatFile) {
  // What the hostile user leaves at the name after the root side opened its file there.
  const struct {
    const char* name;
    std::function<int(const std::string& path)> swap;  // run as the user; nullptr: the name is left alone
    bool removed;
  } rows[] = {
      {"the name is left alone", nullptr, true},
      {"another file in its place",
       [](const std::string& path) {
         // The user may unlink root's file because that right comes from the folder, which is the
         // user's, and not from the file.
         return unlink(path.c_str()) == 0 && creat(path.c_str(), 0644) >= 0 ? 0 : 1;
       },
       false},
      {"a link to root's secret in its place",
       [this](const std::string& path) {
         return unlink(path.c_str()) == 0 && symlink((victim_ + "/secret").c_str(), path.c_str()) == 0 ? 0 : 1;
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = user_ + "/entry";
    SafeOpenOptions options;
    options.flags = O_WRONLY | O_CREAT | O_TRUNC;
    options.createMode = 0644;
    // The descriptor stays open across the swap. It keeps the old inode in use after the unlink,
    // so a file planted at the name cannot be given the same inode number and pass for the opened
    // one.
    UniqueFd fd = OpenRegularFile(path, options);
    ASSERT_TRUE(fd.valid());
    if (row.swap) ASSERT_EQ(testsupport::RunAsUser([&] { return row.swap(path); }), 0);
    EXPECT_EQ(RemoveOpenedFile(path, fd.get()), row.removed);
    struct stat status{};
    // lstat, so that a planted link counts as present: a refused removal must leave whatever is at
    // the name now.
    EXPECT_EQ(lstat(path.c_str(), &status) == 0, !row.removed);
    EXPECT_TRUE(VictimIntact());
    // Clears what the swap left, so that the next round creates its file afresh. A link is removed
    // itself, not its target.
    std::filesystem::remove(path);
  }
}

TEST_F(PrivilegedFileAccessTest, RootOnlyFolderRefusesFoldersOthersCanChange) {
  const std::string path = RootOnlyFolderPath("locks");
  UniqueFd made = OpenRootOnlyFolder(path);
  ASSERT_TRUE(made.valid()) << strerror(errno);
  EXPECT_TRUE(IsRootOnlyFolder(made.get()));
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"writable by others", [&] { chmod(path.c_str(), 0777); }},
      {"owned by the user", [&] { chown(path.c_str(), kHostileUid, kHostileGid); }},
      {"a folder on the way is the user's", [&] { chown(RootOnlyFolderPath().c_str(), kHostileUid, kHostileGid); }},
      {"a link", [&] {
         // The link leads to victim/, which is root's own with mode 0700. Only its being a link
         // speaks against it.
         std::filesystem::remove_all(path);
         symlink(victim_.c_str(), path.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the folders spoiled by the case before, so that the next open builds them anew. A
    // wrong owner or mode left over would make that open fail before this case has begun.
    std::filesystem::remove_all(temp_.Join("run"));
    ASSERT_TRUE(OpenRootOnlyFolder(path).valid());
    c.spoil();
    // The same call made this folder a moment ago. What it finds spoiled it has to refuse, not
    // repair.
    EXPECT_FALSE(OpenRootOnlyFolder(path).valid());
  }
}

TEST_F(PrivilegedFileAccessTest, RootOnlyFileIsRefusedWhenItOrAFolderOnItsWayIsOthers) {
  const std::string folder = RootOnlyFolderPath("modules");
  const std::string file = folder + "/module.so";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool accepted;
  };
  // The sticky folder is refused like the plain writable one: the sticky bit keeps others from
  // renaming root's file, but not from adding names of their own beside it.
  const Case cases[] = {
      {"root's, in root's folders", [] {}, true},
      {"writable by others", [&] { chmod(file.c_str(), 0666); }, false},
      {"writable by the group", [&] { chmod(file.c_str(), 0664); }, false},
      {"owned by the user", [&] { chown(file.c_str(), kHostileUid, kHostileGid); }, false},
      {"its folder writable by others", [&] { chmod(folder.c_str(), 0777); }, false},
      {"its folder sticky and writable by others", [&] { chmod(folder.c_str(), 01777); }, false},
      {"a folder on the way is the user's", [&] { chown(RootOnlyFolderPath().c_str(), kHostileUid, kHostileGid); },
       false},
      {"a link to root's file", [&] {
         // The link's target is the same file, still root's and still 0644, so the refusal can
         // come only from the link. The next case does the same with a folder on the way.
         std::filesystem::rename(file, folder + "/real.so");
         symlink((folder + "/real.so").c_str(), file.c_str());
       }, false},
      {"a folder on the way is a link", [&] {
         std::filesystem::rename(folder, RootOnlyFolderPath("elsewhere"));
         symlink(RootOnlyFolderPath("elsewhere").c_str(), folder.c_str());
       }, false},
      {"a FIFO", [&] {
         std::filesystem::remove(file);
         mkfifo(file.c_str(), 0600);
       }, false},
      {"missing", [&] { std::filesystem::remove(file); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(temp_.Join("run"));
    ASSERT_TRUE(OpenRootOnlyFolder(folder).valid());
    testsupport::WriteFile(file, "module");
    // Set explicitly so that the starting state does not hang on the umask. Others may read an
    // accepted file; it is their write access that rules it out.
    chmod(file.c_str(), 0644);
    c.spoil();
    EXPECT_EQ(IsRootOnlyFile(file), c.accepted);
  }
  EXPECT_FALSE(IsRootOnlyFile("relative/module.so"));
}

// Whose the replaced file is afterwards: only the writer's own file keeps its mode; any other file at the name is
// replaced by a fresh one of the writer's, never written into.
TEST_F(PrivilegedFileAccessTest, AtomicWriterKeepsModeOnlyOfTheWritersOwnFile) {
  const std::string shared = temp_.Join("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // mkdir's mode passes through the umask: 0777 under 022 would end as 0755, and the user could
  // plant nothing here.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> plant;
    bool asUser;  // written with the user's file-system identity
    uid_t owner;
    // The mode expected after the write. Each write asks for 0600, so 0640 in the first case can
    // only have been carried over from the old file.
    mode_t mode;
  };
  const Case cases[] = {
      {"the writer's own file keeps its mode", user_ + "/settings",
       [&] {
         testsupport::WriteFile(user_ + "/settings", "old");
         chown((user_ + "/settings").c_str(), kHostileUid, kHostileGid);
         chmod((user_ + "/settings").c_str(), 0640);
       },
       true, kHostileUid, 0640},
      {"another user's file becomes the writer's", user_ + "/theirs",
       [&] {
         testsupport::WriteFile(user_ + "/theirs", "old");
         chown((user_ + "/theirs").c_str(), kHostileUid, kHostileGid);
         chmod((user_ + "/theirs").c_str(), 0640);
       },
       false, 0, 0600},
      {"a 0666 file planted in a sticky folder is not reused", shared + "/planted",
       [&] {
         ASSERT_EQ(testsupport::RunAsUser([&] {
                     UniqueFd fd(open((shared + "/planted").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
                     // fchmod is needed because the umask cuts the mode given to open, for
                     // instance 0666 to 0644 under 022.
                     return fd.valid() && fchmod(fd.get(), 0666) == 0 && write(fd.get(), "old", 3) == 3 ? 0 : 1;
                   }),
                   0);
       },
       false, 0, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    // Opened before the replacement and held until the end of the round. This keeps the old inode
    // alive, so its number cannot go to the new file, and the old bytes can still be read after
    // the name has moved on.
    UniqueFd before(open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(before.valid());
    struct stat planted{};
    ASSERT_EQ(fstat(before.get(), &planted), 0);
    {
      // The guard covers the write alone; the checks after the block run as root again. A guard
      // without a user leaves the writer as root.
      UserIdentityGuard guard(c.asUser ? std::optional<ConsoleUser>(HostileConsoleUser(user_)) : std::nullopt);
      ASSERT_TRUE(guard.ok());
      ASSERT_TRUE(WriteFileAtomically(c.path, "new", 0600));
    }
    struct stat status{};
    ASSERT_EQ(lstat(c.path.c_str(), &status), 0);
    EXPECT_EQ(testsupport::ReadFile(c.path), "new");
    EXPECT_EQ(status.st_uid, c.owner);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    EXPECT_NE(status.st_ino, planted.st_ino) << "a fresh file, never the old one written into";
    char old[8] = {};
    // Reads the old inode through the early descriptor: the three bytes of "old" must still be
    // there, which a write into the file would have changed.
    EXPECT_EQ(pread(before.get(), old, sizeof old, 0), 3);
    EXPECT_STREQ(old, "old");
  }
}

TEST_F(PrivilegedFileAccessTest, AtomicWriterReplacesLinks) {
  const std::string link = user_ + "/linked";
  ASSERT_EQ(symlink((victim_ + "/secret").c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomically(link, "through?", 0600));
  EXPECT_TRUE(VictimIntact());
  // This name would give the new text even if the write had gone through the link. Only together
  // with the intact secret does it show that the link was replaced.
  EXPECT_EQ(testsupport::ReadFile(link), "through?");
  // Makes sure the folder has entries, for the loop below would pass without a check on an empty
  // one.
  EXPECT_EQ(std::filesystem::directory_iterator(user_) == std::filesystem::directory_iterator(), false);
  for (const auto& entry : std::filesystem::directory_iterator(user_)) {
    // rfind with position 0 is a test for the beginning: it gives 0 for a name that starts with a
    // dot and npos for others.
    EXPECT_NE(entry.path().filename().string().rfind(".", 0), 0u) << "no temporary file left: " << entry.path();
  }
}

// The walks run as root on a tree in the user's folder while the user swaps a folder of it with a link to the
// victim (RENAME_EXCHANGE in a loop) or plants links: nothing of the victim is touched.
struct WalkCase {
  const char* name;
  // The result is not judged in the test, since a walk may rightly fail when a folder turns into a
  // link under it. What counts is the state of the victim afterwards.
  std::function<bool(int userFd)> walk;  // one run of the walk on user/tree
};

TEST_F(PrivilegedFileAccessTest, WalksFollowNoLinkWhileTheUserSwapsFolders) {
  const std::string tree = user_ + "/tree", sub = tree + "/sub", decoy = user_ + "/decoy";
  UniqueFd userFd = OpenFolder(user_);
  ASSERT_TRUE(userFd.valid());
  // Rebuilt by the root side while the user keeps swapping: through descriptors only, so the test itself never
  // acts through the user's links.
  auto rebuild = [&] {
    UniqueFd treeFd = MakeFoldersAt(userFd.get(), "tree", 0777);
    if (!treeFd.valid()) return;
    fchmod(treeFd.get(), 0777);
    // The exchange changes entries in tree and in user/, so the user needs write access to both
    // folders.
    fchown(treeFd.get(), kHostileUid, kHostileGid);
    // A second bait that stands still, beside the one that is swapped. When the link is already
    // there the call fails and changes nothing.
    symlinkat(victim_.c_str(), treeFd.get(), "planted");
    UniqueFd subFd = MakeFoldersAt(treeFd.get(), "sub", 0755);
    // sub can be the link to the victim at this moment. The rebuild then stops early, and the walk
    // runs on the tree as it stands.
    if (!subFd.valid()) return;
    // Moving a folder to another parent also needs write access to the folder itself, so sub has
    // to be the user's too.
    fchown(subFd.get(), kHostileUid, kHostileGid);
    UniqueFd file(openat(subFd.get(), "file", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    std::error_code ignored;
    std::filesystem::create_directories(temp_.Join("copy"), ignored);
  };
  ASSERT_EQ(symlink(victim_.c_str(), decoy.c_str()), 0);
  // lchown changes the link itself; chown would follow it and give victim/ to the user.
  lchown(decoy.c_str(), kHostileUid, kHostileGid);
  const WalkCase cases[] = {
      {"remove", [&](int userFd) { return RemoveTreeAt(userFd, "tree"); }},
      {"change mode", [&](int userFd) { return ChangeTreeModeAt(userFd, "tree", [](mode_t) { return mode_t{0777}; }); }},
      {"change owner", [&](int userFd) { return ChangeTreeOwnerAt(userFd, "tree", kHostileUid, kHostileGid); }},
      {"copy out", [&](int userFd) {
         UniqueFd copy = OpenFolder(temp_.Join("copy"));
         bool ok = CopyTreeAt(userFd, "tree", copy.get(), "tree", {});
         // Empties the destination again, so that the next round copies into a folder without
         // leftovers. The result returned is that of the copy, not of this removal.
         RemoveTreeAt(copy.get(), "tree");
         return ok;
       }},
      {"make folders", [&](int userFd) { return MakeFoldersAt(userFd, "tree/sub/new/deeper", 0755).valid(); }},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild();
    testsupport::HostileUser attacker([&] { Exchange(sub, decoy); });
    for (int round = 0; round < kRounds; ++round) {
      rebuild();
      c.walk(userFd.get());
    }
    // Stopped before the checks, so that the names stand still while they are looked at.
    attacker.Stop();
    EXPECT_TRUE(VictimIntact());
    struct stat status{};
    ASSERT_EQ(stat(victim_.c_str(), &status), 0);
    // Had a walk gone through the link, the mode change would show here as 0777 and the folder
    // making as new/ in the check after it; VictimIntact sees neither.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(victim_ + "/new"));
    EXPECT_FALSE(std::filesystem::exists(temp_.Join("copy/tree/sub/secret")));
    // After an odd number of exchanges the real folder lies at decoy and the link at sub. One more
    // puts both back, so the next walk starts with the link at decoy again.
    if (std::filesystem::is_symlink(sub)) Exchange(sub, decoy);
    std::filesystem::remove_all(tree);
  }
}

TEST_F(PrivilegedFileAccessTest, CopyMakesNoSpecialFileAndDropsSetIdBits) {
  const std::string src = temp_.Join("src"), dst = temp_.Join("dst");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  testsupport::WriteFile(src + "/tool", "#!");
  chmod((src + "/tool").c_str(), 04755);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0666), 0);
  ASSERT_EQ(mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  UniqueFd base = OpenFolder(temp_.folder());
  // The copy succeeds although it leaves out the FIFO and the device: special files are skipped,
  // not reported as errors. A copy that opened the FIFO for reading and waited for a writer would
  // hang here.
  ASSERT_TRUE(CopyTreeAt(base.get(), "src", base.get(), "dst", {}));
  struct stat status{};
  ASSERT_EQ(stat((dst + "/tool").c_str(), &status), 0);
  // 04755 loses the set-user-id bit and keeps the rest, so a copied program does not run with the
  // rights of the copy's owner.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dst + "/fifo")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dst + "/null")));
}

}  // namespace
}  // namespace platform
