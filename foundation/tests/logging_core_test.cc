/*
 * Checks how the core hands messages to targets and how loggers fill in the fields. Targets that
 * record their input are registered under an identifier; a logger or the core then sends to that
 * identifier, and the test looks at the records. The core is one object for the whole process, so
 * the tests use different identifiers and unregister what they listed before the local targets are
 * destroyed.
 */
#include "foundation/logging_core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/log_target_default.h"
#include "foundation/quil_logger.h"
#include "foundation/tests/log_test_support.h"
#include "testsupport/sandbox.h"

namespace {

// One message as a target received it: the level as a number, the six context fields in order, and
// the text after formatting.
struct Record {
  int level;
  std::vector<std::string> fields;
  std::string text;
};

// A target that keeps what it is handed.
class RecordingTarget : public quil::LogTargetBase {
 public:
  explicit RecordingTarget(const char* identifier, bool accept = true) : accept(accept) { setIdentifier(identifier); }
  bool SetStreamHandle(quil::LogStream&) override { return true; }
  bool onRegisterTarget() override {
    ++registrations;
    // The answer decides whether the core lists the target; false stands for a target that cannot
    // be used.
    return accept;
  }
  bool onUnregisterTarget() override {
    ++unregistrations;
    return true;
  }
  bool writeLog(quil::Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4,
                const char* f5, const char* f6, const char* format, va_list* args, unsigned long long,
                bool) override {
    Record record{level, {}, {}};
    // Null is recorded as a visible word, so a test can tell it from an empty field.
    for (const char* field : {f1, f2, f3, f4, f5, f6}) record.fields.push_back(field ? field : "<null>");
    // Without arguments the text is finished and must not be formatted, or a percent sign in it
    // would be read as a placeholder.
    if (args == nullptr) {
      record.text = format;
    } else {
      char buffer[512];
      va_list copy;
      // Works on a copy because the same argument list is passed on to the next target, and
      // reading it directly would use it up.
      va_copy(copy, *args);
      vsnprintf(buffer, sizeof buffer, format, copy);
      va_end(copy);
      record.text = buffer;
    }
    records.push_back(record);
    // Targets that share one vector show in which order they were served.
    if (order) order->push_back(this);
    return true;
  }
  void logHeader(quil::Log_Level, const char*, const char*, const char*, const char*, quil::stLogHeader*,
                 bool) override {}

