// The project's disk-image tool, run as a program: the image layout it writes and the attach, info and detach
// cycle.
#include "platform/disk_image_tool.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/property_list.h"
#include "platform/run_tool.h"
#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;

// Reads the 8 bytes from offset, highest first; the caller makes sure they are there. Bytes ending
// in 01 02 give (1 << 8) | 2 = 258. The cast matters where char is signed: a byte such as 0x80
// would otherwise widen to a negative number and set all the higher bits.
uint64_t BigEndian(const std::string& bytes, size_t offset) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// Runs the tool as a separate process with its system folder moved under the test's own folder, so
// volumes appear in system/media there and not on the machine.
class DiskImageToolTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    platform::SetDiskImageToolForTesting(platform::DiskImageTool{DISKIMAGE_TOOL_PATH, {"-root", root_ / "system"}});
  }
  void TearDown() override {
    platform::SetDiskImageToolForTesting(std::nullopt);
    // Attached files have no write bits. A test that stops between attach and detach leaves such a
    // tree, which has to become writable before the sandbox is cleared.
    testsupport::MakeTreeWritable(root_);
  }
  platform::ToolRun Run(const std::vector<std::string>& arguments) {
    return platform::RunTool(platform::DiskImageToolCommand(arguments), true, true);
  }
  void Write(const fs::path& path, const std::string& bytes) { testsupport::WriteFile(path, bytes); }
  std::string Read(const fs::path& path) { return testsupport::ReadFile(path); }
  testsupport::Sandbox temp_;
  // Built from temp_, so it must stay declared after it.
  const fs::path root_ = fs::path(temp_.folder());
};

