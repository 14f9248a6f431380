/*
 * Checks how a tag, a level and a formatted text reach a logger or the application log hook. Most
 * tests point the log at a recording logger made for that test, write a line or two and compare
 * the recorded level, tag, extra and text. The tests that give the log a tag alone install a hook
 * function instead, which stores its lines in a list shared by the whole process. Those tests
 * therefore clear the list before setting the hook and take the hook away before they look at the
 * result.
 */
#include "foundation/tagged_log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "foundation/application_log_hook.h"
#include "foundation/text_format.h"
#include "testsupport/recording_logger.h"

namespace {

struct HookLine {
  int level;
  std::string domain;
  std::string tag;
  std::string code;
  std::string text;
};

// The hook is a plain function pointer and cannot capture anything, so its lines go to this one
// list. It outlives each test, and whoever reads it must clear it first.
std::vector<HookLine>& HookLines() {
  static std::vector<HookLine> lines;
  return lines;
}

// The text is formatted at once because the arguments are gone after the return. Each pointer
// stored here becomes a std::string and so must not be null: a line logged with a null code has to
// arrive with an empty one.
int RecordHookLine(int level, const char* domain, const char* tag, const char*, const char* code, const char* format,
                   ...) {
  va_list args;
  va_start(args, format);
  HookLines().push_back({level, domain, tag, code, QUILUtils::FormatV(format, args)});
  va_end(args);
  return 0;
}

TEST(TaggedLogTest, WritesEachLevelByTheLoggersTaggedOperationWithoutACode) {
  const struct {
    const char* name;
    int level;
    quil::Log_Level written;
  } rows[] = {
      {"trace", quil::QUIL_LOG_TRACE, quil::QUIL_LOG_TRACE}, {"debug", quil::QUIL_LOG_DEBUG, quil::QUIL_LOG_DEBUG},
      {"info", quil::QUIL_LOG_INFO, quil::QUIL_LOG_INFO},    {"warn", quil::QUIL_LOG_WARN, quil::QUIL_LOG_WARN},
      {"error", quil::QUIL_LOG_ERROR, quil::QUIL_LOG_ERROR}, {"fatal", quil::QUIL_LOG_FATAL, quil::QUIL_LOG_FATAL},
      {"off the scale", 35, quil::QUIL_LOG_FATAL},
  };
  // The last row's level, 35, is not one of the named ones and must still be written, as fatal.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_log::RecordingLogger logger;
    const quil::TaggedLog log("Component", [&logger] { return &logger; });
    log(row.level, "%s of %d", "line", 7);
    const auto entries = logger.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, row.written);
    EXPECT_EQ(entries[0].tag, "Component");
    EXPECT_EQ(entries[0].text, "line of 7");
    EXPECT_EQ(entries[0].extra, "");
  }
}

TEST(TaggedLogTest, AsksForTheLoggerAtEveryLineAndWritesNothingWithoutOne) {
  testing_log::RecordingLogger logger;
  quil::AbstractLogger* current = nullptr;
  // The provider captures the variable by reference, so the assignment between the two lines is
  // seen by the second one. A log that kept its first answer would stay silent.
  const quil::TaggedLog log("Component", [&current] { return current; });
  log(quil::QUIL_LOG_INFO, "before");
  current = &logger;
  log(quil::QUIL_LOG_INFO, "after");
  const auto entries = logger.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "after");
}

TEST(TaggedLogTest, CutsATextAtItsLimitLessOne) {
  testing_log::RecordingLogger logger;
  // The limit of 8 counts the terminator, so seven characters fit whole and the eighth is cut.
  const quil::TaggedLog log("Component", [&logger] { return &logger; }, 8);
  log(quil::QUIL_LOG_INFO, "%s", "1234567");
  log(quil::QUIL_LOG_INFO, "%s", "12345678");
  const auto entries = logger.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "1234567");
  EXPECT_EQ(entries[1].text, "1234567");
}

