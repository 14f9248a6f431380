/*
 * Checks loading shared libraries by path, first plainly and then with a signature check. The
 * plain tests call into fixture libraries and read the reasons for failures back from the captured
 * log. The verified tests place signed copies in a sandbox, alter the file, its signature or its
 * kind, and look at the result code and the reason. Two signed fixtures export the same symbol but
 * answer 42 and 43, which tells which of them is really running.
 */
#include "foundation/native_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testsupport/build_signing.h"
#include "testsupport/log_capture.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_signing_authority.h"

namespace {

using QUILUtils::NativeLibrary;

TEST(NativeLibraryTest, LoadsByPathAndFindsSymbols) {
  NativeLibrary library;
  EXPECT_FALSE(library.isLoaded());
  // With nothing loaded a lookup gives null, here and again after the unload at the end.
  EXPECT_EQ(library.getMethodHandle("fixture_answer"), nullptr);
  ASSERT_TRUE(library.loadLibraryWithPath(FOUNDATION_TEST_LIBRARY));
  EXPECT_TRUE(library.isLoaded());
  auto answer = reinterpret_cast<int (*)()>(library.getMethodHandle("fixture_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Variables come through the same lookup as functions; the handle is the address of the
  // variable, so it is read through a pointer.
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
  // Unloading twice is reported as false, because the first call left nothing to unload.
  EXPECT_FALSE(library.unloadLibrary());
  EXPECT_EQ(library.getMethodHandle("fixture_answer"), nullptr);
}

TEST(NativeLibraryTest, FailuresAreLoggedWithTheReason) {
  // One capture serves both cases, so the match below includes the path to tell whose line it is.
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
      // Searching backwards from position 0 can match only at the start, so the line must begin
      // with the message and the path. The reason may stand anywhere, since its wording comes from
      // the system's loader.
      logged |= line.level == quil::QUIL_LOG_WARN && line.className == "NativeLibrary" &&
                line.text.rfind(std::string("Unable to load library at path: ") + c.path + ". Error: ", 0) == 0 &&
                line.text.find(c.reasonPart) != std::string::npos;
    }
    EXPECT_TRUE(logged) << c.path;
  }
}

}  // namespace

namespace {

using QUILUtils::VerifiedLoadResult;

// Gives -1 for a missing symbol, which cannot be mistaken for the 42 or 43 of the fixtures.
int Answer(const NativeLibrary& library) {
  auto answer = reinterpret_cast<int (*)()>(library.getMethodHandle("fixture_answer"));
  return answer != nullptr ? answer() : -1;
}

// Gives each test its own sandbox and a scoped signing trust. A failed assertion in SetUp keeps
// the test body from running, so a refusal is not counted as a pass when the trust itself could
// not be set up.
class VerifiedLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(trust_.ok()); }

 public:
  // A signed copy of the fixture in the sandbox.
  std::string PlaceSigned(const std::string& name, const char* built = FOUNDATION_SIGNED_LIBRARY) {
    const std::string path = sandbox_.Join(name);
    // The signature lies beside the copy under the same path with .p7s added; the cases below
    // replace or copy that file.
    EXPECT_TRUE(testsupport::PlaceSignedFile(built, path));
    return path;
  }

  // Public because the case lambdas reach the members through a reference to this base class,
  // which protected access would not allow from a derived test.
  testsupport::Sandbox sandbox_;
  testsupport::ScopedBuildSigningTrust trust_;
};

