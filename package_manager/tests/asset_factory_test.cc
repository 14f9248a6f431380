// Assets from their XML: the factory's choices, initialisation checks and messages, the secure-host rewrite and the
// running of actions.
#include "package_manager/asset_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "package_manager/content_hosts.h"
#include "package_manager/dmg_asset.h"
#include "package_manager/tests/pdm_test_support.h"
#include "package_manager/zip_asset.h"

namespace {

using namespace morva::PackageDownloadManager;

// Builds asset elements as text, passes them to AssetFactory and checks either the refusal with
// its log lines or the values of the accepted asset. The second argument of create is this path,
// and relative paths are appended to it. AssetTest installs kHosts before each of its tests and
// resets them afterwards, because the setting is made through free functions and would otherwise
// reach the next test. The last tests call executeActions and follow its result, action type and
// exit code over one or more calls; one of them uses a ScriptedAsset that is initialised directly
// instead of through the factory.
constexpr char kCdn[] = "https://cdn.example.test/pkg/";
// The order is production, secure production, staging. The rewrite turns the first into the second
// and leaves the third's name as it is.
const ContentHosts kHosts{"content.example.test", "secure-content.example.test", "content-stage.example.test"};

// An asset element from its parts; an empty part is left out.
std::string AssetXml(const std::string& type, const std::string& paths, const std::string& sequence,
                     const std::string& size, const std::string& actions = "") {
  std::string xml = "<asset>";
  if (!type.empty()) xml += "<asset_type>" + type + "</asset_type>";
  // The paths arrive as whole elements and, like the other parts, go in unescaped, so a caller's
  // text must already be valid inside XML.
  xml += paths;
  if (!sequence.empty()) xml += "<sequence_no>" + sequence + "</sequence_no>";
  if (!size.empty()) xml += "<asset_size>" + size + "</asset_size>";
  if (!actions.empty()) xml += "<actions>" + actions + "</actions>";
  return xml + "</asset>";
}

// Only the relative forms are given, so an accepted asset shows kCdn followed by a.zip and kCdn
// followed by a.xml.
constexpr char kRelativePaths[] =
    "<validation_data_rel_url>a.xml</validation_data_rel_url><asset_rel_path>a.zip</asset_rel_path>";

// The action is recognised by its name: the type text x is arbitrary, and the tests below still
// get kActionTypeExtract.
std::string ExtractAction(const std::string& sequence) {
  return "<action><name>extract</name><type>x</type><sequence_no>" + sequence + "</sequence_no></action>";
}

class AssetTest : public testing::Test {
 protected:
  void SetUp() override { SetContentHostsForTesting(kHosts); }
  void TearDown() override { ResetContentHostsForTesting(); }
  // Each call uses a new factory, and the caller owns the result. A refused asset comes back as
  // null, so tests check the pointer before they use it.
  std::unique_ptr<AssetBase> Create(const std::string& xml) {
    return AssetFactory().create(xml, kCdn);
  }
  testing_log::RecordingLogger logger_;
  // Declared after logger_ because it holds that logger's address: members are destroyed in
  // reverse order, so the route goes away while the logger still exists.
  pdmtest::ScopedPdmLogger route_{&logger_};
};

// The tag names who refuses: AssetFactory for a type it does not know, Asset for a failed check of
// the element's contents. An Asset refusal must also be followed by the factory's own message,
// which the loop checks separately.
struct RefusedCase {
  const char* name;
  std::string xml;
  std::string tag;  // empty: no message at all
  std::string message;
};

TEST_F(AssetTest, RefusedAssetsGiveNullWithTheirMessage) {
  // This is 2 to the power of 32, one more than the largest sequence number accepted below,
  // 4294967295. Cut to 32 bits it would become 0, so the text has to be checked before it is
  // narrowed, and the message quotes it as written.
  const std::string beyond32 = "4294967296";
  // Apart from the text that is not XML, a case spoils one part and keeps the others valid, so the
  // expected message can only stem from that part. The size 9223372036854775808 is 2 to the power
  // of 63, one above the largest signed 64-bit value, which the accepted cases include.
  const RefusedCase cases[] = {
      {"not xml", "<asset><asset_type>ZIP", "", ""},
      {"no type", AssetXml("", kRelativePaths, "1", "10"), "", ""},
      {"lower-case type", AssetXml("zip", kRelativePaths, "1", "10"), "AssetFactory",
       "The type zip does not correspond to any asset type"},
      {"no validation path", AssetXml("ZIP", "<asset_rel_path>a</asset_rel_path>", "1", "10"), "Asset",
       "Neither relative nor absolute Validation data not found for asset."},
      {"no asset path", AssetXml("ZIP", "<validation_data>v</validation_data>", "1", "10"), "Asset",
       "Neither relative nor absolute Asset path not found for asset."},
      {"no sequence", AssetXml("BINARY", kRelativePaths, "", "10"), "Asset",
       "Sequence number is not found or is invalid"},
      {"zero sequence", AssetXml("BINARY", kRelativePaths, "0", "10"), "Asset", "Sequence number (0) is invalid"},
      {"sequence without digits", AssetXml("BINARY", kRelativePaths, "x1", "10"), "Asset",
       "Sequence number (x1) is invalid"},
      {"negative sequence", AssetXml("BINARY", kRelativePaths, "-1", "10"), "Asset", "Sequence number (-1) is invalid"},
      {"sequence beyond 32 bits", AssetXml("BINARY", kRelativePaths, beyond32, "10"), "Asset",
       "Sequence number (" + beyond32 + ") is invalid"},
      {"no size", AssetXml("DMG", kRelativePaths, "1", ""), "Asset", "Asset size not specified for asset"},
      {"zero size", AssetXml("DMG", kRelativePaths, "1", "0"), "Asset", "Specified asset size (0) is invalid"},
      {"negative size", AssetXml("DMG", kRelativePaths, "1", "-1"), "Asset", "Specified asset size (-1) is invalid"},
      {"size beyond 64 bits", AssetXml("DMG", kRelativePaths, "1", "9223372036854775808"), "Asset",
       "Specified asset size (9223372036854775808) is invalid"},
      {"capitalised action", AssetXml("ZIP", kRelativePaths, "1", "10", "<action><name>Extract</name></action>"),
       "Asset", "Actions specified for asset are invalid"},
      {"action without sequence", AssetXml("ZIP", kRelativePaths, "1", "10", "<action><name>extract</name></action>"),
       "Asset", "Actions specified for asset are invalid"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, since a message left by an earlier one could satisfy the check or
    // break the demand for silence.
    logger_.Clear();
    EXPECT_EQ(Create(c.xml), nullptr);
    if (c.tag.empty()) {
      // Unreadable XML and a missing type are refused without a word, so the whole log must be
      // empty here, not just free of one message.
      EXPECT_TRUE(logger_.entries().empty());
    } else {
      EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_WARN, c.tag, c.message)) << c.message;
    }
    if (c.tag == "Asset") {
      EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_WARN, "AssetFactory", "The asset initialization failed"));
    }
  }
}