TEST(TaggedLogTest, WithItsTagAloneWritesThroughTheApplicationLogHook) {
  const quil::TaggedLog log("HostPart");
  // With no hook set this line must simply return. The clear after it drops whatever was recorded
  // before.
  log(quil::QUIL_LOG_WARN, "no hook");
  HookLines().clear();
  QUILUtils::SetApplicationLogHook(&RecordHookLine);
  log(quil::QUIL_LOG_WARN, "%d applets", 3);
  // The hook goes before the first fatal check, so a failing test cannot leave it set for the next
  // one.
  QUILUtils::SetApplicationLogHook(nullptr);
  ASSERT_EQ(HookLines().size(), 1u);
  EXPECT_EQ(HookLines()[0].level, quil::QUIL_LOG_WARN);
  EXPECT_EQ(HookLines()[0].domain, "ZEPHB");
  EXPECT_EQ(HookLines()[0].tag, "HostPart");
  EXPECT_EQ(HookLines()[0].code, "");
  EXPECT_EQ(HookLines()[0].text, "3 applets");
}

TEST(TaggedLogTest, ACodedLineCarriesItsCodeAsTheExtraOfWarnAndAbove) {
  const struct {
    const char* name;
    int level;
    const char* code;
    const char* extra;
  } rows[] = {
      {"info keeps no code", quil::QUIL_LOG_INFO, "InitError", ""},
      {"warn", quil::QUIL_LOG_WARN, "InitError", "InitError"},
      {"error", quil::QUIL_LOG_ERROR, "StartWFError", "StartWFError"},
      {"null code", quil::QUIL_LOG_ERROR, nullptr, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_log::RecordingLogger logger;
    const quil::TaggedLog log("Component", &logger);
    log.coded(row.level, row.code, "%s", "coded");
    const auto entries = logger.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].tag, "Component");
    EXPECT_EQ(entries[0].extra, row.extra);
    EXPECT_EQ(entries[0].text, "coded");
  }
}

TEST(TaggedLogTest, AHandedInNullLoggerWritesNothing) {
  // The cast gives the null the type of a logger pointer, which picks the constructor that takes a
  // logger rather than a provider.
  const quil::TaggedLog log("Component", static_cast<quil::AbstractLogger*>(nullptr));
  log(quil::QUIL_LOG_ERROR, "nowhere");
  log.coded(quil::QUIL_LOG_ERROR, "InitError", "nowhere");
}

TEST(TaggedLogTest, UnderTheLoggersComponentTheTagIsTheExtraOfWarnAndAbove) {
  const struct {
    const char* name;
    int level;
    const char* extra;
  } rows[] = {
      {"trace", quil::QUIL_LOG_TRACE, ""},      {"debug", quil::QUIL_LOG_DEBUG, ""},
      {"info", quil::QUIL_LOG_INFO, ""},        {"warn", quil::QUIL_LOG_WARN, "Asset"},
      {"error", quil::QUIL_LOG_ERROR, "Asset"}, {"fatal", quil::QUIL_LOG_FATAL, "Asset"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_log::RecordingLogger logger;
    const auto log = quil::TaggedLog::UnderLoggerComponent("Asset", [&logger] { return &logger; });
    // The tag takes the place of the extra here, so the code passed in must not show up at any
    // level.
    log.coded(row.level, "ignored", "%d assets", 2);
    const auto entries = logger.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, row.level);
    EXPECT_EQ(entries[0].tag, "");  // the untagged operations: the logger's own component
    EXPECT_EQ(entries[0].extra, row.extra);
    EXPECT_EQ(entries[0].text, "2 assets");
  }
}

TEST(TaggedLogTest, ACodedLineThroughTheHookHandsTheCodeOn) {
  const quil::TaggedLog log("LMIMMessageManager");
  HookLines().clear();
  QUILUtils::SetApplicationLogHook(&RecordHookLine);
  log.coded(quil::QUIL_LOG_ERROR, "2", "core returned %d", -1);
  log.coded(quil::QUIL_LOG_ERROR, nullptr, "no code");
  QUILUtils::SetApplicationLogHook(nullptr);
  ASSERT_EQ(HookLines().size(), 2u);
  EXPECT_EQ(HookLines()[0].tag, "LMIMMessageManager");
  EXPECT_EQ(HookLines()[0].code, "2");
  EXPECT_EQ(HookLines()[0].text, "core returned -1");
  EXPECT_EQ(HookLines()[1].code, "");
}

}  // namespace
