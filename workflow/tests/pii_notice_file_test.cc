// The personal-information notice file: which files count as the notice shown, a folder in its place, the file
// the workflow writes (seven properties in order, replaced whole), and, as root in the console user's folders,
// links and FIFOs the user plants at its name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xml_parser.h"
#include "testsupport/hostile_user.h"
#include "testsupport/test_files.h"
#include "testsupport/user_home.h"
#include "workflow/pii_notice_file.h"
#include "workflow/tests/workflow_test_fixture.h"

namespace workflow_test {
namespace {

namespace fs = std::filesystem;

// It starts with a slash because the tests append it to the sandbox's home as it stands. They
// plant files here and expect PiiNoticeFile to find them, so it has to match the path that
// PiiNoticeFile::Path() builds.
constexpr char kNoticePath[] = "/.local/share/Morva/PII/com.morva.pii.prefs";

// `shown` goes into the markup unescaped, so callers pass plain text without markup characters.
// The version property stands first, so a reader that took the first property instead of looking
// up piiNoticeShown would see "2.0" and fail the "yes" rows.
std::string Notice(const std::string& shown) {
  return "<?xml version=\"1.0\"?>\n<prefs><property key=\"piiNoticeVersion\">2.0</property>"
         "<property key=\"piiNoticeShown\">" + shown + "</property></prefs>\n";
}

// The file's properties (key, text) in document order.
std::vector<std::pair<std::string, std::string>> Properties(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> properties;
  QUILUtils::XMLParser document;
  // A file that cannot be parsed gives an empty list, which the caller's check of the size turns
  // into a failure before it indexes anything.
  if (!document.initWithXMLString(testsupport::ReadFile(path))) return properties;
  int count = 0;
  void* list = document.getNodeListForXQuery("/prefs/property", &count);
  for (int i = 0; i < count; ++i) {
    void* node = document.getNodeAtIndexFromNodeList(list, i);
    std::string markup;
    // Each node is written out as markup and parsed again on its own, so that "/property" can only
    // match this one property. Querying the whole document would not tie a text to its index.
    document.getXMLStringOfNode(node, markup);
    QUILUtils::XMLParser one;
    std::string text;
    one.initWithXMLString(markup);
    one.stringValueForXQuery("/property", text);
    properties.emplace_back(document.getAttrsMapOfNode(node)["key"], text);
  }
  return properties;
}

// The names come in whatever order the file system gives, folders included. With the error code
// passed in, a folder that is missing gives an empty list instead of an exception.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  return names;
}

TEST(PiiNoticeFileTest, OnlyAFileRecordingYesCountsAsShown) {
  testsupport::Sandbox sandbox;
  const std::string path = sandbox.home() + kNoticePath;
  const struct {
    const char* name;
    std::string content;
    bool shown;
  } rows[] = {
      {"yes", Notice("yes"), true},
      {"YES", Notice("YES"), true},
      {"Y", Notice("Y"), false},
      {"an empty value", Notice(""), false},
      {"not XML", "piiNoticeShown=YES", false},
      {"another root element", "<other><property key=\"piiNoticeShown\">YES</property></other>", false},
      {"an empty file", "", false},
  };
  EXPECT_FALSE(PiiNoticeFile::IsNoticeShown());  // no file, no folder
  // The rows overwrite one file in one sandbox, so each answer has to come from the content just
  // written: "YES" counts, then "Y" at the same path does not. The first two rows also show that
  // the case of the word does not matter.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::WriteFile(path, row.content);
    EXPECT_EQ(PiiNoticeFile::IsNoticeShown(), row.shown);
  }
  // This ties the rows above to the right file: had the notice file resolved to another home, the
  // false rows would have passed without reading anything.
  EXPECT_EQ(PiiNoticeFile::Path(), path);
}