// The sequence is unsigned 32-bit and the size signed 64-bit, wide enough to hold the largest
// accepted values, 4294967295 and INT64_MAX, without loss.
struct AcceptedCase {
  const char* name;
  std::string xml;
  AssetType type;
  std::string assetPath;
  std::string validationPath;
  uint32_t sequence;
  int64_t size;
  size_t actions;
};

TEST_F(AssetTest, AcceptedAssetsCarryTheirValues) {
  // A relative path is joined as plain text even when it looks like a full address, so kCdn simply
  // stands in front of it. An absolute validation path such as v is taken as given. Numbers are
  // read up to the first character that does not fit: a space, a plus sign, 12 and abc give 12.
  // Actions numbered 2, 1 and 2 leave two, because the second 2 takes the place of the first.
  const AcceptedCase cases[] = {
      {"relative paths join the CDN path", AssetXml("ZIP", kRelativePaths, "7", "1024"), kAssetTypeZip,
       std::string(kCdn) + "a.zip", std::string(kCdn) + "a.xml", 7, 1024, 0},
      {"relative wins and is never rewritten",
       AssetXml("BINARY",
                "<validation_data>v</validation_data><asset_rel_path>http://content.example.test/r</asset_rel_path>"
                "<asset_path>http://content.example.test/abs</asset_path>",
                "1", "1"),
       kAssetTypeBinary, std::string(kCdn) + "http://content.example.test/r", "v", 1, 1, 0},
      {"absolute paths, numbers read as leading digits",
       AssetXml("DMG", "<validation_data>https://v/s.xml</validation_data><asset_path>https://h/a.dmg</asset_path>",
                " +12abc", "9223372036854775807"),
       kAssetTypeDmg, "https://h/a.dmg", "https://v/s.xml", 12, INT64_MAX, 0},
      {"largest sequence number", AssetXml("BINARY", kRelativePaths, "4294967295", "5"), kAssetTypeBinary,
       std::string(kCdn) + "a.zip", std::string(kCdn) + "a.xml", 4294967295u, 5, 0},
      {"actions keyed by their numbers, a repeated number replaces",
       AssetXml("ZIP", kRelativePaths, "1", "5", ExtractAction("2") + ExtractAction("1") + ExtractAction("2")),
       kAssetTypeZip, std::string(kCdn) + "a.zip", std::string(kCdn) + "a.xml", 1, 5, 2},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AssetBase> asset = Create(c.xml);
    // The lines below dereference the asset, so a null result ends the test here and the remaining
    // cases do not run.
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->getAssetType(), c.type);
    EXPECT_EQ(asset->getAssetPath(), c.assetPath);
    EXPECT_EQ(asset->getValidationDataPath(), c.validationPath);
    EXPECT_EQ(asset->getSequenceNumber(), c.sequence);
    EXPECT_EQ(asset->getAssetSize(), c.size);
    EXPECT_EQ(asset->actionCount(), c.actions);
  }
}

