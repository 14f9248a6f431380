// The launch data embedded in the installer's disk image, found through the project's disk-image tool under a
// relocated root, and the precedence of all four launch-configuration sources.
#include "app/embedded_launch_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/fakes/application_context_fake.h"
#include "app/launch_config.h"
#include "app/signed_configuration.h"
#include "app/tests/app_test_support.h"

namespace {

namespace fs = std::filesystem;

// Compared byte for byte after decoding, so its exact spelling matters, not just its JSON meaning.
constexpr char kLaunchJson[] = R"({"sapcode":"KPRD","environment":"stage","contextParams":{"browser":"firefox"}})";
// The same number appears as text in PKEXEC_UID and in the /run/user path of the console-user
// test; they have to change together.
constexpr uid_t kNobody = 65534;

// An image file of a payload, a property list and a trailer pointing at it (fields may be forced).
std::string CraftedImage(const std::string& list, std::optional<uint64_t> offset = std::nullopt,
                         std::optional<uint64_t> length = std::nullopt) {
  // With 2048 bytes of payload the list starts at offset 2048, which is the default value of the
  // offset field.
  const std::string payload(2048, 'P');
  // The trailer is the last 512 bytes of the file and begins with "koly"; fields not set here stay
  // zero.
  std::string trailer(512, '\0');
  trailer.replace(0, 4, "koly");
  // Writes eight bytes, most significant first, by filling from the last byte backwards. For 2048
  // (0x800) the last byte gets 00, the one before it 08, and the other six 00.
  auto put = [&trailer](size_t at, uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) trailer[at + static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
  };
  // Offset and length are neighbouring eight-byte fields. Forcing one of them leaves the file
  // itself unchanged, so a row can make the trailer disagree with the real list.
  put(216, offset.value_or(payload.size()));
  put(224, length.value_or(list.size()));
  return payload + list + trailer;
}

// Prepares an application bundle and the paths for an image and its mount point. The constructor
// builds no image: a test calls MakeImage, then Attach, and points context.bundlePath at the place
// it wants searched.
class EmbeddedLaunchDataTest : public ::testing::Test {
 protected:
  EmbeddedLaunchDataTest() {
    context.logger = &logger;
    source = root.Path("/build/src");
    testsupport::WriteFile(source + "/Install.app/Contents/MacOS/Install", "installer executable");
    testsupport::WriteFile(source + "/Install.app/Contents/Info.plist", apptest::StringPlist("CFBundleExecutable", "Install"));
    image = root.Path("/build/Installer.dmg");
    mountPoint = root.Path("/media/Inst");
  }
  ~EmbeddedLaunchDataTest() override {
    // Detaches whatever mountPoint names at that moment, while the root still exists. The result
    // is ignored because a test may have detached already or never attached.
    testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"-root", root.root(), "detach", mountPoint, "-quiet"});
  }

  // The launch data travels as the ProductDetails string of an extra property list that the tool
  // puts into the image. Callers pass it already in Base64, and must check the result before
  // attaching.
  bool MakeImage(const std::string& productDetails) {
    const std::string extra = root.Path("/build/extra.plist");
    testsupport::WriteFile(extra, apptest::StringPlist("ProductDetails", productDetails));
    return testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"-root", root.root(), "create", "-srcfolder", source,
                                                         "-volname", "Inst", "-plist", extra, "-ov", image});
  }
  bool Attach() {
    return testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"-root", root.root(), "attach", image, "-nobrowse",
                                                         "-readonly", "-quiet", "-mountpoint", mountPoint});
  }

  apptest::RelocatedRoot root;
  apptest::RecordingAppLogger logger;
  FakeApplicationContext context;
  std::string source, image, mountPoint;
  // Filled by the calls under test; some tests first put "stale" here to prove that a call really
  // writes it.
  std::string diskImagePath, mountedVolumePath;
};