// Follows one image through its whole life, and the order matters: the info check expects exactly
// one attached image, so the image with the long name is detached before it.
TEST_F(DiskImageToolTest, ImageCarriesPayloadPropertyListAndTrailer) {
  Write(root_ / "src/app/run.sh", "#!/bin/sh\n");
  // The mode has the set-user-id bit and the owner's write bit on purpose; the check after
  // attaching expects both to be gone.
  chmod((root_ / "src/app/run.sh").c_str(), 04755);
  fs::create_symlink("app/run.sh", root_ / "src/link");
  Write(root_ / "extra.plist", platform::WritePropertyList(platform::PlistValue::MakeDictionary(
                                   {{"ProductDetails", platform::PlistValue::String("eyJhIjoxfQ==")}}))
                                   .value_or(""));
  fs::path image = root_ / "out.dmg";
  platform::ToolRun create =
      Run({"create", "-srcfolder", root_ / "src", "-volname", "Lumera Installer", "-plist", root_ / "extra.plist", image});
  ASSERT_EQ(create.exitStatus, 0) << create.output;

  // Trailer: "koly", then the property list's offset and length, big-endian, at 216 and 224.
  std::string bytes = Read(image);
  // Guards the subtraction below, which would wrap around for a file shorter than the trailer.
  ASSERT_GT(bytes.size(), 512u);
  std::string trailer = bytes.substr(bytes.size() - 512);
  EXPECT_EQ(trailer.substr(0, 4), "koly");
  uint64_t offset = BigEndian(trailer, 216);
  uint64_t length = BigEndian(trailer, 224);
  // The list ends exactly where the trailer starts, with no gap and no overlap.
  ASSERT_EQ(offset + length, bytes.size() - 512);
  std::string xml = bytes.substr(offset, length);
  size_t key = xml.find("<key>ProductDetails</key>");
  ASSERT_NE(key, std::string::npos) << xml;
  // The first string element after the key must be the given value, so both searches land on the
  // same position.
  EXPECT_EQ(xml.find("<string>eyJhIjoxfQ==</string>", key), xml.find("<string>", key));
  EXPECT_EQ(BigEndian(trailer, 32), offset);  // the payload ends where the list begins
  // The descriptor sits in sector 16 of 2048 bytes, 16 * 2048 = 32768. Its first byte is a type
  // code, and the identifier follows it.
  EXPECT_EQ(bytes.substr(32768 + 1, 5), "CD001");  // ISO 9660 primary volume descriptor

  // A volume name longer than an ISO 9660 identifier keeps its full length in the property list.
  std::string longName = "A volume name longer than thirty-two bytes, with \xc3\xbc";
  ASSERT_EQ(Run({"create", "-srcfolder", root_ / "src", "-volname", longName, root_ / "long.dmg"}).exitStatus, 0);
  ASSERT_EQ(Run({"attach", root_ / "long.dmg"}).exitStatus, 0);
  EXPECT_TRUE(fs::exists(root_ / "system/media" / longName / "app/run.sh"));
  EXPECT_EQ(Run({"detach", root_ / "system/media" / longName}).exitStatus, 0);

  // No overwriting without -ov.
  EXPECT_NE(Run({"create", "-srcfolder", root_ / "src", image}).exitStatus, 0);
  EXPECT_EQ(Run({"create", "-srcfolder", root_ / "src", "-volname", "Lumera Installer", "-plist", root_ / "extra.plist",
                 "-ov", image}).exitStatus,
            0);

  fs::path mountPoint = root_ / "system/media/Lumera Installer";
  platform::ToolRun attach = Run({"attach", image, "-noverify", "-noautoopen", "-nobrowse", "-noautofsck",
                                            "-readonly", "-quiet", "-mountpoint", mountPoint});
  ASSERT_EQ(attach.exitStatus, 0) << attach.output;
  struct stat status {};
  ASSERT_EQ(stat((mountPoint / "app/run.sh").c_str(), &status), 0);
  // 04755 without the set-user-id bit is 0755, and without the write bits 0555.
  EXPECT_EQ(status.st_mode & 07777, 0555u);  // executable kept, set-user-id and write bits gone
  EXPECT_EQ(fs::read_symlink(mountPoint / "link"), "app/run.sh");

  platform::ToolRun info = Run({"info", "-plist"});
  ASSERT_EQ(info.exitStatus, 0);
  std::optional<platform::PlistValue> list = platform::ParsePropertyList(info.output);
  ASSERT_TRUE(list && list->IsDictionary()) << info.output;
  const platform::PlistValue* images = list->Find("images");
  ASSERT_TRUE(images && images->IsArray());
  ASSERT_EQ(images->array().size(), 1u);
  EXPECT_EQ(images->array()[0].FindString("image-path"), image.string());
  const platform::PlistValue* entities = images->array()[0].Find("system-entities");
  ASSERT_TRUE(entities && entities->IsArray() && entities->array().size() == 1);
  EXPECT_EQ(entities->array()[0].FindString("mount-point"), mountPoint.string());

  // A mount point that is in use or not empty is refused.
  Write(root_ / "system/media/Busy/file", "x");
  EXPECT_NE(Run({"attach", image, "-mountpoint", root_ / "system/media/Busy"}).exitStatus, 0);
  EXPECT_NE(Run({"detach", root_ / "system/media/Busy"}).exitStatus, 0);  // never attached: left alone
  EXPECT_TRUE(fs::exists(root_ / "system/media/Busy/file"));

  // The trailing slash must not keep the tool from finding the volume, which info listed without
  // one.
  EXPECT_EQ(Run({"detach", mountPoint.string() + "/", "-quiet"}).exitStatus, 0);
  EXPECT_FALSE(fs::exists(mountPoint));
  // With nothing attached, info still prints a list with an images array, only an empty one, so
  // readers need no special case.
  list = platform::ParsePropertyList(Run({"info", "-plist"}).output);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->Find("images")->array().empty());

  // Without -mountpoint: the volumes folder and the volume name.
  ASSERT_EQ(Run({"attach", image, "-quiet"}).exitStatus, 0);
  // The volume name is the last part of mountPoint, so the default place is the same path as
  // before.
  EXPECT_TRUE(fs::exists(mountPoint / "app/run.sh"));
  EXPECT_EQ(Run({"detach", mountPoint}).exitStatus, 0);
}

