// The product-information file for launched applications, and its private hand-over folder.
#include "app/product_info_xml.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "app/fakes/application_context_fake.h"
#include "app/launch_config.h"
#include "app/tests/app_test_support.h"
#include "foundation/xml_parser.h"
#include "testsupport/hostile_user.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The root's children as name/text pairs, in document order.
std::vector<std::pair<std::string, std::string>> Children(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> children;
  QUILUtils::XMLParser parser;
  if (!parser.initWithXMLPath(path)) return children;
  int count = 0;
  void* list = parser.getNodeListForXQuery("/product_info/*", &count);
  for (int i = 0; i < count; ++i) {
    for (const auto& [name, text] : parser.getMapOfNode(parser.getNodeAtIndexFromNodeList(list, i))) {
      children.emplace_back(name, text);
    }
  }
  return children;
}

class ProductInfoXmlTest : public ::testing::Test {
 protected:
  ProductInfoXmlTest() {
    root.sandbox().consoleUser().Set(platform::ConsoleUser{"nobody", kNobody, kNobody, "/nonexistent"});
    context.logger = &logger;
    path = root.Path("/tmp/productInfo.xml");
  }

  apptest::RelocatedRoot root;
  apptest::RecordingAppLogger logger;
  FakeApplicationContext context;
  std::string path;
};

