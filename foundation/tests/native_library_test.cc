#include "foundation/native_library.h"

#include <gtest/gtest.h>

#include "testsupport/log_capture.h"

namespace {

using QUILUtils::NativeLibrary;

TEST(NativeLibraryTest, LoadsByPathAndFindsSymbols) {
  NativeLibrary library;
  EXPECT_FALSE(library.isLoaded());
  EXPECT_EQ(library.getMethodHandle("fixture_answer"), nullptr);
  ASSERT_TRUE(library.loadLibraryWithPath(FOUNDATION_TEST_LIBRARY));
  EXPECT_TRUE(library.isLoaded());
  auto answer = reinterpret_cast<int (*)()>(library.getMethodHandle("fixture_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  auto* counter = static_cast<int*>(library.getMethodHandle("fixture_counter"));
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(*counter, 7);
  EXPECT_EQ(library.getMethodHandle("no_such_symbol"), nullptr);
  EXPECT_EQ(library.getMethodHandle(nullptr), nullptr);
  // Already loaded: any path is ignored.
  EXPECT_TRUE(library.loadLibraryWithPath("/nonexistent/lib.so"));
  EXPECT_NE(library.getMethodHandle("fixture_answer"), nullptr);
  EXPECT_TRUE(library.unloadLibrary());
  EXPECT_FALSE(library.isLoaded());
  EXPECT_FALSE(library.unloadLibrary());
  EXPECT_EQ(library.getMethodHandle("fixture_answer"), nullptr);
}

TEST(NativeLibraryTest, FailuresAreLoggedWithTheReason) {
  testing_log::LogCapture logger;
  struct Case {
    const char* path;
    const char* reasonPart;
  } cases[] = {
      {"/nonexistent/libmissing.so", "No such file"},
      // Immediate binding refuses a library whose symbols cannot all be resolved.
      {FOUNDATION_UNRESOLVED_LIBRARY, "fixture_missing_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    NativeLibrary library;
    EXPECT_FALSE(library.loadLibraryWithPath(c.path)) << c.path;
    EXPECT_FALSE(library.isLoaded());
    bool logged = false;
    for (const auto& line : logger.lines()) {
      logged |= line.level == quil::QUIL_LOG_WARN && line.className == "NativeLibrary" &&
                line.text.rfind(std::string("Unable to load library at path: ") + c.path + ". Error: ", 0) == 0 &&
                line.text.find(c.reasonPart) != std::string::npos;
    }
    EXPECT_TRUE(logged) << c.path;
  }
}

}  // namespace
