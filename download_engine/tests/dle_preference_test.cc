/*
 * Checks how caller input becomes the settings of a DLEPreference: limits on numbers, what a
 * second call keeps or overwrites, how a URL is split, and which defaults are filled in. Input
 * arrives through setPreference, through init, or through validateAndSetServerPath alone, which
 * tests the splitting without init's demand for a file name. The table tests build a fresh object
 * per row so that no setting leaks into the next, while the credential and header tests call
 * setPreference twice on one object because the carry-over is what they check.
 */
#include "download_engine/dle_preference.h"

#include <gtest/gtest.h>

#include "download_engine/tests/engine_sandbox.h"

namespace {

class DLEPreferenceTest : public ::testing::Test {
 protected:
  enginetest::Sandbox sandbox;
};

TEST_F(DLEPreferenceTest, SegmentSizeAndThreadCountAreClamped) {
  struct Row {
    const char* name;
    uint64_t segmentSize;
    uint64_t threads;
    bool newAlgorithm;
    uint64_t segmentAfter;
    uint64_t threadsAfter;
  };
  // Segment sizes move to the nearer limit (65535 becomes 65536, 4194305 becomes 4194304), but a
  // thread count out of range is replaced, not clamped. Without the new algorithm 15 is kept,
  // while 0 and 16 leave the default 12; with it 50 is kept, while 0 and 51 become 40.
  const Row rows[] = {
      {"below the minimum segment", 65535, 4, false, 65536, 4},
      {"the minimum segment", 65536, 15, false, 65536, 15},
      {"the maximum segment", 4194304, 1, false, 4194304, 1},
      {"above the maximum segment", 4194305, 12, false, 4194304, 12},
      {"thread count 0 keeps the default", 2097152, 0, false, 2097152, 12},
      {"thread count 16 keeps the default", 2097152, 16, false, 2097152, 12},
      {"new algorithm takes 50", 2097152, 50, true, 2097152, 50},
      {"new algorithm turns 51 into 40", 2097152, 51, true, 2097152, 40},
      {"new algorithm turns 0 into 40", 2097152, 0, true, 2097152, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DLEPreference preference;
    DLEPrefStruct given;
    given.segmentSize = row.segmentSize;
    given.threadCount = row.threads;
    given.newAdaptiveAlgorithm = row.newAlgorithm;
    ASSERT_TRUE(preference.setPreference(given));
    EXPECT_EQ(preference.segmentSize, row.segmentAfter);
    EXPECT_EQ(preference.threadCount, row.threadsAfter);
  }
}

TEST_F(DLEPreferenceTest, EmptyCredentialsKeepTheOldOnesAndCompressionStaysOn) {
  DLEPreference preference;
  DLEPrefStruct given;
  given.proxyUserName = "proxy-user";
  given.serverPassword = "server-secret";
  preference.setPreference(given);
  // The user name and server password are left unset here, so this second call must not wipe the
  // values stored by the first.
  DLEPrefStruct later;
  later.compression = false;
  later.proxyPassword = "proxy-secret";
  preference.setPreference(later);
  EXPECT_EQ(preference.proxyUserName, "proxy-user");
  EXPECT_EQ(preference.proxyPassword, "proxy-secret");
  EXPECT_EQ(preference.serverPassword, "server-secret");
  EXPECT_TRUE(preference.compression);
}

TEST_F(DLEPreferenceTest, HeadersMergeByNameOrAreReplacedWhole) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "merge");
    DLEPreference preference;
    DLEPrefStruct first;
    first.customHeaders = {{"A", "0"}, {"B", "2"}};
    preference.setPreference(first);
    DLEPrefStruct second;
    // Only A is sent again: merging gives A=1 and keeps B=2, replacing leaves A=1 alone.
    second.customHeaders = {{"A", "1"}};
    second.replaceHeaders = replace;
    preference.setPreference(second);
    const std::map<std::string, std::string> expected =
        replace ? std::map<std::string, std::string>{{"A", "1"}}
                : std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}};
    EXPECT_EQ(preference.customHeaders, expected);
    ASSERT_NE(preference.getCustomHTTPHeaders(), nullptr);
    std::vector<HTTPHeader> list;
    // Walking the map yields names in sorted order, so the returned list must be in that order
    // too.
    for (const auto& [name, value] : expected) list.push_back({name, value});
    EXPECT_EQ(*preference.getCustomHTTPHeaders(), list);
  }
  // Without headers the getter returns null, not an empty list, so callers must test the pointer
  // before dereferencing it.
  DLEPreference none;
  EXPECT_EQ(none.getCustomHTTPHeaders(), nullptr);
}

