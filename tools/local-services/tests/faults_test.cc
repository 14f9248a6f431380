// Faults as data through the local-services program as a real process: set from a file at the start or posted
// while it runs, per endpoint, path prefix or path, a status, a stall that clearing the faults ends, altered bytes
// of a payload file, rules used up once; a document that is no set of faults is refused and changes nothing. The
// payload's files are answered with sizes, tags, dates and byte ranges as a file server answers them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "tools/local-services/tests/program.h"

namespace {

namespace fs = std::filesystem;
using namespace localservicestest;

// Builds a small payload, starts the services on it and compares their HTTP answers with the
// payload's files on disk. SetUp makes the payload and keeps the zip in memory; a test then calls
// Start, which sets the base URL that the request helpers need. Faults reach the program through a
// POST to /__faults or a file named at the start, and later GETs show their effect. The set in
// force lives in the program, so the order of posts and requests within a test matters.
constexpr char kZip[] = "/packages/LMBRIX/LMBRIX.zip";

// Inverts every bit of the bytes from `from` up to but not including `to`, and stops early at the
// end of the string. An inverted byte can never equal the original (0x50 becomes 0xAF), so a
// comparison notices each altered byte.
std::string Flipped(std::string bytes, size_t from, size_t to) {
  for (size_t at = from; at < to && at < bytes.size(); ++at) bytes[at] = static_cast<char>(~bytes[at]);
  return bytes;
}

// SetUp leaves the services stopped, so that a test can first write a faults file and name it in
// Start's arguments.
class FaultsTest : public testing::Test {
 protected:
  // Packs one generated text file with the payload tool. The base URL given to the tool is a
  // filler, as the services' port is not known until Start; the tests put their own base in front
  // of the paths.
  void SetUp() override {
    const std::string packages = sandbox_.Join("packages");
    payload_ = sandbox_.Join("payload");
    testsupport::WriteFile(packages + "/payload.xml", R"(<payload><package name="LMBRIX" version="1" application="LMBRIX"/></payload>)");
    std::string content;
    // The numbers are fixed, so each run packs the same content; the largest, 3999 * 7919 =
    // 31668081, fits an int.
    for (int i = 0; i < 4000; ++i) content += std::to_string(i * 7919) + "\n";
    testsupport::WriteFile(packages + "/LMBRIX/numbers.txt", content);
    ASSERT_EQ(RunToEnd(MAKE_PAYLOAD_PATH, {"--packages", packages, "--out", payload_, "--base-url", "http://127.0.0.1:1"}),
              0);
    zip_ = testsupport::ReadFile(payload_ + "/LMBRIX/LMBRIX.zip");
    // The range tests read up to byte 200, which needs at least 201 bytes of zip.
    ASSERT_GT(zip_.size(), 200u);
  }

  // The services on a port of their own with the payload, and these arguments besides.
  void Start(std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose a free port, so the real one has to be read from the line the
    // program prints.
    std::vector<std::string> arguments{"--port", "0", "--payload", payload_};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    services_.emplace(arguments);
    base_ = services_->FirstLine(kTimings.listening).value_or("");
    ASSERT_FALSE(base_.empty()) << services_->Errors();
  }
  // Answers with 200 when the document is taken and 400 when it is refused. A document that is
  // taken replaces the whole earlier set and is not added to it.
  platform::HttpTransferResult SetFaults(const std::string& document) {
    return Request("POST", base_ + "/__faults", {{"Content-Type", "application/json"}}, document);
  }
  // Gives back the body alone, so callers compare bytes and not the status.
  std::string Range(const std::string& path, const std::string& range, const std::string& ifRange = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"Range", range}};
    if (!ifRange.empty()) headers.emplace_back("If-Range", ifRange);
    return Request("GET", base_ + path, headers).body;
  }

  // Members are destroyed in reverse order, so the program object goes before the sandbox that
  // holds the payload it serves.
  testsupport::Sandbox sandbox_;
  std::string payload_;
  std::string zip_;
  std::optional<Program> services_;
  std::string base_;
};

