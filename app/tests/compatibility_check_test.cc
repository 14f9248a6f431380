// The compatibility check: the OS range test, script verdicts in real JavaScript, and the walk over catalogue
// versions with what it writes into the two parameter maps.
#include "app/compatibility_check.h"

#include <gtest/gtest.h>

#include <map>

#include "app/fakes/application_context_fake.h"
#include "app/product_catalogue_queries.h"
#include "app/tests/app_test_support.h"
#include "platform/fakes/hardware_sources_fake.h"

namespace {

// An in-memory catalogue that each test fills through its public maps. Looking up a version with
// no entry inserts an empty one, so an unlisted version simply has no script and no ranges.
struct FakeCatalogue : ProductCatalogueQueries {
  std::vector<std::string> getVersions() override { return versions; }
  // Only the presence of the key counts: a version mapped to false would be unavailable too.
  bool isVersionAvailable(const std::string& version) override { return !unavailable.count(version); }
  std::string getCompatibilityCheckScript(const std::string& version) override { return scripts[version]; }
  bool getOSRanges(const std::string& version, std::vector<std::string>& out) override {
    out = ranges[version];
    // False tells the caller that the version has no ranges, which is different from a list that
    // refuses the system.
    return !out.empty();
  }
  std::string getSystemRequirementURL() override { return "https://req.test"; }