TEST_F(DLEPreferenceTest, UrlsAreParsedIntoSchemeHostPortPathAndFileName) {
  struct Row {
    const char* url;
    bool ok;
    int32_t secure;
    int64_t port;
    const char* host;
    const char* path;
    const char* fileName;
  };
  // A missing scheme means plain HTTP on port 80. The path loses its leading slash but keeps query
  // and fragment, while the file name drops them: "h/a/file.zip?x=1" gives "a/file.zip?x=1" and
  // "file.zip". A last part of "." or ".." gives no name, and the brackets stay in an IPv6 host.
  const Row rows[] = {
      {"https://h.example:8443/a/b/file.zip", true, 1, 8443, "h.example", "a/b/file.zip", "file.zip"},
      {"http://h/f.bin", true, 0, 80, "h", "f.bin", "f.bin"},
      {"HTTPS://h/f", true, 1, 443, "h", "f", "f"},
      {"Http://h/f", true, 0, 80, "h", "f", "f"},
      {"h/a/file.zip?x=1", true, 0, 80, "h", "a/file.zip?x=1", "file.zip"},
      {"h/a/file.zip#part", true, 0, 80, "h", "a/file.zip#part", "file.zip"},
      {"h/dir/", true, 0, 80, "h", "dir/", ""},
      {"h", true, 0, 80, "h", "", ""},
      {"http://h/a/..", true, 0, 80, "h", "a/..", ""},
      {"http://h/.", true, 0, 80, "h", ".", ""},
      {"http://[::1]:8080/f", true, 0, 8080, "[::1]", "f", "f"},
      {"http://[::1]/f", true, 0, 80, "[::1]", "f", "f"},
      {"ftp://h/f", false, 0, 0, "", "", ""},
      {"file:///etc/passwd", false, 0, 0, "", "", ""},
      {"http:///f", false, 0, 0, "", "", ""},
      {"http://h:notaport/f", false, 0, 0, "", "", ""},
      {"http://h:70000/f", false, 0, 0, "", "", ""},
      {"", false, 0, 0, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    DLEPreference preference;
    ASSERT_EQ(preference.validateAndSetServerPath(row.url), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(preference.secure, row.secure);
    EXPECT_EQ(preference.port, row.port);
    EXPECT_EQ(preference.host, row.host);
    EXPECT_EQ(preference.path, row.path);
    EXPECT_EQ(preference.finalFileName, row.fileName);
    // The suffix is added even to an empty name, so "h/dir/" passes here with ".mamdownload" as
    // its partial name; refusing a nameless download is left to init.
    EXPECT_EQ(preference.partialFileName, std::string(row.fileName) + ".mamdownload");
  }
}

TEST_F(DLEPreferenceTest, InitNeedsAFileNameAndFillsTheDefaults) {
  struct Row {
    const char* name;
    const char* url;
    const char* targetName;
    bool ok;
    const char* finalName;
  };
  // A target name takes precedence over the URL's and can supply a missing one, but it must be a
  // bare name: ".." and "../f" fail even though the URL offers "f".
  const Row rows[] = {
      {"name from the url", "https://h/a/file.zip?x=1", "", true, "file.zip"},
      {"target name wins", "https://h/a/file.zip", "other.bin", true, "other.bin"},
      {"no name anywhere", "http://h/dir/", "", false, ""},
      {"dot-dot in the url", "http://h/a/..", "", false, ""},
      {"dot-dot as target name", "http://h/a/f", "..", false, ""},
      {"a path as target name", "http://h/a/f", "../f", false, ""},
      {"target name rescues a nameless url", "http://h/dir/", "saved.bin", true, "saved.bin"},
      {"refused scheme", "ftp://h/f", "", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DLEInputStruct request;
    request.serverFullPath = row.url;
    request.targetFileName = row.targetName;
    request.targetFolder = "/downloads";
    DLEPreference preference;
    ASSERT_EQ(preference.init(&request), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(preference.finalFileName, row.finalName);
    EXPECT_EQ(preference.partialFileName, std::string(row.finalName) + ".mamdownload");
    EXPECT_EQ(preference.targetFolder, "/downloads/");
    EXPECT_EQ(preference.userAgent, "Lumera");
    EXPECT_EQ(preference.referer, "Morva.referer");
    EXPECT_TRUE(preference.resumable);
    EXPECT_TRUE(preference.adaptiveThreadCount);
  }
}

TEST_F(DLEPreferenceTest, TheHeadUrlGivesOnlyItsPath) {
  DLEInputStruct request;
  request.serverFullPath = "https://main.example/a/file.zip";
  // Host and scheme differ from the main URL on purpose, to show that the main host survives and
  // only the path is taken.
  request.serverPathForHeadCall = "http://other.example:81/check/file.zip";
  request.userAgent = "Agent/1";
  DLEPreference preference;
  ASSERT_TRUE(preference.init(&request));
  EXPECT_EQ(preference.headPath, "check/file.zip");
  EXPECT_EQ(preference.host, "main.example");
  EXPECT_EQ(preference.userAgent, "Agent/1");
  EXPECT_EQ(preference.targetFolder, "");
}

}  // namespace
