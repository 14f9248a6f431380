/*
 * Sends the same message first through a TaggedLog on the library route and then through
 * LogMessage with a null logger, and expects equal output at five levels. The first half observes
 * the lines with a LogCapture, the second with a logger installed in the global quilUtilsLogger.
 */
#include "foundation/library_route_logger.h"

#include <gtest/gtest.h>

#include "foundation/tagged_log.h"
#include "testsupport/log_capture.h"
#include "testsupport/recording_logger.h"

namespace {

constexpr char kTag[] = "CommBridge";

const quil::Log_Level kLevels[] = {quil::QUIL_LOG_TRACE, quil::QUIL_LOG_DEBUG, quil::QUIL_LOG_INFO, quil::QUIL_LOG_WARN,
                                   quil::QUIL_LOG_ERROR};

// A component's tagged log through the library route writes the line LogMessage(nullptr, ...) writes, at every
// level, through the exported hook and through the exported logger.
TEST(LibraryRouteLoggerTest, ATaggedLogWritesTheLineOfTheLibraryRoute) {
  const quil::TaggedLog log{kTag, quil::LibraryRoute};
  for (const quil::Log_Level level : kLevels) {
    SCOPED_TRACE(quil::LogLevelName(level));
    {
      testing_log::LogCapture hook;
      log(level, "Pipe %i is closed on other end or is invalid", 7);
      QUILUtils::LogMessage(nullptr, level, kTag, "Pipe %i is closed on other end or is invalid", 7);
      const std::vector<testing_log::Line> lines = hook.lines();
      // Stops the test here on a wrong count, before lines[0] and lines[1] are read.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].level, level);
      EXPECT_EQ(lines[0].className, kTag);
      EXPECT_EQ(lines[0].text, "Pipe 7 is closed on other end or is invalid");
      // The first line was checked against literals, so this comparison ties the second to the
      // same known values.
      EXPECT_EQ(lines[0].level, lines[1].level);
      EXPECT_EQ(lines[0].className, lines[1].className);
      EXPECT_EQ(lines[0].text, lines[1].text);
    }
    {
      testing_log::RecordingLogger logger;
      quilUtilsLogger = &logger;
      log(level, "Opening read pipe returned status %i", 5);
      QUILUtils::LogMessage(nullptr, level, kTag, "Opening read pipe returned status %i", 5);
      // The global must be cleared before logger goes out of scope, and before the assertion
      // below, which can leave the function early.
      quilUtilsLogger = nullptr;
      const std::vector<testing_log::RecordingLogger::Entry> entries = logger.entries();
      ASSERT_EQ(entries.size(), 2u);
      for (const testing_log::RecordingLogger::Entry& entry : entries) {
        EXPECT_EQ(entry.level, level);
        EXPECT_EQ(entry.tag, kTag);
        EXPECT_EQ(entry.text, "Opening read pipe returned status 5");
        EXPECT_EQ(entry.extra, "");
      }
    }
  }
}

}  // namespace
