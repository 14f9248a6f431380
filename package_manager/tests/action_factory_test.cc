// Actions from their XML: names, sequence numbers, data pairs and messages.
#include "package_manager/action_factory.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "package_manager/tests/pdm_test_support.h"

namespace {

using namespace morva::PackageDownloadManager;

// One row of the table. The level and tag are compared only when a message is expected, and the
// sequence number and data only when the action is built.
struct Case {
  const char* name;
  std::string xml;
  bool built;
  quil::Log_Level level;
  std::string tag;
  std::string message;  // empty: nothing logged
  uint32_t sequence;
  std::map<std::string, std::string> data;
};

TEST(ActionFactoryTest, BuildsOrRefusesEachAction) {
  // Covers the awkward pairs: of two values for key k the first is kept, a value without a key is
  // dropped, and a key without a value is stored with empty text. Two entries remain of the four.
  const std::string pairs =
      "<action_data><data><key>k</key><value>first</value></data><data><key>k</key><value>second</value></data>"
      "<data><value>orphan</value></data><data><key>bare</key></data></action_data>";
  // The last row is 2^32 + 1, which would become a valid 1 if it were cut to 32 bits before the
  // range check.
  const Case cases[] = {
      {"extract with data", "<action><name>extract</name><sequence_no>3</sequence_no>" + pairs + "</action>", true,
       quil::QUIL_LOG_WARN, "", "", 3, {{"k", "first"}, {"bare", ""}}},
      {"not xml", "<action>", false, quil::QUIL_LOG_WARN, "", "", 0, {}},
      {"no name", "<action><sequence_no>1</sequence_no></action>", false, quil::QUIL_LOG_WARN, "", "", 0, {}},
      {"capitalised name", "<action><name>Extract</name><sequence_no>1</sequence_no></action>", false,
       quil::QUIL_LOG_ERROR, "", "The action name Extract does not correspond to any action type", 0, {}},
      {"no sequence", "<action><name>extract</name></action>", false, quil::QUIL_LOG_WARN, "Action",
       "Sequence number could not be determined for action", 0, {}},
      {"zero sequence", "<action><name>extract</name><sequence_no>0</sequence_no></action>", false,
       quil::QUIL_LOG_WARN, "Action", "Invalid sequence number specified for action", 0, {}},
      {"negative sequence", "<action><name>extract</name><sequence_no>-2</sequence_no></action>", false,
       quil::QUIL_LOG_WARN, "Action", "Invalid sequence number specified for action", 0, {}},
      {"sequence beyond 32 bits", "<action><name>extract</name><sequence_no>4294967297</sequence_no></action>", false,
       quil::QUIL_LOG_WARN, "Action", "Invalid sequence number specified for action", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_log::RecordingLogger logger;
    pdmtest::ScopedPdmLogger route(&logger);
    std::unique_ptr<ActionBase> action = ActionFactory().create(c.xml);
    ASSERT_EQ(action != nullptr, c.built);
    // A row without a message demands an empty log, so XML that cannot be read and a missing name
    // must be refused silently.
    if (c.message.empty()) {
      EXPECT_TRUE(logger.entries().empty());
    } else {
      EXPECT_TRUE(pdmtest::Has(logger, c.level, c.tag, c.message));
    }
    // Where the action itself rejects its XML, a second, untagged warning must follow its own
    // tagged one.
    if (c.tag == "Action") {
      EXPECT_TRUE(pdmtest::Has(logger, quil::QUIL_LOG_WARN, "", "The action initialization failed"));
    }
    if (!action) continue;
    EXPECT_EQ(action->getActionType(), kActionTypeExtract);
    EXPECT_EQ(action->getSequenceNumber(), c.sequence);
    EXPECT_EQ(action->getExitCode(), 0);
    EXPECT_EQ(action->actionData(), c.data);
    // Run without an argument, even a well-formed extract action must report failure instead of
    // using the null pointer.
    EXPECT_EQ(action->execute(nullptr), ActionBase::kActionFailed);
  }
}

// No logger is routed here, and the capitalised name takes the path that logs an error in the
// table above, so the refusal has to work with no logger to write to.
TEST(ActionFactoryTest, NothingIsLoggedWithoutALogger) {
  std::unique_ptr<ActionBase> action = ActionFactory().create("<action><name>Extract</name></action>");
  EXPECT_EQ(action, nullptr);
}

}  // namespace