TEST_F(VerifiedLoadTest, OnlyTheMakersUnchangedSignedFileIsLoaded) {
  struct Case {
    const char* name;
    // Called inside the loop, so the files of a case appear just before its own load. Each case
    // uses a different path, because all of them share one sandbox.
    std::function<std::string(VerifiedLoadTest&)> place;
    VerifiedLoadResult expected;
  } cases[] = {
      {"signed", [](VerifiedLoadTest& t) { return t.PlaceSigned("a/lib.so"); }, VerifiedLoadResult::kLoaded},
      {"missing", [](VerifiedLoadTest& t) { return t.sandbox_.Join("none/lib.so"); }, VerifiedLoadResult::kNotFound},
      {"unsigned",
       [](VerifiedLoadTest& t) {
         const std::string path = t.sandbox_.Join("lib.so");
         // Only the library is copied, with no signature beside it.
         std::filesystem::copy_file(FOUNDATION_TEST_LIBRARY, path);
         return path;
       },
       VerifiedLoadResult::kNotVerified},
      {"one byte changed after signing",
       [](VerifiedLoadTest& t) {
         const std::string path = t.PlaceSigned("b/lib.so");
         // Opening for input as well as output keeps the content; output alone would empty the
         // file. One byte is then overwritten at the end, so the length stays as it was when
         // signed.
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(-1, std::ios::end);
         file.put('\x5a');
         return path;
       },
       VerifiedLoadResult::kNotVerified},
      {"signature of another file",
       [](VerifiedLoadTest& t) {
         const std::string path = t.PlaceSigned("c/lib.so", FOUNDATION_SIGNED_OTHER_LIBRARY);
         // Library and signature are each genuine but do not belong together. Overwriting is
         // needed because PlaceSigned has already put the matching signature there.
         std::filesystem::copy_file(std::string(FOUNDATION_SIGNED_LIBRARY) + ".p7s", path + ".p7s",
                                    std::filesystem::copy_options::overwrite_existing);
         return path;
       },
       VerifiedLoadResult::kNotVerified},
      {"a link to a signed copy",
       [](VerifiedLoadTest& t) {
         const std::string target = t.PlaceSigned("d/real.so");
         const std::string path = t.sandbox_.Join("d/lib.so");
         // The link leads to unchanged bytes and has a matching signature beside it, so a check
         // that followed links would accept it. The refusal is for the link itself.
         std::filesystem::create_symlink(target, path);
         std::filesystem::copy_file(target + ".p7s", path + ".p7s");
         return path;
       },
       VerifiedLoadResult::kNotVerified},
      {"a folder",
       [](VerifiedLoadTest& t) {
         const std::string path = t.sandbox_.Join("e/lib.so");
         // A path that exists but is no file counts as not verified, unlike the missing path
         // above, which counts as not found.
         std::filesystem::create_directories(path);
         return path;
       },
       VerifiedLoadResult::kNotVerified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.place(*this);
    NativeLibrary library;
    std::string reason;
    EXPECT_EQ(library.loadVerifiedLibraryWithPath(path, reason), c.expected) << reason;
    EXPECT_EQ(library.isLoaded(), c.expected == VerifiedLoadResult::kLoaded);
    // The reason is empty exactly when the load succeeded, so a refusal always has to explain
    // itself.
    EXPECT_EQ(reason.empty(), c.expected == VerifiedLoadResult::kLoaded) << reason;
    if (library.isLoaded()) {
      EXPECT_EQ(Answer(library), 42);
    }
  }
}

TEST_F(VerifiedLoadTest, ASignerOtherThanTheMakerIsRefused) {
  testsupport::TestSigningAuthority stranger(sandbox_.Join("ca"), "Stranger Root");
  ASSERT_TRUE(stranger.ok());
  // Makes the stranger's root a trust anchor, so the chain is good and the signer's name is what
  // remains to refuse.
  platform::SetCodeSigningTrustAnchorsForTesting(stranger.rootPem());
  const std::string path = sandbox_.Join("lib.so");
  std::filesystem::copy_file(FOUNDATION_TEST_LIBRARY, path);
  std::string error;
  ASSERT_TRUE(platform::SignFile(path, stranger.Issue("Someone Else Incorporated"), error)) << error;
  NativeLibrary library;
  std::string reason;
  EXPECT_EQ(library.loadVerifiedLibraryWithPath(path, reason), VerifiedLoadResult::kNotMakersSignature);
  // The reason must name the actual signer, which tells the reader whose file was found.
  EXPECT_NE(reason.find("Someone Else Incorporated"), std::string::npos) << reason;
  EXPECT_FALSE(library.isLoaded());
}

TEST_F(VerifiedLoadTest, WhatRunsIsTheCheckedCopyNotTheFileAsItIsNow) {
  const std::string path = PlaceSigned("lib.so");
  NativeLibrary library;
  std::string reason;
  ASSERT_EQ(library.loadVerifiedLibraryWithPath(path, reason), VerifiedLoadResult::kLoaded) << reason;
  // The file replaced after the check: the loaded code is still the checked one.
  std::filesystem::copy_file(FOUNDATION_SIGNED_OTHER_LIBRARY, path, std::filesystem::copy_options::overwrite_existing);
  // The answer would be 43, or the call might break, if the code were still read from the path
  // that has just been overwritten.
  EXPECT_EQ(Answer(library), 42);
}

TEST_F(VerifiedLoadTest, LoadsInTurnEachGetTheirOwnLibrary) {
  // The loader knows each verified library by a descriptor path; a later load must never be handed an earlier one.
  const std::string first = PlaceSigned("first.so");
  const std::string second = PlaceSigned("second.so", FOUNDATION_SIGNED_OTHER_LIBRARY);
  std::string reason;
  // Once a is unloaded, its descriptor number may be free for b, which would then come under the
  // same path. An answer of 42 from b would mean that the loader handed out the earlier library.
  for (int round = 0; round < 3; ++round) {
    NativeLibrary a;
    ASSERT_EQ(a.loadVerifiedLibraryWithPath(first, reason), VerifiedLoadResult::kLoaded) << reason;
    EXPECT_EQ(Answer(a), 42);
    EXPECT_TRUE(a.unloadLibrary());
    NativeLibrary b;
    ASSERT_EQ(b.loadVerifiedLibraryWithPath(second, reason), VerifiedLoadResult::kLoaded) << reason;
    EXPECT_EQ(Answer(b), 43);
  }
  // Here both stay loaded together, so the two answers also show that equal symbol names do not
  // get mixed up.
  NativeLibrary kept;
  ASSERT_EQ(kept.loadVerifiedLibraryWithPath(first, reason), VerifiedLoadResult::kLoaded);
  NativeLibrary other;
  ASSERT_EQ(other.loadVerifiedLibraryWithPath(second, reason), VerifiedLoadResult::kLoaded);
  EXPECT_EQ(Answer(kept), 42);
  EXPECT_EQ(Answer(other), 43);
}

}  // namespace