TEST_F(AssetTest, AbsoluteAssetPathsMoveToTheSecureHosts) {
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"production", "http://content.example.test/pkg/a.zip", "https://secure-content.example.test/pkg/a.zip"},
      {"production, port and query kept", "HTTP://Content.Example.Test:8080/a?x=http",
       "https://secure-content.example.test:8080/a?x=http"},
      {"production over https is left", "https://content.example.test/a.zip", "https://content.example.test/a.zip"},
      {"https elsewhere does not stop it", "http://content.example.test/httpsdocs/a.zip",
       "https://secure-content.example.test/httpsdocs/a.zip"},
      {"only the scheme changes", "http://content.example.test/httpdocs/a.zip",
       "https://secure-content.example.test/httpdocs/a.zip"},
      {"staging keeps its host", "http://content-stage.example.test/httpdocs/a.zip",
       "https://content-stage.example.test/httpdocs/a.zip"},
      {"another host", "http://other.example.test/content.example.test/a.zip",
       "http://other.example.test/content.example.test/a.zip"},
      {"host as a longer name", "http://content.example.test.evil.test/a", "http://content.example.test.evil.test/a"},
      {"host in the user part", "http://content.example.test@evil.test/a", "http://content.example.test@evil.test/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AssetBase> asset = Create(
        AssetXml("BINARY", "<validation_data>v</validation_data><asset_path>" + c.url + "</asset_path>", "1", "1"));
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->getAssetPath(), c.expected);
  }
  // Without the hosts resource nothing is rewritten.
  SetContentHostsForTesting(std::nullopt);
  // The hosts are read when the asset is created, so this one is built after they were removed.
  // TearDown resets the setting for the tests that follow.
  std::unique_ptr<AssetBase> asset = Create(
      AssetXml("BINARY", "<validation_data>v</validation_data><asset_path>http://content.example.test/a</asset_path>",
               "1", "1"));
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->getAssetPath(), "http://content.example.test/a");
}