// The HEAD request comes first because its tag and date feed the If-Range rows of the table.
TEST_F(FaultsTest, PayloadFilesAreAnsweredAsAFileServerAnswersThem) {
  Start();
  const platform::HttpTransferResult head = Request("HEAD", base_ + kZip);
  ASSERT_EQ(head.httpStatus, 200);
  EXPECT_EQ(HeaderOf(head, "Content-Length"), std::to_string(zip_.size()));
  const std::string etag = HeaderOf(head, "ETag");
  const std::string modified = HeaderOf(head, "Last-Modified");
  // A weak tag would begin with W/, and If-Range works only with a strong one.
  ASSERT_EQ(etag.front(), '"');
  EXPECT_NE(modified.find(" GMT"), std::string::npos);
  const std::string size = std::to_string(zip_.size());
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string body;
    std::string contentRange;
  };
  // With a zip of 5000 bytes, "bytes=100-" is answered as "bytes 100-4999/5000", and "bytes=5000-"
  // starts one past the last byte and gets 416. An If-Range that does not match turns the range
  // into the whole file with 200. The encoded path would lead back to the real zip if it were
  // followed, so its 404 is a refusal and not a missing file. An empty contentRange leaves that
  // header unchecked.
  const Case cases[] = {
      {"whole file", kZip, {}, 200, zip_, ""},
      {"a range", kZip, {{"Range", "bytes=10-19"}}, 206, zip_.substr(10, 10), "bytes 10-19/" + size},
      {"an open range", kZip, {{"Range", "bytes=100-"}}, 206, zip_.substr(100),
       "bytes 100-" + std::to_string(zip_.size() - 1) + "/" + size},
      {"the last bytes", kZip, {{"Range", "bytes=-5"}}, 206, zip_.substr(zip_.size() - 5), ""},
      {"a range past the end", kZip, {{"Range", "bytes=" + size + "-"}}, 416, "", "bytes */" + size},
      {"If-Range with the file's tag", kZip, {{"Range", "bytes=0-3"}, {"If-Range", etag}}, 206, zip_.substr(0, 4), ""},
      {"If-Range with the file's date", kZip, {{"Range", "bytes=0-3"}, {"If-Range", modified}}, 206, zip_.substr(0, 4),
       ""},
      {"If-Range with another tag", kZip, {{"Range", "bytes=0-3"}, {"If-Range", "\"older\""}}, 200, zip_, ""},
      {"the manifest", "/packages/LMBRIX/manifest.xml", {}, 200,
       testsupport::ReadFile(payload_ + "/LMBRIX/manifest.xml"), ""},
      // (a client removes a plain ".." itself)
      {"an encoded path out of the folder", "/packages/%2e%2e/payload/LMBRIX/LMBRIX.zip", {}, 404, "no such file", ""},
      {"a folder", "/packages/LMBRIX", {}, 404, "no such file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::HttpTransferResult answer = Request("GET", base_ + c.path, c.headers);
    EXPECT_EQ(answer.httpStatus, c.status);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the binary bodies.
    EXPECT_TRUE(answer.body == c.body) << answer.body.size();
    if (!c.contentRange.empty()) {
      EXPECT_EQ(HeaderOf(answer, "Content-Range"), c.contentRange);
    }
    if (c.path == kZip && (c.status == 200 || c.status == 206)) {
      EXPECT_EQ(HeaderOf(answer, "ETag"), etag);
    }
  }
  // A link inside the folder is not followed.
  fs::create_symlink(payload_ + "/LMBRIX/LMBRIX.zip", payload_ + "/LMBRIX/link.zip");
  // The link's target exists and is served under its own name, so the 404 is due to the link.
  EXPECT_EQ(Request("GET", base_ + "/packages/LMBRIX/link.zip").httpStatus, 404);
  // The applications list is the payload's.
  EXPECT_EQ(Request("GET", base_ + "/core/v1/applications?name=Lumera").body,
            testsupport::ReadFile(payload_ + "/applications.xml"));
}

