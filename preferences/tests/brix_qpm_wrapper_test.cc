/*
 * Runs the credential wrapper against a sandboxed store and checks its results, the lines it logs
 * and the output strings it must leave alone. RecordingHook collects log lines in g_lines, and a
 * RecordedHook object installs it for its own lifetime, so that object has to exist before the
 * wrapper calls whose lines a test looks up.
 */
#include "preferences/brix_qpm_wrapper.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <mutex>
#include <vector>

#include "foundation/application_log_hook.h"
#include "preferences/tests/store_sandbox.h"

namespace {

using qpmtest::ForkedChild;
using qpmtest::StoreSandbox;

struct HookLine {
  int level;
  std::string domain, tag, empty, code, text;
};

// Guards g_lines, a global because the hook is a plain function with no argument that could carry
// a recorder.
std::mutex g_linesMutex;
std::vector<HookLine> g_lines;

int RecordingHook(int level, const char* domain, const char* tag, const char* empty, const char* code,
                  const char* format, ...) {
  // Text beyond 1023 characters is cut by vsnprintf, so a longer line could not be matched in
  // full.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.push_back({level, domain, tag, empty, code, text});
  return 0;
}

class RecordedHook {
 public:
  RecordedHook() {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    // Lines left by an earlier test would otherwise satisfy Has.
    g_lines.clear();
    QUILUtils::SetApplicationLogHook(&RecordingHook);
  }
  ~RecordedHook() { QUILUtils::SetApplicationLogHook(nullptr); }
  // The text must match as a whole, and the domain, the tag and the two empty fields are checked
  // with it.
  bool Has(int level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    for (const HookLine& line : g_lines) {
      if (line.level == level && line.text == text && line.domain == "ZEPHB" && line.tag == "BRIXQPMWRAPPER" &&
          line.empty.empty() && line.code.empty()) {
        return true;
      }
    }
    return false;
  }
};

TEST(BrixQpmWrapperTest, FreshStoreHasNoCredentialsAndLeavesOutputsAlone) {
  // The second pass shows that the results do not depend on a hook being installed.
  for (bool withHook : {true, false}) {
    SCOPED_TRACE(withHook ? "with a hook" : "without a hook");
    StoreSandbox sandbox;
    std::unique_ptr<RecordedHook> hook = withHook ? std::make_unique<RecordedHook>() : nullptr;
    BRIXQPMWRAPPER wrapper;
    ASSERT_TRUE(wrapper.createLibRef());
    // Preset texts tell an untouched output from one that was cleared.
    std::string user = "old user", password = "old password";
    EXPECT_FALSE(wrapper.getProxyCredentials(user, password));
    EXPECT_EQ(user, "old user");
    EXPECT_EQ(password, "old password");
    if (hook) {
      EXPECT_TRUE(hook->Has(20, "Unable to get the value for key in QPMGetValueForKey"));
    }
    EXPECT_FALSE(wrapper.QPMSetValueForKey("QUIL", "", "k", "v"));
    if (hook) {
      EXPECT_TRUE(hook->Has(40, "Invalid arguments in QPMSetValueForKey"));
    }
  }
}

TEST(BrixQpmWrapperTest, CredentialsSetInOneProcessAreReadInTheNext) {
  StoreSandbox sandbox;
  const std::string password = "p@ss'word; --\\ \"x\" Grüße";
  // Writing in a child process means that nothing but the stored file can carry the credentials to
  // the reader below.
  ForkedChild writer([&](int fd) {
    BRIXQPMWRAPPER wrapper;
    ForkedChild::ReportInt(fd, wrapper.createLibRef() && wrapper.setProxyCredentials("DOMAIN\\proxy user", password) ? 1 : 0);
  });
  ASSERT_EQ(writer.NextInt(), 1);
  writer.Wait();

  RecordedHook hook;
  // Keys derived by an earlier test in this process would otherwise be reused instead of being
  // derived for this sandbox.
  QPMLibStruct::ResetKeysForTesting();
  BRIXQPMWRAPPER wrapper;
  ASSERT_TRUE(wrapper.createLibRef());
  std::string user, readPassword;
  ASSERT_TRUE(wrapper.getProxyCredentials(user, readPassword));
  EXPECT_EQ(user, "DOMAIN\\proxy user");
  EXPECT_EQ(readPassword, password);
  EXPECT_TRUE(hook.Has(20, "Successfully retreived value from database"));

  // An empty password is stored and read back as the empty text.
  ASSERT_TRUE(wrapper.setProxyCredentials("someone", ""));
  // A non-empty start value proves that the empty password was really written to the output.
  readPassword = "not empty";
  ASSERT_TRUE(wrapper.getProxyCredentials(user, readPassword));
  EXPECT_EQ(user, "someone");
  EXPECT_EQ(readPassword, "");
}

TEST(BrixQpmWrapperTest, FreeingTwiceAndUsingAfterFree) {
  StoreSandbox sandbox;
  RecordedHook hook;
  // No createLibRef here: setting and getting must fail, while freeing still counts as success.
  BRIXQPMWRAPPER unopened;
  std::string user = "u", password = "p";
  EXPECT_FALSE(unopened.setProxyCredentials("a", "b"));
  EXPECT_FALSE(unopened.getProxyCredentials(user, password));
  EXPECT_TRUE(unopened.freeLibRef());

  BRIXQPMWRAPPER wrapper;
  ASSERT_TRUE(wrapper.createLibRef());
  EXPECT_TRUE(wrapper.freeLibRef());
  EXPECT_TRUE(wrapper.freeLibRef());
  EXPECT_FALSE(wrapper.setProxyCredentials("a", "b"));
  EXPECT_TRUE(hook.Has(40, "The QPM lib ref is not initialized in QPMSetValueForKey"));
  EXPECT_FALSE(wrapper.getProxyCredentials(user, password));
  EXPECT_EQ(user, "u");
}

TEST(BrixQpmWrapperTest, StoreThatCannotOpenGivesFalse) {
  StoreSandbox sandbox;
  RecordedHook hook;
  // With an empty home the default database path has nothing to start from, so createLibRef must
  // report failure, and the later calls must cope with the missing reference.
  sandbox.user.Set(platform::ConsoleUser{"nohome", 4242, 4242, ""});
  BRIXQPMWRAPPER wrapper;
  EXPECT_FALSE(wrapper.createLibRef());
  EXPECT_TRUE(hook.Has(30, "Failed in QPM create lib ref"));
  std::string user, password;
  EXPECT_FALSE(wrapper.getProxyCredentials(user, password));
  EXPECT_TRUE(wrapper.freeLibRef());
}

}  // namespace