// A refused image must fail with a nonzero exit status and must not leave a mount point behind.
TEST_F(DiskImageToolTest, RefusesDamagedImagesAndBadCommands) {
  Write(root_ / "short.dmg", "koly");
  std::string fake(2048, '\0');
  fake.replace(fake.size() - 512, 4, "koly");
  // The marker is right and the file is long enough, so the offset is the one reason to refuse.
  // This is its highest byte, which makes the value 0x7f << 56.
  fake[fake.size() - 512 + 216] = '\x7f';  // list offset far beyond the file
  Write(root_ / "damaged.dmg", fake);
  for (const char* name : {"short.dmg", "damaged.dmg", "missing.dmg"}) {
    EXPECT_NE(Run({"attach", root_ / name, "-mountpoint", root_ / "system/media/X"}).exitStatus, 0) << name;
  }
  EXPECT_FALSE(fs::exists(root_ / "system/media/X"));
  EXPECT_NE(Run({}).exitStatus, 0);
  EXPECT_NE(Run({"format"}).exitStatus, 0);
  EXPECT_NE(Run({"info", "-xml"}).exitStatus, 0);
}


// The inverse of BigEndian: i = 0 takes the top byte with a shift of 56, i = 7 the lowest with
// none. It overwrites in place, so bytes must already reach offset + 8.
void PutBigEndian(std::string& bytes, size_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * (7 - i))) & 0xff);
}

// A mount point another user owns or may write is refused (its owner could replace the volume's files); the
// mount point the tool made itself is used.
TEST_F(DiskImageToolTest, RefusesAMountPointAnotherUserCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the mount point to another user";
  Write(root_ / "src/file.txt", "payload");
  const fs::path image = root_ / "in.dmg";
  ASSERT_EQ(Run({"create", "-srcfolder", root_ / "src", "-volname", "V", image}).exitStatus, 0);
  const fs::path users = root_ / "system/media/Users", open = root_ / "system/media/Open";
  fs::create_directories(users);
  fs::create_directories(open);
  ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
  // Set with chmod because the mode of a newly created folder is cut by the umask. This folder
  // still belongs to root, so the write bits for others are the reason to refuse it.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  for (const fs::path& mountPoint : {users, open}) {
    SCOPED_TRACE(mountPoint.string());
    EXPECT_NE(Run({"attach", image, "-mountpoint", mountPoint}).exitStatus, 0);
    EXPECT_TRUE(fs::is_empty(mountPoint)) << "nothing unpacked there";
  }
  // Does not exist yet, so the tool creates it. The same image attaches here, which shows that the
  // refusals above were about the folders.
  const fs::path made = root_ / "system/media/Made";
  ASSERT_EQ(Run({"attach", image, "-mountpoint", made}).exitStatus, 0);
  EXPECT_EQ(Read(made / "file.txt"), "payload");
  EXPECT_EQ(Run({"detach", made}).exitStatus, 0);
}

// A mount point made in a folder another user can change: that user keeps swapping it for a link to a root-owned
// empty folder while the tool attaches. The tool unpacks into the folder it made, never through the link.
TEST_F(DiskImageToolTest, MountPointSwappedForALinkRedirectsNothing) {
  if (std::string reason = testsupport::RootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  Write(root_ / "src/file.txt", "payload");
  const fs::path image = root_ / "in.dmg";
  ASSERT_EQ(Run({"create", "-srcfolder", root_ / "src", "-volname", "V", image}).exitStatus, 0);
  const fs::path users = root_ / "system/media/users", victim = root_ / "victim";
  fs::create_directories(users);
  fs::create_directories(victim);
  // Lets the other user pass through the test folder, and owning users lets them rename entries in
  // it. Without both, the swap could not happen and the test would prove nothing.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chown(users.c_str(), testsupport::kHostileUid, testsupport::kHostileGid), 0);
  const fs::path mountPoint = users / "mp", moved = users / "moved";
  // The swap has to fall between two steps of the tool, which depends on timing, so many rounds
  // are run.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    {
      testsupport::HostileUser user([&] {
        // The link is made only after the rename succeeded, since before that the name is still
        // taken.
        if (rename(mountPoint.c_str(), moved.c_str()) == 0) symlink(victim.c_str(), mountPoint.c_str());
      });
      ASSERT_TRUE(user.started());
      // The exit status is not checked: depending on when the swap falls, attaching may succeed or
      // fail. What counts is that victim stays empty.
      Run({"attach", image, "-mountpoint", mountPoint});
      // Stops the other user before the checks and the cleanup, so that nothing moves while they
      // run.
      user.Stop();
    }
    // The volume may now stand under either name, so both are tried and a failure of either is
    // ignored.
    Run({"detach", mountPoint});
    Run({"detach", moved});
    EXPECT_TRUE(fs::is_empty(victim)) << "unpacked through the link";
    testsupport::MakeTreeWritable(users);
    // Empties the folder for the next round: a leftover folder with files in it at moved would
    // make the rename fail. Removing a link does not touch what it points at.
    for (const fs::directory_entry& entry : fs::directory_iterator(users)) fs::remove_all(entry.path());
  }
}