TEST(PiiNoticeFileTest, AFolderInTheFilesPlaceIsRemovedByReadingAndByWriting) {
  testsupport::Sandbox sandbox;
  const std::string path = sandbox.home() + kNoticePath;
  // Writing a file two levels below the notice's name makes a folder of that name with something
  // in it. The inner file says YES, so the false below shows that the folder's content is not
  // taken for the notice.
  testsupport::WriteFile(path + "/inner/file", Notice("YES"));
  EXPECT_FALSE(PiiNoticeFile::IsNoticeShown());
  // The read itself clears the folder away, with all it holds; a plain rmdir would fail on a
  // folder that is not empty.
  EXPECT_FALSE(fs::exists(path));

  // The read above removed the folder, so it is planted again for Write to meet it without a read
  // in between.
  testsupport::WriteFile(path + "/inner/file", Notice("YES"));
  std::string error;
  ASSERT_TRUE(PiiNoticeFile::Write({{"piiNoticeShown", "YES"}}, error)) << error;
  // symlink_status looks at the name itself, so a link to a regular file would not pass here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_TRUE(PiiNoticeFile::IsNoticeShown());
}

class PiiNoticeConsentTest : public WorkflowTest {};

TEST_F(PiiNoticeConsentTest, SavingTwiceLeavesOneFileWithTheSevenPropertiesInOrder) {
  const std::string path = sandbox_.home() + kNoticePath;
  // The earlier notice already says YES and carries an old timestamp. A save that kept its
  // properties would show up below as a wrong count, a wrong order or an age of many years.
  testsupport::WriteFile(path, "<prefs><property key=\"piiNoticeShown\">YES</property>"
                               "<property key=\"timestamp\">2001-01-01 00:00:00</property></prefs>");
  // Every value set here is different, so two properties written under each other's key cannot go
  // unnoticed.
  context_.setText(WorkflowContext::Text::kSignedInAccountId, "account-7");
  context_.setText(WorkflowContext::Text::kUserGuid, "GUID-1");
  context_.application.locale = "fr_FR";
  // The label holds "&" and "<", which XML cannot carry as they are. It must be escaped when
  // written and come back unchanged when read.
  context_.view.localizedStrings = {{"StartInstalling", "Installer & <continuer>"}};

  workflow_->savePiiNoticeConsent();
  // The second save meets a file that the first one wrote; appending instead of replacing would
  // give fourteen properties.
  workflow_->savePiiNoticeConsent();

  // The notice must be the folder's sole entry, so a temporary or backup file left behind by
  // either save fails here.
  EXPECT_EQ(Entries(fs::path(path).parent_path()), std::vector<std::string>{"com.morva.pii.prefs"});
  const auto properties = Properties(path);
  // This one is an ASSERT because the lines below index up to 6 and would read past the end of a
  // shorter list.
  ASSERT_EQ(properties.size(), 7u);
  const std::vector<std::string> keys = {"piiNoticeShown", "piiNoticeVersion", "timestamp", "morvaID",
                                         "userGuid",       "locale",           "$consentButtonLabel"};
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(properties[i].first, keys[i]);
  EXPECT_EQ(properties[0].second, "YES");
  EXPECT_EQ(properties[1].second, "2.0");
  EXPECT_EQ(properties[3].second, "account-7");
  EXPECT_EQ(properties[4].second, "GUID-1");
  EXPECT_EQ(properties[5].second, "fr_FR");
  EXPECT_EQ(properties[6].second, "Installer & <continuer>");

  // The timestamp is the one value not known beforehand, so it is parsed and compared with the
  // clock.
  std::tm written{};
  std::istringstream(properties[2].second) >> std::get_time(&written, "%Y-%m-%d %H:%M:%S");
  // A negative value has mktime work out whether daylight saving applies; leaving it at 0 would
  // shift the age by an hour in summer time.
  written.tm_isdst = -1;
  const double age = std::difftime(std::time(nullptr), std::mktime(&written));
  // The bounds leave a second of slack for a time slightly ahead and two minutes for a slow run,
  // while the planted 2001 timestamp lies far outside them.
  EXPECT_GE(age, -1.0) << properties[2].second;
  EXPECT_LE(age, 120.0) << properties[2].second;
  EXPECT_TRUE(workflow_->isPiiNoticeShown());
}