TEST_F(EmbeddedLaunchDataTest, TheBundleInsideAnAttachedImageFindsThatImagesData) {
  ASSERT_TRUE(MakeImage(apptest::Base64(kLaunchJson)));
  ASSERT_TRUE(Attach());
  context.bundlePath = mountPoint + "/Install.app";
  std::string data;
  ASSERT_TRUE(getEmbeddedData(context, data, diskImagePath, mountedVolumePath));
  EXPECT_EQ(data, kLaunchJson);
  // The reported path is the resolved one, so it is compared with the canonical form of the
  // image's path.
  EXPECT_EQ(fs::path(diskImagePath), fs::canonical(image));
  EXPECT_EQ(mountedVolumePath, mountPoint);
  EXPECT_TRUE(logger.Has(quil::QUIL_LOG_DEBUG, "Mounted DMG path : " + diskImagePath));
}

// Wherever the disk-image tool attached the image, its record names the mount point: below the volumes folder, in
// a user's folder there as a desktop's automounter makes it, or in a folder of no volume at all.
TEST_F(EmbeddedLaunchDataTest, TheImageIsFoundWhereverTheToolAttachedIt) {
  ASSERT_TRUE(MakeImage(apptest::Base64(kLaunchJson)));
  // Remembered because the loop moves mountPoint, which Attach, the bundle path and the destructor
  // all use. If an assertion leaves the loop early, mountPoint still names the current place and
  // the destructor detaches that one.
  const std::string volumes = mountPoint;
  for (const char* at : {"/media/lumera/Inst", "/run/user/1000/lumera-dev/Inst", "/home/dev/mounts/Inst"}) {
    SCOPED_TRACE(at);
    mountPoint = root.Path(at);
    ASSERT_TRUE(Attach());
    context.bundlePath = mountPoint + "/Install.app";
    std::string data;
    // The image is the same in each pass, so without this a path left over from the pass before
    // would look like a correct answer.
    diskImagePath = "stale";
    EXPECT_TRUE(getEmbeddedData(context, data, diskImagePath, mountedVolumePath));
    EXPECT_EQ(data, kLaunchJson);
    EXPECT_EQ(fs::path(diskImagePath), fs::canonical(image));
    EXPECT_EQ(mountedVolumePath, mountPoint);
    // Detached before the next pass, so that the lookup there cannot succeed through an earlier
    // attachment.
    ASSERT_TRUE(testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"-root", root.root(), "detach", mountPoint, "-quiet"}));
  }
  mountPoint = volumes;
}