  std::vector<std::string> versions;
  std::map<std::string, bool> unavailable;
  std::map<std::string, std::string> scripts;
  std::map<std::string, std::vector<std::string>> ranges;
};

// A script whose function returns `result` (a JavaScript expression).
std::string Returning(const std::string& result) {
  // The expression goes in unquoted, so a verdict must bring its own JavaScript quotes: the check
  // expects JSON text, not an object. Returning("'x'") has the body { return 'x'; }.
  return "function checkCompatibility(clientInfo, hardware) { return " + result + "; }";
}

// Pins how a system version is matched against "lower-upper" texts and which minimum is reported.
// The minimum is the smallest lower bound of the list, whatever its position and whether or not
// the system is admitted: 10.14 and 10.12 give 10.12. A text without a dash admits that one
// version and is its own minimum.
TEST(CompatibilityCheckOSRanges, AdmitsTheOSVersionByItsRanges) {
  struct Row {
    const char* name;
    std::vector<std::string> ranges;
    const char* os;
    bool admitted;
    const char* minimum;
  };
  // The number of fields in an upper bound matters: 10.15.0 is refused by "10.12-10.15" but
  // admitted by "10.12-10.15.7". An empty list admits every system, while a list holding only
  // empty texts admits none, so the two must not be treated alike.
  const Row rows[] = {
      {"no ranges", {}, "10.15.0", true, ""},
      {"upper bound with two fields", {"10.12-10.15"}, "10.15.0", false, "10.12"},
      {"upper bound with three fields", {"10.12-10.15.7"}, "10.15.0", true, "10.12"},
      {"below every range", {"10.14-11.0", "10.12-10.13.6"}, "10.11.6", false, "10.12"},
      {"between ranges", {"10.12-10.12.6", "10.14-11.0"}, "10.13.6", false, "10.12"},
      {"first range admits", {"10.12-", "11.0-12.0"}, "10.13.0", true, "10.12"},
      {"exact only", {"10.13.6"}, "10.13.6", true, "10.13.6"},
      {"exact only, other version", {"10.13.6"}, "10.13.7", false, "10.13.6"},
      {"empty upper bound", {"10.12-"}, "15.1.0", true, "10.12"},
      {"empty lower bound", {"-10.15.7"}, "10.9.0", true, ""},
      {"empty lower bound, above", {"-10.15.7"}, "11.0.0", false, ""},
      {"empty text skipped", {"", "10.12-"}, "10.13.0", true, "10.12"},
      {"only empty texts", {"", ""}, "10.13.0", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh for each row, so a minimum left by the row before cannot satisfy a row that expects
    // none.
    std::string minimum;
    EXPECT_EQ(CompatibilityCheck::checkOSRanges(row.ranges, row.os, minimum), row.admitted);
    EXPECT_EQ(minimum, row.minimum);
  }
}

// Joins the check to a fake context, a fake catalogue and a relocated system. Members are
// destroyed in reverse order, so the logger outlives the context that points to it, and the check
// goes before the objects it was given.
class CompatibilityCheckTest : public ::testing::Test {
 protected:
  CompatibilityCheckTest() { context.logger = &logger; }

  int Check() { return check.checkCompatibility(errorJson, minimumOS, service, collection); }

  apptest::RelocatedRoot root;  // Debian 12: OS version 12.0.0
  apptest::RecordingAppLogger logger;
  FakeApplicationContext context;
  FakeCatalogue catalogue;
  // The limit is cut to 50 ms so that the endless scripts in the table end quickly; the other
  // limits keep their defaults.
  CompatibilityCheck check{context, catalogue, [] {
                             CompatibilityCheckLimits limits;
                             limits.scriptTimeLimit = std::chrono::milliseconds(50);
                             return limits;
                           }()};
  // These four receive the results of Check(), which does not empty them first; a test that calls
  // it repeatedly has to clear them itself.
  std::string errorJson;
  std::string minimumOS;
  std::map<std::string, std::string> service;
  std::map<std::string, std::string> collection;
};

// Walks the versions from newest to oldest until one is accepted or one blocks. The result is 0
// when the newest available version is accepted, 2 when an older one is taken after a refusal, and
// 1 when nothing can be installed.
TEST_F(CompatibilityCheckTest, WalksTheVersionsByScriptAndRanges) {
  // The extra "note" field shows that the script's whole object reaches errorJson, not just the
  // fields the check reads.
  const std::string warn =
      Returning(R"('{"checkResult":"warn","failingList":[{"type":"ram"},{"type":"gpu"}],"note":"x"}')");
  const std::string success = Returning(R"('{"checkResult":"success"}')");
  // "block" ends the walk at this version, so the older 2.0 is not offered even where its script
  // would succeed.
  const std::string failBlock = Returning(R"('{"checkResult":"fail","action":"block"}')");
  const std::string fail = Returning(R"('{"checkResult":"fail","failingList":[{"type":"os"}]}')");
  struct Row {
    const char* name;
    std::map<std::string, std::string> scripts;              // of versions 3.0, 2.0, 1.0
    std::map<std::string, std::vector<std::string>> ranges;  // of versions without script
    std::map<std::string, bool> unavailable;
    int result;
    std::map<std::string, std::string> params;  // service keys expected
    const char* errorJson;
    const char* minimumOS;
  };
  // A skipped version is appended with a trailing comma ("3.0,"), and its dots become underscores
  // in the key failingParams_3_0. When several versions are refused, errorJson keeps the first
  // one's verdict: in "fail then block" it is that of 3.0, not of 2.0. A script that throws,
  // overruns its limit or returns malformed data refuses nothing: the version is installed and
  // executionError is set. The system is 12.0.0, so "13.0-14.0" refuses 3.0 and "12.0-" admits
  // 2.0, with 13.0 as the minimum.
  const Row rows[] = {
      {"newest passes",
       {{"3.0", success}},
       {},
       {},
       0,
       {{"latestApplicableVersion", "3.0"}, {"versionGettingInstalled", "3.0"}},
       "",
       ""},
      {"warn then success",
       {{"3.0", warn}, {"2.0", success}},
       {},
       {},
       2,
       {{"latestApplicableVersion", "3.0"},
        {"versionsSkippedDueToScript", "3.0,"},
        {"failingParams_3_0", "ram ,gpu"},
        {"versionGettingInstalled", "2.0"}},
       "{\"checkResult\":\"warn\",\"failingList\":[{\"type\":\"ram\"},{\"type\":\"gpu\"}],\"note\":\"x\","
       "\"systemRequirementURL\":\"https://req.test\"}\n",
       ""},
      {"fail with block",
       {{"3.0", failBlock}, {"2.0", success}},
       {},
       {},
       1,
       {{"latestApplicableVersion", "3.0"}, {"versionBlocking", "3.0"}, {"failingParams_3_0", ""}},
       "{\"action\":\"block\",\"checkResult\":\"fail\",\"systemRequirementURL\":\"https://req.test\"}\n",
       ""},
      {"fail then block",
       {{"3.0", fail}, {"2.0", failBlock}},
       {},
       {},
       1,
       {{"latestApplicableVersion", "3.0"},
        {"versionsSkippedDueToScript", "3.0,"},
        {"failingParams_3_0", "os"},
        {"versionBlocking", "2.0"},
        {"failingParams_2_0", ""}},
       "{\"checkResult\":\"fail\",\"failingList\":[{\"type\":\"os\"}],\"systemRequirementURL\":\"https://req.test\"}\n",
       ""},
      {"not JSON", {{"3.0", Returning("'not json'")}}, {}, {}, 0,
       {{"latestApplicableVersion", "3.0"}, {"executionError", "true"}, {"versionGettingInstalled", "3.0"}}, "", ""},
      {"throwing", {{"3.0", "function checkCompatibility() { throw new Error('x'); }"}}, {}, {}, 0,
       {{"latestApplicableVersion", "3.0"}, {"executionError", "true"}, {"versionGettingInstalled", "3.0"}}, "", ""},
      {"wrong types", {{"3.0", Returning(R"('{"checkResult":"warn","failingList":[1]}')")}}, {}, {}, 0,
       {{"latestApplicableVersion", "3.0"}, {"executionError", "true"}, {"versionGettingInstalled", "3.0"}}, "", ""},
      {"top level no object", {{"3.0", Returning("'[1,2]'")}}, {}, {}, 0,
       {{"latestApplicableVersion", "3.0"}, {"executionError", "true"}, {"versionGettingInstalled", "3.0"}}, "", ""},
      {"endless script stopped at the limit", {{"3.0", "function checkCompatibility() { while (true) {} }"}}, {}, {}, 0,
       {{"latestApplicableVersion", "3.0"}, {"executionError", "true"}, {"versionGettingInstalled", "3.0"}}, "", ""},
      {"endless top-level code stopped at the limit",
       {{"3.0", "while (true) {}"}, {"2.0", success}}, {}, {}, 0,
       {{"latestApplicableVersion", "3.0"}, {"executionError", "true"}, {"versionGettingInstalled", "3.0"}}, "", ""},
      {"OS below the newest, older admits",
       {},
       {{"3.0", {"13.0-14.0"}}, {"2.0", {"12.0-"}}},
       {},
       2,
       {{"latestApplicableVersion", "3.0"},
        {"versionsSkippedDueToOSRange", "3.0,"},
        {"versionGettingInstalled", "2.0"}},
       "",
       "13.0"},
      {"every version refused",
       {},
       {{"3.0", {"11.0-11.9"}}, {"2.0", {"13.0-"}}, {"1.0", {"14.0-"}}},
       {},
       1,
       {{"latestApplicableVersion", "3.0"}, {"versionsSkippedDueToOSRange", "3.0,2.0,1.0,"}},
       "",
       ""},
      {"only disabled versions", {}, {}, {{"3.0", true}, {"2.0", true}, {"1.0", true}}, 1, {}, "", ""},
      {"unavailable newest skipped",
       {{"2.0", success}},
       {},
       {{"3.0", true}},
       0,
       {{"latestApplicableVersion", "2.0"}, {"versionGettingInstalled", "2.0"}},
       "",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All the catalogue's maps are replaced for each row, which also drops the empty entries that
    // lookups in the row before inserted.
    catalogue.versions = {"3.0", "2.0", "1.0"};
    catalogue.scripts = row.scripts;
    catalogue.ranges = row.ranges;
    catalogue.unavailable = row.unavailable;
    errorJson.clear();
    minimumOS.clear();
    service.clear();
    collection.clear();
    EXPECT_EQ(Check(), row.result);
    EXPECT_EQ(service, row.params);
    // The second map holds the same facts under other key names, so the sizes are compared and one
    // value is checked by its key.
    EXPECT_EQ(collection.size(), service.size());
    if (service.count("versionsSkippedDueToOSRange")) {
      EXPECT_EQ(collection["lmi.versions_skipped_due_to_os_range"], service["versionsSkippedDueToOSRange"]);
    }
    EXPECT_EQ(errorJson, row.errorJson);
    EXPECT_EQ(minimumOS, row.minimumOS);
  }
  // The logger is not cleared between rows, so this holds when at least one row logged the line.
  EXPECT_TRUE(logger.Has(quil::QUIL_LOG_WARN, "All the versions are incompatibile. Showing Error."));
}

// No versions at all counts as compatible (0), whereas a list whose versions are all unavailable
// gives 1 in the table above.
TEST_F(CompatibilityCheckTest, EmptyVersionListIsCompatibleAndWritesNothing) {
  EXPECT_EQ(Check(), 0);
  EXPECT_TRUE(service.empty());
  EXPECT_TRUE(collection.empty());
}

TEST_F(CompatibilityCheckTest, ScriptArgumentsAreTheClientInfoAndAnEmptySummaryWithoutThread) {
  context.locale = "fr_FR";
  std::string resultJson;
  std::string failing;
  // Renaming the parameters to a and b shows that the arguments are passed by position; the
  // replaced length is that of the head which Returning writes.
  EXPECT_EQ(check.runCompatibilityScript(
                Returning("JSON.stringify({checkResult: 'warn', client: a, hardware: b})")
                    .replace(0, std::string("function checkCompatibility(clientInfo, hardware)").size(),
                             "function checkCompatibility(a, b)"),
                resultJson, failing),
            CompatibilityCheck::SCRIPT_WARN);
  // The client info arrives as JSON text, not as an object, hence the escaped quotes and the line
  // break inside the string. The hardware text is empty because fetchHardwareSummary was not
  // called.
  EXPECT_EQ(resultJson,
            "{\"checkResult\":\"warn\",\"client\":\"{\\\"context\\\":\\\"ZEPH\\\",\\\"locale\\\":\\\"fr_FR\\\"}\\n\","
            "\"hardware\":\"\",\"systemRequirementURL\":\"https://req.test\"}\n");
  // An empty script yields no verdict rather than a compatible one.
  EXPECT_EQ(check.runCompatibilityScript("", resultJson, failing), CompatibilityCheck::SCRIPT_UNDECIDED);
}

TEST_F(CompatibilityCheckTest, TheSummaryThreadHandsTheHardwareSummaryToTheScript) {
  platform::FakeHardwareSources sources;
  sources.memoryBytes = 17179869184u;
  sources.processor = {"Test CPU", 4, 2000000000u};
  context.logger = nullptr;  // the recording logger is for one thread
  // Must come before the script runs; otherwise the second argument would be empty, as in the test
  // above.
  ASSERT_TRUE(check.fetchHardwareSummary(true));
  std::string resultJson;
  std::string failing;
  // JSON.parse of an empty summary throws, which would make the verdict undecided.
  EXPECT_EQ(check.runCompatibilityScript(
                "function checkCompatibility(a, b) { var h = JSON.parse(b);"
                " return JSON.stringify({checkResult: typeof h === 'object' ? 'success' : 'warn'}); }",
                resultJson, failing),
            CompatibilityCheck::SCRIPT_COMPATIBLE);
}

}  // namespace