TEST_F(ProductInfoXmlTest, ProductCodeAndChildren) {
  struct Row {
    const char* name;
    const char* xml;
    bool actionList;
    bool written;
    std::vector<std::pair<std::string, std::string>> children;  // context_guid checked apart
  };
  const Row rows[] = {
      {"suite code names the secondary product",
       "<c><sapCode>KLMC</sapCode><secondarySapCode>KPRD</secondarySapCode><actionList>install</actionList>"
       "<locale>de_DE</locale><context_params>a=1</context_params></c>",
       true, true,
       {{"SAPCode", "KPRD"}, {"actionList", "install"}, {"locale", "de_DE"}, {"context_guid", ""},
        {"context_params", "a=1"}}},
      {"suite code without a secondary code", "<c><sapCode>klmc</sapCode></c>", true, false, {}},
      {"lower-case product code, no action list",
       "<c><sapCode>kprd</sapCode><secondarySapCode>KOTHER</secondarySapCode><actionList>x</actionList></c>", false,
       true, {{"SAPCode", "KPRD"}, {"locale", ""}, {"context_guid", ""}, {"context_params", ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(path);
    FakeApplicationContext fresh;
    fresh.launchConfig.loadFromConfigXml(row.xml);
    EXPECT_EQ(fresh.launchConfig.writeConfigXml(path, row.actionList), row.written);
    EXPECT_EQ(fs::exists(path), row.written);
    if (!row.written) continue;
    auto children = Children(path);
    ASSERT_EQ(children.size(), row.children.size());
    std::string generated;
    const std::string guid = fresh.launchConfig.getOrCreateContextGuid(generated);
    for (size_t i = 0; i < children.size(); ++i) {
      EXPECT_EQ(children[i].first, row.children[i].first);
      EXPECT_EQ(children[i].second, row.children[i].first == "context_guid" ? guid : row.children[i].second);
    }
    // The GUID made for the file is the one kept for later callers.
    EXPECT_EQ(guid.size(), 36u);
    EXPECT_EQ(generated, "true");
  }
}

TEST_F(ProductInfoXmlTest, ALinkAtThePathIsReplacedAndItsTargetUntouched) {
  const std::string target = root.Path("/etc/important");
  testsupport::WriteFile(target, "keep me");
  fs::create_symlink(target, path);
  context.launchConfig.loadFromConfigXml("<c><sapCode>KPRD</sapCode></c>");
  ASSERT_TRUE(context.launchConfig.writeConfigXml(path, false));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(testsupport::ReadFile(target), "keep me");
}

TEST_F(ProductInfoXmlTest, TheFileIsReadableByAllAndTheConsoleUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  context.launchConfig.loadFromConfigXml("<c><sapCode>KPRD</sapCode></c>");
  ASSERT_TRUE(context.launchConfig.writeConfigXml(path, false));
  struct stat status {};
  ASSERT_EQ(lstat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_EQ(status.st_gid, kNobody);
  EXPECT_TRUE(logger.entries().empty());
}

// The user at the console plays the hostile user: whatever she put at the file's name or in place of its folder,
// root's file never lands in a file or folder she chose.
TEST_F(ProductInfoXmlTest, PlantedFilesAndLinkedFoldersAreNotUsed) {
  const std::string reason = testsupport::RootSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  static_assert(kNobody == testsupport::kHostileUid);
  const std::string shared = root.Path("/tmp"), victim = root.Path("/var/lib/victim");
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  fs::create_directories(victim);
  context.launchConfig.loadFromConfigXml("<c><sapCode>KPRD</sapCode></c>");

  {
    SCOPED_TRACE("a 0666 file planted at the name stays hers and unused");
    ASSERT_EQ(testsupport::RunAsUser([&] {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                return fd >= 0 && fchmod(fd, 0666) == 0 && write(fd, "hers", 4) == 4 ? 0 : 1;
              }),
              0);
    const int planted = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    ASSERT_TRUE(context.launchConfig.writeConfigXml(path, false));
    struct stat hers {}, now {};
    ASSERT_EQ(fstat(planted, &hers), 0);
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, hers.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0644u);
    EXPECT_EQ(hers.st_uid, kNobody);
    EXPECT_EQ(hers.st_mode & 07777, 0666u);
    char bytes[8] = {};
    EXPECT_EQ(pread(planted, bytes, sizeof bytes, 0), 4) << "nothing of root's written into her file";
    close(planted);
    EXPECT_EQ(Children(path).size(), 4u);
  }
  {
    SCOPED_TRACE("the folder replaced with a link receives nothing");
    const std::string folder = shared + "/handover";
    ASSERT_EQ(testsupport::RunAsUser([&] { return symlink(victim.c_str(), folder.c_str()); }), 0);
    EXPECT_FALSE(context.launchConfig.writeConfigXml(folder + "/productInfo.xml", false));
    EXPECT_TRUE(fs::is_empty(victim));
  }
  {
    SCOPED_TRACE("the folder swapped for a link while root writes receives nothing");
    const std::string folder = shared + "/swapped", aside = shared + "/aside";
    ASSERT_EQ(testsupport::RunAsUser([&] {
                return mkdir(folder.c_str(), 0755) == 0 && symlink(victim.c_str(), aside.c_str()) == 0 ? 0 : 1;
              }),
              0);
    testsupport::HostileUser user([&] {
      syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE);
    });
    ASSERT_TRUE(user.started());
    user.AwaitFirstStep();
    for (int round = 0; round < 200; ++round) context.launchConfig.writeConfigXml(folder + "/productInfo.xml", false);
    user.Stop();
    EXPECT_TRUE(fs::is_empty(victim));
  }
}

TEST_F(ProductInfoXmlTest, TheHandOverFolderIsFreshPrivateAndTheUsers) {
  context.launchConfig.loadFromConfigXml("<c><sapCode>KPRD</sapCode></c>");
  std::string first;
  std::string second;
  ASSERT_TRUE(writeHandOverProductInfo(context.launchConfig, true, first));
  ASSERT_TRUE(writeHandOverProductInfo(context.launchConfig, true, second));
  EXPECT_NE(first, second);
  const fs::path folder = fs::path(first).parent_path();
  EXPECT_EQ(folder.parent_path(), fs::path(root.Path("/tmp")));
  EXPECT_EQ(fs::path(first).filename(), "productInfo.xml");
  EXPECT_EQ(Children(first).size(), 5u);
  struct stat status {};
  ASSERT_EQ(lstat(folder.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  if (geteuid() == 0) {
    EXPECT_EQ(status.st_uid, kNobody);
  }
}

TEST_F(ProductInfoXmlTest, NothingIsLeftWhenTheFileCannotBeWritten) {
  context.launchConfig.loadFromConfigXml("<c><sapCode>KLMC</sapCode></c>");  // no secondary code
  std::string path;
  EXPECT_FALSE(writeHandOverProductInfo(context.launchConfig, false, path));
  EXPECT_TRUE(fs::is_empty(root.Path("/tmp")));
}

TEST_F(ProductInfoXmlTest, AnUnwritableFolderIsReported) {
  context.launchConfig.loadFromConfigXml("<c><sapCode>KPRD</sapCode></c>");
  const std::string missing = root.Path("/no/such/folder/productInfo.xml");
  EXPECT_FALSE(context.launchConfig.writeConfigXml(missing, false));
  EXPECT_TRUE(logger.Has(quil::QUIL_LOG_WARN, "Could not write xml at path=\"" + missing + "\""));
}

}  // namespace