// Checks the ways from a bundle to its volume: sourcePath for an elevated child, or an attached
// volume holding a bundle with equal contents. Neither /tmp/child nor /opt holds a bundle, so
// those rows cannot succeed by comparing contents.
TEST_F(EmbeddedLaunchDataTest, WhereTheBundleIsLookedFor) {
  ASSERT_TRUE(MakeImage(apptest::Base64(kLaunchJson)));
  ASSERT_TRUE(Attach());
  const std::string copy = root.Path("/tmp/relocated/Install.app");
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy(source + "/Install.app", copy, fs::copy_options::recursive);
  const std::string changed = root.Path("/tmp/changed/Install.app");
  fs::create_directories(fs::path(changed).parent_path());
  fs::copy(source + "/Install.app", changed, fs::copy_options::recursive);
  // One character differs and the length stays at 20, so a comparison of file sizes alone would
  // wrongly take this copy for the original.
  testsupport::WriteFile(changed + "/Contents/MacOS/Install", "installer executabl3");

  struct Row {
    const char* name;
    std::string bundle;
    bool child;
    std::string sourcePath;  // "" : not given
    bool found;
  };
  // sourcePath counts only when the process is the elevated child. With a trailing slash it must
  // still be reported as the plain mount point, which the check on mountedVolumePath below
  // compares exactly.
  const Row rows[] = {
      {"elevated child with sourcePath", root.Path("/tmp/child/Install.app"), true, mountPoint, true},
      {"sourcePath with a trailing slash", root.Path("/tmp/child/Install.app"), true, mountPoint + "/", true},
      {"sourcePath ignored outside the child", root.Path("/tmp/child/Install.app"), false, mountPoint, false},
      {"relocated copy with equal contents", copy, false, "", true},
      {"copy whose contents differ", changed, false, "", false},
      {"bundle on no volume", root.Path("/opt/Install.app"), false, "", false},
  };
  // The distribution's version is never compared with the system's own releases: a Debian 10 or a system that
  // names no version looks for the bundle as a current one does.
  for (const char* versionId : {"12", "10", ""}) {
    // For the empty case the whole VERSION_ID line is left out, rather than written with no value.
    const std::string version = *versionId != '\0' ? "VERSION_ID=" + std::string(versionId) + "\n" : "";
    testsupport::WriteFile(root.Path("/etc/os-release"), "NAME=\"Linux\"\n" + version);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", VERSION_ID " + versionId);
      logger.Clear();
      context.bundlePath = row.bundle;
      context.childProcess = row.child;
      // Removes the sourcePath of the row before; a row without one must run with the option
      // absent, not empty.
      context.options.clear();
      if (!row.sourcePath.empty()) context.options["sourcePath"] = row.sourcePath;
      std::string text;
      diskImagePath = "stale";
      EXPECT_EQ(readEmbeddedDataFromDmg(context, text, diskImagePath, mountedVolumePath), row.found);
      if (row.found) {
        // readEmbeddedDataFromDmg hands back the text as stored, still in Base64; getEmbeddedData
        // is the call that decodes it.
        EXPECT_EQ(text, apptest::Base64(kLaunchJson));
        EXPECT_EQ(mountedVolumePath, mountPoint);
      } else {
        // A failed lookup has to empty the path, not leave the "stale" value standing.
        EXPECT_EQ(diskImagePath, "");
        EXPECT_TRUE(logger.Has(quil::QUIL_LOG_WARN, "Unable to fetch mounted DMG path"));
      }
    }
  }
}

