// The development builds' download timings file: only a file root alone could have put there sets the engine's
// timings; anything else leaves them as they were.
#if INSTALLER_LOCAL_SERVICES_ENABLED

#include "installer/dev_download_timings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "download_engine/dle_timings.h"
#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dev_timings::DevTimingsOutcome;

// Names just two fields, so a test can also see that the others keep their defaults. The stall is
// read as milliseconds, 1500 giving 1500ms, and the limit as a plain count.
constexpr char kShortened[] =
    "<downloadTimings><singleStreamStall>1500</singleStreamStall>"
    "<intermittentRetryLimit>2</intermittentRetryLimit></downloadTimings>";

// The tests need root, as they place files that belong to root and then give one to another user.
// Skipping in SetUp keeps the test body from running.
class DevDownloadTimingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testsupport::RootSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    fs::create_directories(Folder());
    chmod(Folder().c_str(), 0755);
  }
  // The engine's timings are shared by the whole process, so shortened ones would otherwise stay
  // in force for later tests.
  void TearDown() override { ResetDleTimingsForTesting(); }

  std::string Folder() const { return sandbox_.Path("/var/lib/Morva"); }
  std::string File() const { return Folder() + "/" + dev_timings::kDevTimingsFileName; }
  // The rights are set outright because a umask such as 002 could leave the file group-writable,
  // which is one of the refused states.
  void Place(const std::string& text) {
    testsupport::WriteFile(File(), text);
    chmod(File().c_str(), 0644);
  }

  testsupport::Sandbox sandbox_;
};

// The row without a spoil step is the control: the same text applies there, so a refusal in
// another row comes from the one thing its step changed.
TEST_F(DevDownloadTimingsTest, OnlyARootOnlyFileSetsTheEngineTimings) {
  struct Row {
    const char* name;
    std::function<void(const std::string& file, const std::string& folder)> spoil;
  };
  const Row rows[] = {
      {"root's alone", nullptr},
      {"owned by another user",
       [](const std::string& file, const std::string&) {
         ASSERT_EQ(chown(file.c_str(), testsupport::kHostileUid, testsupport::kHostileGid), 0);
       }},
      {"group-writable", [](const std::string& file, const std::string&) { chmod(file.c_str(), 0664); }},
      {"a link at its name",
       [](const std::string& file, const std::string& folder) {
         // The link's target keeps its owner and rights, so the link alone is the reason for the
         // refusal.
         fs::rename(file, folder + "/elsewhere.xml");
         fs::create_symlink(folder + "/elsewhere.xml", file);
       }},
      {"in a folder others may write",
       [](const std::string&, const std::string& folder) { chmod(folder.c_str(), 0777); }},
  };
  const DleTimings defaults;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows leave behind a changed owner, a link or an open folder, so folder and file are built
    // again for each.
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    chmod(Folder().c_str(), 0755);
    Place(kShortened);
    if (row.spoil) row.spoil(File(), Folder());
    // Without this the values applied by the first row would still be in force and look as if a
    // refused file had set them.
    ResetDleTimingsForTesting();
    dev_timings::ApplyDevDownloadTimings(nullptr);
    const DleTimings now = CurrentDleTimings();
    if (row.spoil) {
      EXPECT_EQ(now.singleStreamStall, defaults.singleStreamStall);
      EXPECT_EQ(now.intermittentRetryLimit, defaults.intermittentRetryLimit);
      DleTimings read;
      std::string note;
      // Applying shows only that nothing changed; reading directly also shows that the file was
      // refused, with a reason in the note, and not taken as absent.
      EXPECT_EQ(dev_timings::ReadDevDownloadTimings(File(), read, note), DevTimingsOutcome::kIgnored);
      EXPECT_FALSE(note.empty());
    } else {
      EXPECT_EQ(now.singleStreamStall, 1500ms);
      EXPECT_EQ(now.intermittentRetryLimit, 2);
      EXPECT_EQ(now.pumpSlice, defaults.pumpSlice) << "a field not named changed";
    }
  }
}

// A value that is no whole number, or that would lengthen its field, is left out; the others apply. A file too
// large or not a timings document applies nothing.
TEST_F(DevDownloadTimingsTest, BadValuesAreIgnoredAndTheRestApply) {
  // Only pumpSlice and backoffLater hold usable values. "-5" and "1s" are no whole numbers,
  // 999999999 would lengthen its field, and 0 is refused for intermittentRetryLimit although
  // backoffLater accepts it.
  Place("<downloadTimings><singleStreamStall>-5</singleStreamStall><pumpSlice>200</pumpSlice>"
        "<backoffRetryLimit>999999999</backoffRetryLimit><backoffFirst>1s</backoffFirst>"
        "<intermittentRetryLimit>0</intermittentRetryLimit><backoffLater>0</backoffLater></downloadTimings>");
  const DleTimings defaults;
  DleTimings read;
  std::string note;
  ASSERT_EQ(dev_timings::ReadDevDownloadTimings(File(), read, note), DevTimingsOutcome::kApplied);
  EXPECT_EQ(read.pumpSlice, 200ms);
  EXPECT_EQ(read.backoffLater, 0s);
  EXPECT_EQ(read.singleStreamStall, defaults.singleStreamStall);
  EXPECT_EQ(read.backoffRetryLimit, defaults.backoffRetryLimit);
  EXPECT_EQ(read.backoffFirst, defaults.backoffFirst);
  EXPECT_EQ(read.intermittentRetryLimit, defaults.intermittentRetryLimit);
  // The names are compared in the reader's order, not the file's: intermittentRetryLimit stands
  // second here but comes after both backoff limits in the text above.
  EXPECT_EQ(note, "values ignored: singleStreamStall, intermittentRetryLimit, backoffRetryLimit, backoffFirst");

  // Both texts hold a value that would apply by itself. The first has the wrong root element; the
  // second is well formed but padded with 5000 spaces, so only its size is against it.
  for (const std::string& text : {std::string("<other><pumpSlice>5</pumpSlice></other>"),
                                  "<downloadTimings><pumpSlice>5</pumpSlice>" + std::string(5000, ' ') +
                                      "</downloadTimings>"}) {
    Place(text);
    // A new object for each text shows that a refused file leaves the caller's timings alone.
    DleTimings untouched;
    EXPECT_EQ(dev_timings::ReadDevDownloadTimings(File(), untouched, note), DevTimingsOutcome::kIgnored);
    EXPECT_EQ(untouched.pumpSlice, defaults.pumpSlice);
  }
  // No file at all is an outcome of its own, distinct from a file that was refused.
  fs::remove(File());
  EXPECT_EQ(dev_timings::ReadDevDownloadTimings(File(), read, note), DevTimingsOutcome::kAbsent);
}

}  // namespace

#endif  // INSTALLER_LOCAL_SERVICES_ENABLED