// As root in the console user's folders: the user plants something at the file's name.
class PiiNoticeAsRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testsupport::RootSkipReason();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so none of the files
    // below are made when there is a reason to skip.
    if (!reason.empty()) GTEST_SKIP() << reason;
    testsupport::MakeUserHome(sandbox_.folder(), sandbox_.home(), testsupport::kHostileUid,
                              testsupport::kHostileGid);
    path_ = sandbox_.home() + kNoticePath;
    // Root's own file with a notice in it, readable by all: only following a link could reach it.
    victim_ = sandbox_.Join("root-notice");
    testsupport::WriteFile(victim_, Notice("YES"));
    // The file and its folder are opened to the user on purpose. A link to the file could then be
    // read successfully, so a "not shown" answer cannot come from a mere lack of permission.
    chmod(victim_.c_str(), 0644);
    chmod(sandbox_.folder().c_str(), 0755);
  }

  // Runs `plant` as the user after making the notice folder as the user.
  void PlantAsUser(const std::function<int(const std::string& path)>& plant) {
    const std::string path = path_;
    ASSERT_EQ(testsupport::RunAsUser([&] {
                std::error_code error;
                // An existing folder is no error here, so the helper can run again for a later
                // row. The plant's own result, 0 for success as with symlink and mkfifo, becomes
                // the result expected below.
                fs::create_directories(fs::path(path).parent_path(), error);
                return error ? 1 : plant(path);
              }),
              0);
  }

  // The ids are the ones SetUp passes for the home, so the console user and the owner of the
  // folders are the same user.
  testsupport::Sandbox sandbox_{testsupport::Sandbox::Options().User("nobody").Ids(testsupport::kHostileUid,
                                                                                      testsupport::kHostileGid)};
  std::string path_;
  std::string victim_;
};

TEST_F(PiiNoticeAsRootTest, ALinkOrAFifoAtTheNameIsNeitherFollowedNorWaitedOn) {
  const struct {
    const char* name;
    std::function<int(const std::string&)> plant;
  } rows[] = {
      {"a link to root's file", [this](const std::string& path) { return symlink(victim_.c_str(), path.c_str()); }},
      {"a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0666); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // This removes the name and not what a link points to. The first row ends with a regular file
    // there, and symlink or mkfifo would fail on a name already taken.
    fs::remove(path_);
    PlantAsUser(row.plant);
    // Root's file says YES, so false means the link was not followed. For the FIFO, returning at
    // all is part of the check, since an ordinary open for reading waits until a writer comes.
    EXPECT_FALSE(PiiNoticeFile::IsNoticeShown());

    std::string error;
    ASSERT_TRUE(PiiNoticeFile::Write({{"piiNoticeShown", "YES"}, {"locale", "en_US"}}, error)) << error;
    struct stat status {};
    // lstat describes the name itself, where stat would describe the target of a link that was
    // still there.
    ASSERT_EQ(lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, testsupport::kHostileUid);  // the user's file, made with the user's rights
    // The notice written above has a locale and differs from this text, so a write through the
    // link would be seen. The owner is checked next because a change of owner could follow the
    // link too.
    EXPECT_EQ(testsupport::ReadFile(victim_), Notice("YES"));
    ASSERT_EQ(lstat(victim_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_TRUE(PiiNoticeFile::IsNoticeShown());
  }
}

TEST_F(PiiNoticeAsRootTest, AFolderLinkedToRootsFolderIsNotEmptied) {
  // The user's notice folder is a link to a folder of root's holding a folder at the file's name.
  const std::string rootFolder = sandbox_.Join("root-folder");
  // A folder at the file's name is what a read normally removes; here it is reached through the
  // user's link and belongs to root.
  fs::create_directories(rootFolder + "/com.morva.pii.prefs");
  testsupport::WriteFile(rootFolder + "/com.morva.pii.prefs/keep", "root only");
  chmod(rootFolder.c_str(), 0755);
  PlantAsUser([&](const std::string& path) {
    const std::string folder = fs::path(path).parent_path();
    // rmdir succeeds because the notice folder has just been made and is empty. The link then
    // takes the place of the whole folder, not of the file.
    return rmdir(folder.c_str()) == 0 && symlink(rootFolder.c_str(), folder.c_str()) == 0 ? 0 : 1;
  });
  EXPECT_FALSE(PiiNoticeFile::IsNoticeShown());
  std::string error;
  // Unlike a link at the file's own name, which is replaced, a link in place of the folder makes
  // the write fail.
  EXPECT_FALSE(PiiNoticeFile::Write({{"piiNoticeShown", "YES"}}, error));
  EXPECT_EQ(testsupport::ReadFile(rootFolder + "/com.morva.pii.prefs/keep"), "root only");
}

}  // namespace
}  // namespace workflow_test