TEST_F(FaultsTest, PostedFaultsMakeTheirRequestsMisbehave) {
  Start();
  const std::string features = base_ + "/morva-glim-external/core/v3/features";
  struct Case {
    const char* name;
    std::string faults;
    std::vector<std::pair<std::string, long>> requests;  // GET target and the status it gets, in order
  };
  // The rows run in order against one program, and each post replaces the rules of the row before:
  // applications gets 503 in the first row and 200 again in the second. Where two rules match the
  // zip, the earlier one gives the 404, while the manifest matches just the prefix and gets 500.
  const Case cases[] = {
      {"an endpoint's status", R"({"faults":[{"endpoint":"applications","status":503}]})",
       {{"/core/v1/applications", 503}, {"/morva-glim-external/core/v3/features", 200}}},
      {"a prefix's status", R"({"faults":[{"prefix":"/packages/","status":500}]})",
       {{kZip, 500}, {"/packages/LMBRIX/manifest.xml", 500}, {"/core/v1/applications", 200}}},
      {"the first rule that matches applies",
       R"({"faults":[{"path":"/packages/LMBRIX/LMBRIX.zip","status":404},{"prefix":"/packages/","status":500}]})",
       {{kZip, 404}, {"/packages/LMBRIX/manifest.xml", 500}}},
      {"a rule used up once", R"({"faults":[{"path":"/packages/LMBRIX/LMBRIX.zip","status":503,"once":true}]})",
       {{kZip, 503}, {kZip, 200}}},
      {"cleared", "{}", {{"/core/v1/applications", 200}, {kZip, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SetFaults(c.faults).httpStatus, 200);
    for (const auto& [target, status] : c.requests) {
      SCOPED_TRACE(target);
      EXPECT_EQ(Request("GET", base_ + target).httpStatus, status);
    }
  }
  EXPECT_EQ(Request("GET", features).httpStatus, 200);
}

TEST_F(FaultsTest, AlteredBytesAreChangedWhereverAnAnswerCarriesThem) {
  Start();
  ASSERT_EQ(SetFaults(R"({"faults":[{"path":"/packages/LMBRIX/LMBRIX.zip","alterOffset":100,"alterLength":10}]})")
                .httpStatus,
            200);
  // Offset 100 and length 10 cover bytes 100 to 109, so the end given here is 110.
  const std::string altered = Flipped(zip_, 100, 110);
  EXPECT_TRUE(Request("GET", base_ + kZip).body == altered);
  // Offsets count from the start of the file, not of the answer: this range holds 5 plain bytes,
  // the 10 altered ones and 5 plain ones. The next begins in the middle of the altered bytes, and
  // the last two end just before them and start just after them.
  EXPECT_EQ(Range(kZip, "bytes=95-114"), altered.substr(95, 20));
  EXPECT_EQ(Range(kZip, "bytes=105-200"), altered.substr(105, 96));
  EXPECT_EQ(Range(kZip, "bytes=0-99"), zip_.substr(0, 100));
  EXPECT_EQ(Range(kZip, "bytes=110-150"), zip_.substr(110, 41));
}

TEST_F(FaultsTest, AStallLastsUntilTheFaultsAreCleared) {
  const std::string file = sandbox_.Join("faults.json");
  // The stall is ten minutes long, so an answer that comes soon after the clearing cannot be the
  // stall running out.
  testsupport::WriteFile(file, R"({"faults":[{"endpoint":"applications","stallMs":600000}]})");
  Start({"--faults", file});
  const std::string list = base_ + "/core/v1/applications";
  // Needs a thread of its own: the request blocks until this thread clears the faults, and a
  // deferred call would not even be sent before get().
  std::future<platform::HttpTransferResult> stalled =
      std::async(std::launch::async, [&] { return Request("GET", list); });
  const auto end = std::chrono::steady_clock::now() + kTimings.listening;
  // Waits until the program itself counts the request as stalled; clearing earlier could let the
  // request arrive after the fault is gone, and the test would pass without a stall.
  while (Request("GET", base_ + "/__faults").body != R"({"faults":1,"stalled":1})" &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(Request("GET", base_ + "/__faults").body, R"({"faults":1,"stalled":1})");
  EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout);
  // Clearing has to come before get(), which blocks until the held request is answered.
  ASSERT_EQ(SetFaults("").httpStatus, 200);
  const platform::HttpTransferResult answer = stalled.get();
  EXPECT_EQ(answer.httpStatus, 200);
  EXPECT_EQ(answer.body, testsupport::ReadFile(payload_ + "/applications.xml"));
}

TEST_F(FaultsTest, ADocumentThatIsNoSetOfFaultsIsRefusedAndChangesNothing) {
  Start();
  // This valid fault is the marker: it must still give 502 after all the refusals. The row with an
  // unknown member carries an empty list, which would wipe the marker if the document were taken
  // in part.
  ASSERT_EQ(SetFaults(R"({"faults":[{"endpoint":"features","status":502}]})").httpStatus, 200);
  struct Case {
    const char* name;
    std::string document;
    std::string reason;
  };
  // The reasons are parts of the answer's text, so the program may say more around them. Most rows
  // break a single rule, such as 700 for a status or an alterOffset that has no alterLength beside
  // it.
  const Case cases[] = {
      {"not JSON", "{faults", "not JSON"},
      {"no object", "[]", "no JSON object"},
      {"an unknown member", R"({"faults":[],"more":1})", "unknown member \"more\""},
      {"a fault without a target", R"({"faults":[{"status":500}]})", "name exactly one of"},
      {"a fault with two targets", R"({"faults":[{"path":"/a","prefix":"/b","status":500}]})", "name exactly one of"},
      {"an unknown endpoint", R"({"faults":[{"endpoint":"mail","status":500}]})", "no such endpoint \"mail\""},
      {"a status out of range", R"({"faults":[{"path":"/a","status":700}]})", "\"status\" is no HTTP status"},
      {"a negative rate", R"({"faults":[{"path":"/a","bytesPerSecond":-1}]})", "\"bytesPerSecond\" is no count"},
      {"an offset without a length", R"({"faults":[{"path":"/a","alterOffset":3}]})", "go together"},
      {"a relative path", R"({"faults":[{"path":"a","status":500}]})", "\"path\" is no path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::HttpTransferResult refused = SetFaults(c.document);
    EXPECT_EQ(refused.httpStatus, 400);
    EXPECT_NE(refused.body.find(c.reason), std::string::npos) << refused.body;
  }
  EXPECT_EQ(Request("GET", base_ + "/morva-glim-external/core/v3/features").httpStatus, 502);
}

}  // namespace