// Device nodes and FIFOs in an image are not unpacked.
TEST_F(DiskImageToolTest, UnpacksNoDeviceNodeOrFifo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  Write(root_ / "src/file.txt", "payload");
  // The nodes lie in the source folder next to a plain file. Creating the image must still
  // succeed, and the plain file must arrive as usual.
  ASSERT_EQ(mknod((root_ / "src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(mkfifo((root_ / "src/fifo").c_str(), 0666), 0);
  const fs::path image = root_ / "dev.dmg";
  ASSERT_EQ(Run({"create", "-srcfolder", root_ / "src", "-volname", "D", image}).exitStatus, 0);
  const fs::path mountPoint = root_ / "system/media/D";
  ASSERT_EQ(Run({"attach", image, "-mountpoint", mountPoint}).exitStatus, 0);
  EXPECT_EQ(Read(mountPoint / "file.txt"), "payload");
  // Looks at the entry itself, so a link left under that name would count as present even if it
  // led nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint / "null")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint / "fifo")));
  EXPECT_EQ(Run({"detach", mountPoint}).exitStatus, 0);
}

// A payload that expands beyond the size the image declares (a compressed ISO) stops at the bound, and the
// mount point does not stay behind.
TEST_F(DiskImageToolTest, StopsAtTheBoundOfTheDeclaredSize) {
  Write(root_ / "small/file.txt", "x");
  const fs::path model = root_ / "model.dmg";
  ASSERT_EQ(Run({"create", "-srcfolder", root_ / "small", "-volname", "B", model}).exitStatus, 0);
  // A real image supplies a valid trailer and list, so only the payload and the fields that locate
  // things need to be replaced.
  const std::string modelBytes = Read(model);
  ASSERT_GT(modelBytes.size(), 512u);
  const std::string trailer = modelBytes.substr(modelBytes.size() - 512);
  const std::string plist = modelBytes.substr(BigEndian(trailer, 216), BigEndian(trailer, 224));

  fs::create_directories(root_ / "big");
  // 32 << 20 is 33554432 zero bytes, which compress to very little.
  Write(root_ / "big/zeros", std::string(size_t{32} << 20, '\0'));
  const std::string command = "bsdtar --format iso9660 --options iso9660:zisofs -cf '" +
                              (root_ / "payload.iso").string() + "' -C '" + (root_ / "big").string() + "' zeros";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "bsdtar cannot make a compressed ISO here";
  const std::string payload = Read(root_ / "payload.iso");
  ASSERT_LT(payload.size(), size_t{32} << 20) << "the payload is compressed";
  // The payload comes first, so its length is both its own end and the list's offset. With a
  // payload of 400000 bytes and a list of 300, the fields hold 400000, 400000 and 300, and the
  // trailer starts at 400300.
  std::string patched = trailer;
  PutBigEndian(patched, 32, payload.size());
  PutBigEndian(patched, 216, payload.size());
  PutBigEndian(patched, 224, plist.size());
  Write(root_ / "bomb.dmg", payload + plist + patched);
  const fs::path mountPoint = root_ / "system/media/Bomb";
  platform::ToolRun attach = Run({"attach", root_ / "bomb.dmg", "-mountpoint", mountPoint});
  EXPECT_NE(attach.exitStatus, 0) << attach.output;
  // Checks the reason as well: a badly assembled image would also fail to attach, but not with
  // this message.
  EXPECT_NE(attach.output.find("unpacks to more"), std::string::npos) << attach.output;
  EXPECT_FALSE(fs::exists(mountPoint));
}

}  // namespace