  bool accept;
  int registrations = 0;
  int unregistrations = 0;
  std::vector<Record> records;
  std::vector<RecordingTarget*>* order = nullptr;
};

class LoggingCoreTest : public ::testing::Test {
 protected:
  testsupport::Sandbox sandbox;
  quil::LoggingCore* core = quil::LoggingCore::getInstance();
};

TEST_F(LoggingCoreTest, SameTargetTwiceIsListedOnce) {
  RecordingTarget target("twice");
  EXPECT_TRUE(core->registerTarget(&target));
  // Registering again succeeds without a second entry. A double entry would write each message
  // twice, and one removal would not be enough.
  EXPECT_TRUE(core->registerTarget(&target));
  EXPECT_EQ(core->targetsOf("twice").size(), 1u);
  EXPECT_EQ(target.getRefCount(), 1);
  EXPECT_TRUE(core->unregisterTarget(&target));
  EXPECT_EQ(target.unregistrations, 1);
  EXPECT_TRUE(core->targetsOf("twice").empty());
  EXPECT_TRUE(core->unregisterTarget(&target));  // identifier without a list
}

TEST_F(LoggingCoreTest, RefusedAndNullTargetsAreNotListed) {
  RecordingTarget refused("refused", false);
  EXPECT_FALSE(core->registerTarget(&refused));
  EXPECT_TRUE(core->targetsOf("refused").empty());
  EXPECT_FALSE(core->registerTarget(nullptr));
  EXPECT_FALSE(core->unregisterTarget(nullptr));
  // Two targets with the same identifier, of which one is registered. Removal has to go by the
  // object and not by the identifier.
  RecordingTarget listed("shared"), other("shared");
  ASSERT_TRUE(core->registerTarget(&listed));
  EXPECT_FALSE(core->unregisterTarget(&other));  // the list does not hold it
  EXPECT_TRUE(core->unregisterTarget(&listed));
}

TEST_F(LoggingCoreTest, EveryTargetOfTheIdentifierGetsEachMessageInOrder) {
  std::vector<RecordingTarget*> order;
  RecordingTarget first("pair"), second("pair"), elsewhere("other");
  // Both point to one vector, so the calls of the two targets appear in a single sequence.
  first.order = second.order = &order;
  ASSERT_TRUE(core->registerTarget(&first));
  ASSERT_TRUE(core->registerTarget(&second));
  ASSERT_TRUE(core->registerTarget(&elsewhere));
  quil::Logger logger("pair", "1", "D", "S", "C");
  logger.info("n=%d", 5);
  // Takes the route without arguments, so "100% finished" has to arrive unchanged.
  core->log("pair", quil::QUIL_LOG_WARN, "a", "b", "c", "d", "e", "f", "100% finished", 0);
  core->log(nullptr, quil::QUIL_LOG_WARN, "a", "b", "c", "d", "e", "f", "dropped", 0);
  core->log("nobody", quil::QUIL_LOG_WARN, "a", "b", "c", "d", "e", "f", "dropped", 0);
  // Two messages for two targets make four calls. The messages with a null or unknown identifier
  // reach nobody.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order, (std::vector<RecordingTarget*>{&first, &second, &first, &second}));
  EXPECT_EQ(first.records[0].text, "n=5");
  EXPECT_EQ(second.records[0].text, "n=5");  // each target formats its own copy of the arguments
  EXPECT_EQ(second.records[1].text, "100% finished");
  EXPECT_TRUE(elsewhere.records.empty());
  for (auto* target : {&first, &second, &elsewhere}) core->unregisterTarget(target);
}

TEST_F(LoggingCoreTest, SessionIdIsTheProcessId) { EXPECT_EQ(core->generateSessionId(), std::to_string(getpid())); }

TEST_F(LoggingCoreTest, LoggerOperationsFillTheContextFields) {
  RecordingTarget target("ops");
  ASSERT_TRUE(core->registerTarget(&target));
  // Starts without a subdomain. Null is refused later as well, and the value set afterwards shows
  // up in each record.
  quil::Logger logger("ops", "sid", "dom", nullptr, "comp");
  EXPECT_FALSE(logger.setSubDomain(nullptr));
  EXPECT_TRUE(logger.setSubDomain("sub"));
  struct Case {
    std::function<void()> call;
    int level;
    std::vector<std::string> lastThree;
  };
  // Each entry holds a call, the level it must produce, and the last three context fields. The
  // plain calls keep the component of the logger, while those with a tag put the tag in its place.
  // A null extra field arrives as an empty string.
  const std::vector<Case> cases = {
      {[&] { logger.trace("m"); }, 10, {"comp", "", ""}},
      {[&] { logger.debug("m"); }, 20, {"comp", "", ""}},
      {[&] { logger.info("m"); }, 30, {"comp", "", ""}},
      {[&] { logger.warn("x", "m"); }, 40, {"comp", "x", ""}},
      {[&] { logger.error(nullptr, "m"); }, 50, {"comp", "", ""}},
      {[&] { logger.fatal("x", "m"); }, 60, {"comp", "x", ""}},
      {[&] { logger.log(quil::QUIL_LOG_INFO, "e1", "e2", "m"); }, 30, {"comp", "e1", "e2"}},
      {[&] { logger.logTrace("tag", "m"); }, 10, {"tag", "", ""}},
      {[&] { logger.logDebug("tag", "m"); }, 20, {"tag", "", ""}},
      {[&] { logger.logInfo("tag", "m"); }, 30, {"tag", "", ""}},
      {[&] { logger.logWarn("tag", "x", "m"); }, 40, {"tag", "x", ""}},
      {[&] { logger.logError("tag", "x", "m"); }, 50, {"tag", "x", ""}},
      {[&] { logger.logFatal("tag", "x", "m"); }, 60, {"tag", "x", ""}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Leaves exactly the record of the current call to be checked.
    target.records.clear();
    cases[i].call();
    ASSERT_EQ(target.records.size(), 1u) << i;
    const Record& record = target.records[0];
    EXPECT_EQ(record.level, cases[i].level) << i;
    EXPECT_EQ(record.fields, (std::vector<std::string>{"sid", "dom", "sub", cases[i].lastThree[0],
                                                        cases[i].lastThree[1], cases[i].lastThree[2]}))
        << i;
    EXPECT_EQ(record.text, "m");
  }
  target.records.clear();
  // Drops the message, as this call does not accept a null extra field, while error(nullptr, "m")
  // above does.
  logger.logWarn("tag", nullptr, "m");
  // A null tag or a null format drops the message too.
  logger.logInfo(nullptr, "m");
  logger.info(nullptr);
  EXPECT_TRUE(target.records.empty());
  core->unregisterTarget(&target);
}

// A derived logger that replaces logit receives trace … log.
class CountingLogger : public quil::Logger {
 public:
  CountingLogger() : quil::Logger("count") {}
  // Counts instead of writing, so the test needs no target for the identifier "count".
  void logit(quil::Log_Level, const char*, const char*, const char*, va_list) override { ++calls; }
  int calls = 0;
};

TEST_F(LoggingCoreTest, ComponentOperationsEndInTheVirtualLogit) {
  CountingLogger logger;
  logger.trace("a");
  logger.warn("x", "b");
  logger.log(quil::QUIL_LOG_INFO, nullptr, nullptr, "c");
  // One call each from a plain level, a level with an extra field, and the general log call: the
  // three shapes share this single way out.
  EXPECT_EQ(logger.calls, 3);
}

TEST_F(LoggingCoreTest, LibraryRouteReachesAHandedLogger) {
  RecordingTarget target("route");
  ASSERT_TRUE(core->registerTarget(&target));
  quil::Logger logger("route", "s", "d", "sd", "comp");
  // The library passes its module name along with the message. It arrives in the second extra
  // field, and the first one stays empty.
  QUILUtils::LogMessage(&logger, quil::QUIL_LOG_ERROR, "XMLParser", "bad %s", "node");
  ASSERT_EQ(target.records.size(), 1u);
  EXPECT_EQ(target.records[0].text, "bad node");
  EXPECT_EQ(target.records[0].fields[4], "");
  EXPECT_EQ(target.records[0].fields[5], "XMLParser");
  core->unregisterTarget(&target);
}

}  // namespace