// Feeds damaged trailers and lists to both readers. Bounds that do not fit the file give a
// warning; a list that is readable but lacks a usable ProductDetails string just returns false.
TEST_F(EmbeddedLaunchDataTest, TrailersAndListsThatCarryNoData) {
  ASSERT_TRUE(MakeImage(apptest::Base64(kLaunchJson)));
  ASSERT_TRUE(Attach());
  context.bundlePath = mountPoint + "/Install.app";
  const std::string key = "<plist><dict><key>ProductDetails</key>";
  struct Row {
    const char* name;
    std::string file;
    bool read;              // readEmbeddedDataFromDmg
    std::string text;       // its text when read
    bool decoded;           // getEmbeddedData
    const char* warning;    // a warning expected, or nullptr
  };
  const std::string noList = "No property list inside the DMG file at path: ";
  // The complete list has 59 bytes, so the trailer starts at 2107 and the file ends at 2619; a
  // length of 600 would end at 2648. The huge length is the largest 64-bit value: added to 2048 it
  // wraps round to 2047, so a plain test of the sum would let it pass. The list under 25
  // characters has 18. "!!!!" is no Base64 and decodes to nothing, yet counts as found, while an
  // empty string is read but not decoded. "e30=" decodes to "{}".
  const Row rows[] = {
      {"shorter than a trailer", std::string(100, 'x'), false, "", false, "no list"},
      {"offset beyond the file", CraftedImage(key + "<string>e30=</string>", uint64_t{1} << 40), false, "", false,
       "no list"},
      {"length beyond the file", CraftedImage(key + "<string>e30=</string>", std::nullopt, 1u << 20), false, "",
       false, "no list"},
      {"length running into the trailer", CraftedImage(key + "<string>e30=</string>", std::nullopt, 600), false, "",
       false, "no list"},
      {"huge length", CraftedImage(key, std::nullopt, ~uint64_t{0}), false, "", false, "no list"},
      {"under 25 characters", CraftedImage("<key>Product</key>"), false, "", false, nullptr},
      {"no key", CraftedImage("<plist><dict><key>Other</key><string>e30=</string>"), false, "", false, nullptr},
      {"no string after the key", CraftedImage(key + "<true/></dict></plist>"), false, "", false, nullptr},
      {"no end of string", CraftedImage(key + "<string>e30="), false, "", false, nullptr},
      {"zero byte before the key", CraftedImage(std::string("<plist>") + '\0' + key + "<string>e30=</string>"),
       false, "", false, nullptr},
      {"empty string", CraftedImage(key + "<string></string>"), true, "", false, nullptr},
      {"found but empty", CraftedImage(key + "<string>!!!!</string>"), true, "!!!!", true, nullptr},
      {"good", CraftedImage(key + "<string>e30=</string>"), true, "e30=", true, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logger.Clear();
    // Overwrites the image while its volume stays attached, so the lookup still leads to this path
    // and only the file's contents vary between rows.
    testsupport::WriteFile(image, row.file);
    std::string text;
    EXPECT_EQ(readEmbeddedDataFromDmg(context, text, diskImagePath, mountedVolumePath), row.read);
    if (row.read) {
      EXPECT_EQ(text, row.text);
    }
    if (row.warning != nullptr) {
      // Uses the path set by the call just made: it is reported even when the read fails, because
      // the image was found and only its list was not.
      EXPECT_TRUE(logger.Has(quil::QUIL_LOG_WARN, noList + diskImagePath));
    }
    std::string data = "stale";
    EXPECT_EQ(getEmbeddedData(context, data, diskImagePath, mountedVolumePath), row.decoded);
    if (std::string(row.name) == "found but empty") {
      EXPECT_EQ(data, "");
    }
    if (std::string(row.name) == "good") {
      EXPECT_EQ(data, "{}");
    }
  }
}

TEST_F(EmbeddedLaunchDataTest, AnImageThatCannotBeOpenedIsReported) {
  ASSERT_TRUE(MakeImage(apptest::Base64(kLaunchJson)));
  ASSERT_TRUE(Attach());
  context.bundlePath = mountPoint + "/Install.app";
  // Resolved before the file is removed, because canonical throws for a path that does not exist.
  const std::string resolved = fs::canonical(image).string();
  fs::remove(image);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here; a reader
  // that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);  // never blocks the reader
  std::string text;
  EXPECT_FALSE(readEmbeddedDataFromDmg(context, text, diskImagePath, mountedVolumePath));
  EXPECT_TRUE(logger.Has(quil::QUIL_LOG_WARN, "Unable to read DMG file from path: " + resolved));
}

// Lets another user attach the image, then checks when a root process may find that attachment.
// The bundle path lies in the user's mount point, so nothing attached by root can answer for it.
TEST_F(EmbeddedLaunchDataTest, RootFindsTheImageTheConsoleUserAttached) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to attach as another user";
  ASSERT_TRUE(MakeImage(apptest::Base64(kLaunchJson)));
  // The user's side: a home for the record, a mount point of theirs, an image they can read.
  fs::permissions(root.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  for (const std::string& path : {root.Path("/run/user/65534"), root.Path("/media/UserInst")}) {
    fs::create_directories(path);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  }
  const std::string userMount = root.Path("/media/UserInst");
  // The user runs a copy of the tool: the build folder may be out of the user's reach.
  const std::string tool = testsupport::CopyProgramForOtherUsers(DISKIMAGE_TOOL_PATH, root.Path("/programs"));
  ASSERT_FALSE(tool.empty());
  const pid_t child = fork();
  if (child == 0) {
    // The group is changed first: once the user id is no longer root, the process may not change
    // its group. The child leaves through _exit, so it never runs the fixture's destructor or the
    // rest of the tests.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    execl(tool.c_str(), tool.c_str(), "-root", root.root().c_str(), "attach", image.c_str(), "-nobrowse", "-quiet",
          "-mountpoint", userMount.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Waits for the attachment to be complete. Exit code 2 means the change of user failed, 127 that
  // the tool could not be started.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  context.bundlePath = userMount + "/Install.app";
  // Setting the console user is not enough by itself: the first lookup below still fails until
  // PKEXEC_UID is set.
  root.sandbox().consoleUser().Set(platform::ConsoleUser{"nobody", kNobody, kNobody, "/nonexistent"});
  std::string data;
  // Without a console user root sees only its own attachments.
  unsetenv("PKEXEC_UID");
  EXPECT_FALSE(getEmbeddedData(context, data, diskImagePath, mountedVolumePath));
  // Started for the user through the elevation tool, it sees the user's as well.
  setenv("PKEXEC_UID", "65534", 1);
  // An EXPECT rather than an ASSERT, so the variable is removed again even on failure; the
  // environment is shared by all tests of the process.
  EXPECT_TRUE(getEmbeddedData(context, data, diskImagePath, mountedVolumePath));
  unsetenv("PKEXEC_UID");
  EXPECT_EQ(data, kLaunchJson);
  EXPECT_EQ(mountedVolumePath, userMount);
}

// Loads the four sources in start-up order, where a later one replaces only the values it carries.
// The version goes from 1.0 to 2.0 to 3.0, and the environment from prod to qe to stage to LOCAL.
TEST_F(EmbeddedLaunchDataTest, SourcesTakePrecedenceInStartUpOrder) {
  ASSERT_TRUE(MakeImage(apptest::Base64(
      R"({"sapcode":"KJSON","version":"2.0","environment":"qe","contextParams":{"productName":"Json Name","locale":"fr_FR"}})")));
  ASSERT_TRUE(Attach());
  const std::string utility = root.Path("/opt/Utilities/Morva Lumera");
  fs::create_directories(utility);
  // Written before validateZ3Config runs, in the utility folder below the relocated root where
  // that call looks for the file and its signature.
  ASSERT_TRUE(apptest::WriteSignedConfig(utility, "<property name=\"version\">3.0</property>"
                                                  "<property name=\"environment\">stage</property>"
                                                  "<property name=\"productName\">Signed Name</property>"));
  context.bundlePath = mountPoint + "/Install.app";
  LaunchConfig& config = context.launchConfig;

  config.loadFromConfigXml(
      "<config><sapCode>KBUNDLE</sapCode><version>1.0</version><environment>prod</environment>"
      "<productName>Bundle Name</productName><locale>en_US</locale><mid>bundle-mid</mid></config>");
  std::string data;
  ASSERT_TRUE(getEmbeddedData(context, data, diskImagePath, mountedVolumePath));
  ASSERT_TRUE(config.parseEmbeddedJson(data));
  ASSERT_TRUE(validateZ3Config(context));
  // Applied last, as the command-line value; it is given in mixed case and read back in capitals.
  config.setEnvironment("Local");

  EXPECT_EQ(config.getMid(), "bundle-mid");              // bundle only
  // The signed file also carries a sapCode of "NO" in its "other" namespace, so this shows as well
  // that properties outside "zeph.bootstrapper" are not merged.
  EXPECT_EQ(config.getSapCode(), "KJSON");               // embedded over bundle
  EXPECT_EQ(config.getLocale(), "fr_FR");                // embedded contextParams over bundle
  EXPECT_EQ(config.getVersion(), "3.0");                 // signed over embedded
  EXPECT_EQ(config.getProductName(), "Signed Name");     // signed over embedded contextParams
  EXPECT_EQ(config.getEnvironment(), "LOCAL");           // --environment over all
}

}  // namespace