// The first line ends in a carriage return and a line feed, the others in a line feed alone, and
// the carriage return must not become part of the host name. Leaving out one of the three keys
// gives no hosts at all instead of a partly filled set.
TEST(ContentHostsTest, ResourceNeedsAllThreeHosts) {
  std::optional<ContentHosts> hosts =
      ParseContentHosts("production=p.test\r\nproduction_secure=ps.test\nstaging=s.test\n");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->production, "p.test");
  EXPECT_EQ(hosts->productionSecure, "ps.test");
  EXPECT_EQ(hosts->staging, "s.test");
  EXPECT_FALSE(ParseContentHosts("production=p.test\nstaging=s.test\n"));
}

// A compressed asset whose extraction answers from a script.
class ScriptedAsset : public CompressedAssetBase {
 public:
  // The results are handed out in order, one for each extract call.
  explicit ScriptedAsset(std::vector<int> results) : CompressedAssetBase(kAssetTypeZip), results_(results) {}
  int extract() override {
    ++calls;
    // The front value is copied before it is erased. Once the script is used up the answer is 0,
    // so further calls count as finished actions.
    const int result = results_.empty() ? 0 : results_.front();
    if (!results_.empty()) results_.erase(results_.begin());
    return result;
  }
  int calls = 0;

 private:
  std::vector<int> results_;
};

TEST_F(AssetTest, ActionsRunFromTheCursorAndRestartAfterAFailure) {
  const std::string xml = AssetXml("ZIP", kRelativePaths, "1", "5", ExtractAction("2") + ExtractAction("1"));
  // The script 1, 0, 2, 0, 0 covers four calls. The first call takes 1 and stays on its action.
  // The second takes 0, moves on, takes 2 and fails, which puts the cursor back to the start. The
  // third takes 0 and 0 and completes both actions. The fourth finds the cursor at the end and
  // takes nothing, so calls stays at 5.
  ScriptedAsset asset({1, 0, 2, 0, 0});
  ASSERT_TRUE(asset.initialize(xml));
  ActionType type = kActionTypeNone;
  // Starts at -1 so that the 0 expected later must have been written by executeActions.
  long exitCode = -1;
  EXPECT_EQ(asset.executeActions(type, exitCode), 1);  // first action not finished
  EXPECT_EQ(type, kActionTypeExtract);
  EXPECT_EQ(asset.executeActions(type, exitCode), 2);  // it finishes, the second fails
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(asset.calls, 3);
  EXPECT_EQ(asset.executeActions(type, exitCode), 0);  // both again from the first
  EXPECT_EQ(asset.calls, 5);
  EXPECT_EQ(asset.executeActions(type, exitCode), 0);  // nothing more runs
  EXPECT_EQ(asset.calls, 5);
}

// Having no actions is valid: the asset is created and its first run already reports 0, the same
// result as when all actions have finished.
TEST_F(AssetTest, AnAssetWithoutActionsIsDoneAtOnce) {
  std::unique_ptr<AssetBase> asset = Create(AssetXml("ZIP", kRelativePaths, "1", "5"));
  ASSERT_NE(asset, nullptr);
  ActionType type = kActionTypeNone;
  long exitCode = 0;
  EXPECT_EQ(asset->executeActions(type, exitCode), 0);
}

// The extract action does not stop a binary asset from being created; it fails only when it is
// run. The exit code goes from -1 to 0 all the same, so a caller has to judge by the returned 2
// and not by the exit code.
TEST_F(AssetTest, ExtractOnABinaryAssetFailsWithExitCodeZero) {
  std::unique_ptr<AssetBase> asset = Create(AssetXml("BINARY", kRelativePaths, "1", "5", ExtractAction("1")));
  ASSERT_NE(asset, nullptr);
  ActionType type = kActionTypeNone;
  long exitCode = -1;
  EXPECT_EQ(asset->executeActions(type, exitCode), 2);
  EXPECT_EQ(type, kActionTypeExtract);
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
