// The web view with its page bridge, in a real WebKit view under the test display, loading pages from the loopback
// test server: messages both ways, who may use the bridge, load outcomes (every frame's load included), what pages
// may not do, third-party cookies, layout, threads and destruction. Every test that shows a page saves a snapshot under the build's test-artifacts folder.
#include "ui/html_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/fakes/application_context_fake.h"
#include "foundation/application_log_hook.h"
#include "foundation/file_utils.h"
#include "platform/fakes/process_launcher_fake.h"
#include "testsupport/http_test_server.h"
#include "testsupport/log_checks.h"
#include "testsupport/recording_logger.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_ca.h"
#include "ui/bridge_origins.h"
#include "ui/fakes/web_test_support.h"
#include "ui/html_view_proxy_manager.h"
#include "ui/internal/web_view_delegate.h"

namespace {

using QUILUtils::UIUtils::HtmlView;
using uitest::Event;

// One line a page logged, as the application log hook received it.
struct JsLine {
  int level;
  std::string tag;
  std::string text;
};
// The hook is a plain function without a context argument, so its lines go to this static list;
// SetUp empties it for the next test.
std::vector<JsLine>& JsLines() {
  static std::vector<JsLine> lines;
  return lines;
}
// Has the signature of the log hook. It keeps the level, the tag and the formatted text; the
// unnamed arguments are ignored.
int CaptureJsLine(int level, const char*, const char* tag, const char*, const char*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[4096];
  // Longer texts are cut at 4095 characters and still terminated.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A null tag is stored as an empty one, because a std::string cannot be built from null.
  JsLines().push_back({level, tag ? tag : "", text});
  return 0;
}

// A page that cannot be opened gives an empty string rather than a failure, so the test then fails
// while waiting for the page's events.
std::string ReadPage(const std::string& name) {
  std::ifstream file(std::string(TEST_PAGES_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

testsupport::HttpReply Html(const std::string& body, int status = 200) {
  testsupport::HttpReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  reply.body = body;
  return reply;
}

// These three build expected events in field order: kind, type, first text, second text, code. A
// completion carries its URL in the first text.
Event Complete(const std::string& url) { return {Event::kComplete, 0, url, "", 0}; }
Event Error(int type, const std::string& url, int code) { return {Event::kError, type, url, "", code}; }
// A warning names the page first and the resource that failed second.
Event Warning(int type, const std::string& page, const std::string& resource, int code) {
  return {Event::kWarning, type, page, resource, code};
}

// Has no script, frame or image, so a successful load of it is expected to report a single
// completion.
constexpr char kColourfulPage[] =
    "<!DOCTYPE html><html><body style='margin:0;background:#c33'><h1 style='background:#3c3'>page</h1>"
    "</body></html>";

// Gives a test a window, a loopback server whose origin is admitted to the bridge, and recorders
// for callbacks, log lines and page log lines. The views are locals of the tests, so they are
// destroyed before the fixture's members that their callbacks write to.
class HtmlViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp, but TearDown still runs; it therefore has to cope with a window
    // that was never made.
    if (!uitest::StartGtk()) GTEST_SKIP() << "no display to show web views on";
    // Held by pointer because the window can be made only after GTK has started, which is later
    // than the fixture's construction.
    window_ = std::make_unique<uitest::TestWindow>();
    context_.logger = &logger_;
    ASSERT_TRUE(server_.Start());
    // Comes after Start, because the base URL contains the port the server listens on.
    Admit(server_.BaseUrl());
    JsLines().clear();
    QUILUtils::SetApplicationLogHook(&CaptureJsLine);
  }
  // Undoes the process-wide settings (log hook, bridge origins, web view proxy), which would
  // otherwise carry over into the next test.
  void TearDown() override {
    QUILUtils::SetApplicationLogHook(nullptr);
    ui::SetBridgeOriginsForTesting(std::nullopt);
    QUILUtils::UIUtils::SetWebViewProxyForTesting("");
    window_.reset();
    // Runs what destroying the window left in the main loop, so that it does not run in a later
    // test.
    uitest::Drain();
  }

  // Adds to the fixture's set and installs the whole set again, so origins admitted earlier stay
  // admitted.
  void Admit(const std::string& origin) {
    origins_.AdmitOrigin(origin);
    ui::SetBridgeOriginsForTesting(origins_);
  }
  void Serve(const std::string& path, testsupport::HttpReply reply) {
    // The reply is captured by value: the handler outlives this call and answers repeated requests
    // alike.
    server_.Route("GET", path, [reply](const testsupport::RecordedRequest&) { return reply; });
  }
  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }

  // A view in the window, showing `url`, with every callback recorded.
  void Open(HtmlView& view, const std::string& url, bool withMessages = true) {
    // With withMessages false the record has no message callback; the load callbacks are still
    // recorded.
    QUILUtils::UIUtils::HtmlViewInitData data = recorder_.Record(window_->parent(), withMessages);
    data.initUrl = url;
    // ASSERT_TRUE returns from the function it stands in, which is why this helper returns
    // nothing.
    ASSERT_TRUE(view.createHtmlView(data));
    // HtmlView takes the size first and the position second.
    view.ResizeView(uitest::TestWindow::kWidth, uitest::TestWindow::kHeight, 0, 0);
  }
  // Recognises the drop by its log text, so a change of that wording has to be made here as well.
  bool WarnedOfDroppedMessage() const {
    return testing_log::Logged(logger_, "A message that did not come through the page bridge was dropped");
  }

  testing_log::RecordingLogger logger_;
  FakeApplicationContext context_{true};
  testsupport::HttpTestServer server_;
  // Grows through Admit or directly; a direct change takes effect once the set is installed again.
  ui::BridgeOrigins origins_;
  std::unique_ptr<uitest::TestWindow> window_;
  // Shared by the views made through Open. Tests that must tell two views apart use a recorder of
  // their own for the second.
  uitest::Recorder recorder_;
};

TEST_F(HtmlViewTest, ProbePageReachesNativeThroughEveryBridgeMethod) {
  Serve("/probe.html", Html(ReadPage("bridge_probe.html")));
  HtmlView view;
  Open(view, Url("/probe.html"));
  // Waits for the page's last message and for the load to finish, as either may come first.
  ASSERT_TRUE(recorder_.WaitFor(Event::kMessage, "probeLoaded"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete));

  // Arguments arrive as the page's String() of them; the unknown method is dropped.
  const std::vector<Event> messages = recorder_.Of(Event::kMessage);
  // The exact count shows that the call of the unknown method was not delivered as a third
  // message.
  ASSERT_EQ(messages.size(), 2u);
  // An object argument is not serialised: it arrives as what String() makes of it.
  EXPECT_EQ(messages[0].first, "[object Object]");
  EXPECT_EQ(messages[0].second, "5");
  EXPECT_EQ(messages[1].first, "probeLoaded");
  EXPECT_EQ(messages[1].second, "ready");

  const std::vector<std::pair<int, std::string>> expected = {
      {50, "log:logError"}, {40, "log:logWarn"}, {30, "log:logInfo"}, {20, "log:logDebug"}, {10, "log:logTrace"}};
  // Checked with ASSERT because the loop below indexes JsLines by the expected size.
  ASSERT_EQ(JsLines().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    EXPECT_EQ(JsLines()[i].level, expected[i].first);
    EXPECT_EQ(JsLines()[i].tag, "JS");
    EXPECT_EQ(JsLines()[i].text, expected[i].second);
  }
  // The unknown method went through the bridge, so it must not be logged as a message that did
  // not.
  EXPECT_FALSE(WarnedOfDroppedMessage());
  EXPECT_TRUE(uitest::SnapshotShowsAPage(view.getWebView(), "html_view_probe_page"));
}

TEST_F(HtmlViewTest, WithoutAMessageCallbackThePageStillRunsAndNothingIsDelivered) {
  Serve("/probe.html", Html(ReadPage("bridge_probe.html")));
  HtmlView view;
  Open(view, Url("/probe.html"), false);
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete));
  // The page ran to its end: its log lines arrived after its messages were sent to nobody.
  ASSERT_TRUE(uitest::RunUntil([] { return JsLines().size() == 5; }));
  EXPECT_EQ(recorder_.Count(Event::kMessage), 0u);
  // The page itself still sees the bridge; what is absent is a receiver on the native side.
  EXPECT_EQ(uitest::Evaluate(view.getWebView(), "document.getElementById('state').textContent"), "bridge ready");
  EXPECT_TRUE(uitest::SnapshotShowsAPage(view.getWebView(), "html_view_probe_without_callback"));
}

TEST_F(HtmlViewTest, NativeMessagesReachThePageByteForByteAndInOrder) {
  Serve("/probe.html", Html(ReadPage("bridge_probe.html")));
  HtmlView view;
  Open(view, Url("/probe.html"));
  // The page has to have its script running before anything is sent, or it could not echo it.
  ASSERT_TRUE(recorder_.WaitFor(Event::kMessage, "probeLoaded"));

  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"quote", "say \"hi\""},
      {"backslash", "C:\\path\\"},
      {"newline", "one\ntwo\r\n"},
      {"line separators", "a\u2028b\u2029c"},
      {"script end", "</script><script>alert(1)</script>"},
      {"emoji", "\xF0\x9F\x98\x80 \xE2\x9C\x93"},
      {"json", "{\"progress\":\"50\",\"minutesLeftMin\":\"2\"}"},
      {"one mebibyte", std::string(1 << 20, 'x')},
  };
  // From another thread, as the workflow sends them: each call returns at once, and the page sees them in order.
  std::thread sender([&] {
    // Sent from a second thread while this one runs the main loop; the order of the calls is the
    // order expected in the page.
    for (const auto& c : cases) EXPECT_TRUE(view.sendMessageToView(c.name, c.data));
  });
  // Still exact although the sender has started: echoes are recorded by callbacks on this thread,
  // which runs none before the wait below. The probe page's own two messages make this 2, so the
  // wait ends at 2 + 8 = 10.
  const size_t before = recorder_.Count(Event::kMessage);
  ASSERT_TRUE(uitest::RunUntil([&] { return recorder_.Count(Event::kMessage) == before + std::size(cases); }));
  sender.join();
  const std::vector<Event> messages = recorder_.Of(Event::kMessage);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The echo of case i is expected at before + i, so a swapped pair fails here as well as a lost
    // one.
    const Event& echo = messages[before + i];
    EXPECT_EQ(echo.first, std::string("echo:") + cases[i].name);
    // Compared inside EXPECT_TRUE so that a failure prints the size, not a text of 1048576
    // characters.
    EXPECT_TRUE(echo.second == cases[i].data) << "got " << echo.second.size() << " bytes";
  }
  EXPECT_TRUE(uitest::SnapshotShowsAPage(view.getWebView(), "html_view_native_messages"));
}

TEST_F(HtmlViewTest, FramesWithoutTheTokenAndOutsidePagesCannotUseTheBridge) {
  // A frame of the admitted origin reaches the handler, guessing a token or sending none.
  Serve("/frame.html",
        Html("<script>var h = window.webkit.messageHandlers.quilBridge;"
             "h.postMessage({method: 'messageFromHtml', args: ['fromFrame', 'no token']});"
             "h.postMessage({token: '00000000-0000-0000-0000-000000000000', method: 'messageFromHtml',"
             " args: ['fromFrame', 'guessed']});</script>"));
  // The page reports from its load event, which fires after the frame has loaded and its script
  // has run. Both posts of the frame were thus made before framedLoaded.
  Serve("/framed.html", Html("<body style='background:#36c'><iframe src='/frame.html'></iframe>"
                             "<script>window.addEventListener('load', function () {"
                             " JSObject.messageFromHtml('framedLoaded', ''); });</script></body>"));
  HtmlView view;
  Open(view, Url("/framed.html"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kMessage, "framedLoaded"));
  // Just the main page's own message: neither the post without a token nor the one with a guessed
  // token was delivered.
  EXPECT_EQ(recorder_.Count(Event::kMessage), 1u);
  EXPECT_TRUE(WarnedOfDroppedMessage());
  EXPECT_TRUE(uitest::SnapshotShowsAPage(view.getWebView(), "html_view_framed_page"));

  // A main frame from an origin outside the set loads, without the bridge object; its posts and the native
  // messages for it go nowhere.
  testsupport::HttpTestServer outside;
  // The second server differs from the admitted one in its port, which makes it another origin.
  outside.Route("GET", "/probe.html",
                [](const testsupport::RecordedRequest&) { return Html(ReadPage("bridge_probe.html")); });
  ASSERT_TRUE(outside.Start());
  // Forgets the warning and the events of the framed page, so the waits below can be met only by
  // the outside page.
  logger_.Clear();
  recorder_.events.clear();
  // The same view navigates on, so the bridge it gave the first page must not carry over to this
  // one.
  ASSERT_TRUE(view.setUrl(outside.BaseUrl() + "/probe.html"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete));
  EXPECT_EQ(uitest::Evaluate(view.getWebView(), "typeof window.JSObject"), "undefined");
  EXPECT_EQ(uitest::Evaluate(view.getWebView(), "document.getElementById('state').textContent"), "no bridge");
  // The page's script posts to the handler directly; the logged drop shows that the post arrived
  // and was refused.
  ASSERT_TRUE(uitest::RunUntil([&] { return WarnedOfDroppedMessage(); }));
  // The other direction: native data must not reach a page that was not given the bridge.
  view.sendMessageToView("initialize", "{\"secret\":\"for the installer's page only\"}");
  uitest::Evaluate(view.getWebView(), "1");  // evaluated after anything sent before it
  EXPECT_EQ(recorder_.Count(Event::kMessage), 0u);
  // The native side logs a different text from the one for dropped page messages, so the two
  // directions can be told apart.
  EXPECT_TRUE(testing_log::Logged(logger_, "A message for the page was dropped: the page has no bridge"));
}

TEST_F(HtmlViewTest, PagesFromTheAdmittedFolderGetTheBridgeAndOthersDoNot) {
  HtmlView view;
  // The pages folder of the tests stands in for the bundle's resources.
  origins_.AdmitFolder(TEST_PAGES_DIR);
  // Changing origins_ alone has no effect; the set has to be installed again, and here before the
  // view loads its page.
  ui::SetBridgeOriginsForTesting(origins_);
  Open(view, std::string("file://") + TEST_PAGES_DIR + "/bridge_probe.html");
  ASSERT_TRUE(recorder_.WaitFor(Event::kMessage, "probeLoaded"));

  // A fresh set without the folder: the same file, admitted a moment ago, is now outside.
  ui::BridgeOrigins serverOnly;
  serverOnly.AdmitOrigin(server_.BaseUrl());
  ui::SetBridgeOriginsForTesting(serverOnly);
  HtmlView other;
  // A recorder of its own, as recorder_ already holds the first view's messages and would spoil
  // the count of 0.
  uitest::Recorder otherRecorder;
  QUILUtils::UIUtils::HtmlViewInitData data = otherRecorder.Record(window_->parent());
  data.initUrl = std::string("file://") + TEST_PAGES_DIR + "/bridge_probe.html";
  ASSERT_TRUE(other.createHtmlView(data));
  ASSERT_TRUE(otherRecorder.WaitFor(Event::kComplete));
  EXPECT_EQ(uitest::Evaluate(other.getWebView(), "typeof window.JSObject"), "undefined");
  EXPECT_EQ(otherRecorder.Count(Event::kMessage), 0u);
  // This view was not made through Open, so it gets its size here, before the snapshot.
  other.ResizeView(uitest::TestWindow::kWidth, uitest::TestWindow::kHeight, 0, 0);
  EXPECT_TRUE(uitest::SnapshotShowsAPage(other.getWebView(), "html_view_file_page_without_bridge"));
}

TEST_F(HtmlViewTest, LoadOutcomesReachTheCallbacks) {
  auto ca = testsupport::TestCertificateAuthority::Create("Untrusted Test CA");
  ASSERT_NE(ca, nullptr);
  // The certificate is issued for the address the test connects to, so the unknown authority is
  // the one thing wrong with it.
  const testsupport::TestCertificate leaf = ca->Issue({"127.0.0.1"});
  testsupport::HttpTestServer tls;
  tls.SetDefaultReply(Html(kColourfulPage));
  ASSERT_TRUE(tls.StartTls(leaf.certificatePem, leaf.keyPem));
  // A port nothing listens on: bound, then closed.
  int closedPort = 0;
  {
    testsupport::HttpTestServer gone;
    // The server is started just to obtain a port number; leaving the block closes it again, and
    // the number is kept.
    ASSERT_TRUE(gone.Start());
    closedPort = gone.port();
  }
  Serve("/ok.html", Html(kColourfulPage));
  Serve("/missing.html", Html("<h1>missing</h1>", 404));
  // Contrast with the 404 page: a 400 is reported as a plain completion, without an error before
  // it.
  Serve("/bad-request.html", Html("<h1>bad request</h1>", 400));
  Serve("/with-missing-image.html", Html("<body style='background:#c33'><img src='/nothing.png'></body>"));
  Serve("/nothing.png", Html("", 404));
  // Redirects to a host that is not loopback over plain http; the refusal must name the target,
  // not the address first asked for.
  testsupport::HttpReply toPlain;
  toPlain.status = 302;
  toPlain.headers = {{"Location", "http://pages.example/landing.html"}};
  Serve("/to-plain-http.html", toPlain);
  Serve("/landing.html", Html(kColourfulPage));
  Serve("/framed-page.html", Html("<body style='background:#c33'><iframe src='/frame-page.html'></iframe></body>"));
  Serve("/frame-page.html", Html("<body style='background:#3c3'>frame</body>"));

  using QUILUtils::UIUtils::kLoadErrorCannotConnect;
  using QUILUtils::UIUtils::kLoadErrorOther;
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  // One row per outcome: the address, whether the test server acts as proxy, the events in the
  // order they must arrive, and the snapshot's name, null where none is taken.
  const struct {
    const char* name;
    std::string url;
    bool throughProxy;  // the test server stands in for every host
    std::vector<Event> expected;
    const char* snapshot;
  } cases[] = {
      {"page 200", Url("/ok.html"), false, {Complete(Url("/ok.html"))}, "html_view_load_200"},
      {"page 404 is an error, then the page shows",
       Url("/missing.html"),
       false,
       {Error(kLoadErrorOther, Url("/missing.html"), 404), Complete(Url("/missing.html"))},
       "html_view_load_404"},
      {"page 400 passes", Url("/bad-request.html"), false, {Complete(Url("/bad-request.html"))},
       nullptr},
      {"closed port", closedUrl, false, {Error(kLoadErrorCannotConnect, closedUrl, -1004)}, nullptr},
      {"TLS with an unknown authority",
       tls.BaseUrl() + "/",
       false,
       {Error(kLoadErrorOther, tls.BaseUrl() + "/", -1203)},
       nullptr},
      {"a page with a frame: the frame's load, then the page's",
       Url("/framed-page.html"),
       false,
       {Complete(Url("/frame-page.html")), Complete(Url("/framed-page.html"))},
       "html_view_load_with_frame"},
      {"sub-resource 404 is a warning with both URLs",
       Url("/with-missing-image.html"),
       false,
       {Warning(kLoadErrorOther, Url("/with-missing-image.html"), Url("/nothing.png"), 404),
        Complete(Url("/with-missing-image.html"))},
       "html_view_load_subresource_404"},
      {"plain http outside loopback is refused",
       "http://pages.example/",
       false,
       {Error(kLoadErrorOther, "http://pages.example/", -1022)},
       nullptr},
      {"a redirect to plain http is refused",
       Url("/to-plain-http.html"),
       true,
       {Error(kLoadErrorOther, "http://pages.example/landing.html", -1022)},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row before its view is made; a row without the proxy clears what an earlier row
    // set.
    QUILUtils::UIUtils::SetWebViewProxyForTesting(c.throughProxy ? server_.BaseUrl() : "");
    // Declared before the view, so it is destroyed after it and callbacks never write to a dead
    // recorder.
    uitest::Recorder recorder;
    HtmlView view;
    QUILUtils::UIUtils::HtmlViewInitData data = recorder.Record(window_->parent());
    data.initUrl = c.url;
    ASSERT_TRUE(view.createHtmlView(data));
    // Waits for the kind of the last expected event: for the 404 page that is the completion,
    // which follows the error. For the framed page the wait may end at the frame's completion; the
    // marker and the drain below let the page's own arrive.
    const Event::Kind last = c.expected.back().kind;
    ASSERT_TRUE(recorder.WaitFor(last));
    // A marker evaluated in the page after the outcome: anything still queued has arrived.
    uitest::Evaluate(view.getWebView(), "1");
    uitest::Drain();
    // An unexpected extra event fails here too. ASSERT, because the loop below indexes both lists.
    ASSERT_EQ(recorder.events.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const Event& got = recorder.events[i];
      const Event& want = c.expected[i];
      EXPECT_EQ(got.kind, want.kind) << i;
      EXPECT_EQ(got.type, want.type) << i;
      EXPECT_EQ(got.first, want.first) << i;
      EXPECT_EQ(got.second, want.second) << i;
      EXPECT_EQ(got.code, want.code) << i;
    }
    // The failing loads leave no page worth a picture, so their rows carry no name.
    if (c.snapshot != nullptr) {
      view.ResizeView(uitest::TestWindow::kWidth, uitest::TestWindow::kHeight, 0, 0);
      EXPECT_TRUE(uitest::SnapshotShowsAPage(view.getWebView(), c.snapshot));
    }
  }
}

// A frame's load is reported from a script world of the view's own: no page script, of the page or of a frame,
// reaches its handler to report a load that did not happen.
TEST_F(HtmlViewTest, NoPageCanReportAFrameLoad) {
  // Posts a false completion to both handler names. A missing handler throws, so each attempt is
  // caught and the next still runs; the title then keeps what the page sees of the frame handler.
  const std::string forge =
      "<script>var h = window.webkit.messageHandlers;"
      "var names = ['quilFrameLoaded', 'quilBridge'];"
      "for (var i = 0; i < names.length; i++) { try { h[names[i]].postMessage('https://forged.example/'); }"
      " catch (e) {} }"
      "document.title = String(typeof h.quilFrameLoaded);</script>";
  // The same script runs in a frame and in the main page, since either could try to report the
  // load.
  Serve("/forging-frame.html", Html("<body>" + forge + "</body>"));
  Serve("/forging-page.html", Html("<body style='background:#36c'>" + forge +
                                   "<iframe src='/forging-frame.html'></iframe></body>"));
  HtmlView view;
  Open(view, Url("/forging-page.html"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete, Url("/forging-page.html")));
  uitest::Evaluate(view.getWebView(), "1");
  uitest::Drain();
  // The page's world does not contain the frame handler at all, so the post to it never left the
  // page.
  EXPECT_EQ(uitest::Evaluate(view.getWebView(), "document.title"), "undefined");
  // The forged address must be absent, and the two real loads present once each, the frame's
  // before the page's.
  std::vector<std::string> completed;
  for (const Event& event : recorder_.Of(Event::kComplete)) completed.push_back(event.first);
  EXPECT_EQ(completed, (std::vector<std::string>{Url("/forging-frame.html"), Url("/forging-page.html")}));
}

// A frame of another site keeps its cookies: the policy of every view takes third-party ones.
TEST_F(HtmlViewTest, AFrameOfAnotherSiteKeepsItsCookies) {
  testsupport::HttpTestServer other;
  // The frame asks for an image after its own document; that second request shows whether the
  // cookie set by the first was kept.
  testsupport::HttpReply setting = Html("<body>frame<img src='/pixel.png'></body>");
  setting.headers.emplace_back("Set-Cookie", "session=s1; Path=/");
  other.Route("GET", "/frame.html", [setting](const testsupport::RecordedRequest&) { return setting; });
  other.Route("GET", "/pixel.png", [](const testsupport::RecordedRequest&) { return Html(""); });
  ASSERT_TRUE(other.Start());
  // Another site than the page's: the same loopback server under the name "localhost".
  const std::string frameUrl = "http://localhost:" + std::to_string(other.port()) + "/frame.html";
  Serve("/third-party.html", Html("<body style='background:#36c'><iframe src='" + frameUrl + "'></iframe></body>"));
  HtmlView view;
  Open(view, Url("/third-party.html"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete, Url("/third-party.html")));
  // Two answers: the frame's document and its image. Looking earlier could miss the request that
  // carries the cookie.
  ASSERT_TRUE(other.WaitForAnswers(2, std::chrono::seconds(20)));
  std::optional<std::string> cookie;
  for (const testsupport::RecordedRequest& request : other.Requests()) {
    if (request.Path() == "/pixel.png") cookie = request.Header("Cookie");
  }
  // A missing cookie, or a missing request, reads as "none" in the failure.
  EXPECT_EQ(cookie.value_or("none"), "session=s1");
}

TEST_F(HtmlViewTest, ACancelledPageLoadIsAWarning) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // Runs on the server's side and holds the reply back until the test releases it, which keeps the
  // load unfinished for as long as the test needs.
  server_.Route("GET", "/slow.html", [&](const testsupport::RecordedRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a release that comes before the wait begins and a wake-up without a
    // cause.
    released.wait(lock, [&] { return release; });
    return Html(kColourfulPage);
  });
  // The held request is let go on every way out, so a failed assertion cannot leave the server's thread waiting.
  auto letGo = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    // Notified after the lock is given up, so the woken handler can take it at once.
    released.notify_all();
  };
  // Also runs after the explicit letGo below; a second release just sets the flag again.
  struct LetGo {
    std::function<void()> run;
    ~LetGo() { run(); }
  } letGoOnExit{letGo};
  HtmlView view;
  Open(view, Url("/slow.html"));
  // The request has to be at the server before the load is stopped, so that a load in progress is
  // cancelled.
  ASSERT_TRUE(uitest::RunUntil([&] { return server_.Requests().size() == 1; }));
  webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(view.getWebView()));
  ASSERT_TRUE(recorder_.WaitFor(Event::kWarning));
  // The reply is let go after the warning has come, so it cannot turn the cancelled load into a
  // finished one.
  letGo();
  const Event* warning = recorder_.Find(Event::kWarning);
  EXPECT_EQ(warning->type, QUILUtils::UIUtils::kLoadErrorOther);
  EXPECT_EQ(warning->first, Url("/slow.html"));
  // Page and resource are the same here, because the cancelled load is the page itself.
  EXPECT_EQ(warning->second, Url("/slow.html"));
  EXPECT_EQ(warning->code, -999);
  // Gives the late reply a chance to cause a further event before the two counts are taken.
  uitest::Drain();
  EXPECT_EQ(recorder_.Count(Event::kError), 0u);
  EXPECT_EQ(recorder_.Count(Event::kComplete), 0u);
}

TEST_F(HtmlViewTest, NewWindowsOpenInTheBrowserAndTheViewStays) {
  testsupport::Sandbox sandbox;  // the console user the browser opens as
  // Records the start of a program instead of carrying it out, so no browser opens during the
  // test.
  platform::FakeProcessLauncher launcher;
  Serve("/opener.html", Html("<body style='background:#c33'>"
                             "<a id='blank' href='https://b.example/linked' target='_blank'>link</a></body>"));
  HtmlView view;
  Open(view, Url("/opener.html"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete));
  // Scripts evaluated from here count as the user's gestures, as a click would.
  uitest::Evaluate(view.getWebView(), "window.open('file:///etc/hostname'); 1");
  uitest::Evaluate(view.getWebView(), "window.open('https://a.example/opened'); 1");
  uitest::Evaluate(view.getWebView(), "document.getElementById('blank').click(); 1");
  ASSERT_TRUE(uitest::RunUntil([&] { return launcher.requests.size() == 2; }));
  uitest::Evaluate(view.getWebView(), "1");
  uitest::Drain();
  // Checked again after the marker and the drain: a third launch, for the file address, would show
  // by now.
  ASSERT_EQ(launcher.requests.size(), 2u);
  std::vector<std::string> opened;
  // The address is the last argument of the launch request.
  for (const auto& request : launcher.requests) opened.push_back(request.arguments.back());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://a.example/opened", "https://b.example/linked"}));
  // Neither the scripted window nor the link's new window may navigate the view itself.
  EXPECT_EQ(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view.getWebView())), Url("/opener.html"));
  EXPECT_EQ(recorder_.Count(Event::kComplete), 1u);
  EXPECT_TRUE(uitest::SnapshotShowsAPage(view.getWebView(), "html_view_opener"));
}

TEST_F(HtmlViewTest, HistoryIsRefused) {
  Serve("/first.html", Html(kColourfulPage));
  Serve("/second.html", Html(kColourfulPage));
  Serve("/third.html", Html(kColourfulPage));
  HtmlView view;
  Open(view, Url("/first.html"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete, Url("/first.html")));
  // A second page is loaded so that there is an entry to go back to.
  view.setUrl(Url("/second.html"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete, Url("/second.html")));
  // Navigations the view lets through reach handlers connected after its own.
  std::vector<int> passed;
  WebKitWebView* web = WEBKIT_WEB_VIEW(view.getWebView());
  // The signal stops at the first handler that returns TRUE, so a navigation the view's own
  // handler refuses never gets here.
  const gulong handler = g_signal_connect(
      web, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer out) {
        // Decisions about responses and new windows come through the same signal and are left out.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          WebKitNavigationAction* action =
              webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          static_cast<std::vector<int>*>(out)->push_back(webkit_navigation_action_get_navigation_type(action));
        }
        // FALSE leaves the decision to whoever comes next: this handler merely observes.
        return FALSE;
      }),
      &passed);
  // Without history, going back would do nothing and the test would pass for the wrong reason.
  ASSERT_TRUE(webkit_web_view_can_go_back(web));
  webkit_web_view_go_back(web);
  // A normal load after the attempt: its completion gives a fixed point by which the refused step
  // has been decided.
  view.setUrl(Url("/third.html"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete, Url("/third.html")));
  // Disconnected while `passed` still exists, because the handler writes to it through a raw
  // pointer.
  g_signal_handler_disconnect(web, handler);
  for (int type : passed) EXPECT_NE(type, WEBKIT_NAVIGATION_TYPE_BACK_FORWARD);
  // Shows that the handler was really listening: the third page's navigation must have passed it.
  EXPECT_FALSE(passed.empty());
  // One completion for each of the three pages; a step back would have added a second one for the
  // first.
  EXPECT_EQ(recorder_.Count(Event::kComplete), 3u);
  EXPECT_TRUE(uitest::SnapshotShowsAPage(view.getWebView(), "html_view_after_refused_history"));
}

TEST_F(HtmlViewTest, DebugMarkerCountsOnlyWhenRootOwned) {
  if (geteuid() != 0) GTEST_SKIP() << "making a marker that root owns needs root";
  testsupport::Sandbox sandbox;
  std::string folder;
  ASSERT_TRUE(QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_MAKER_COMMON, folder));
  // Makes sure the folder lies under the sandbox before anything is created or removed there,
  // since the test runs as root.
  ASSERT_EQ(folder.rfind(sandbox.root(), 0), 0u);
  ASSERT_EQ(g_mkdir_with_parents(folder.c_str(), 0755), 0);
  const std::string marker = folder + "/webview.debug";
  // The link's target lies outside the marker's folder and root owns it, so the link itself is the
  // reason that case is refused.
  const std::string elsewhere = sandbox.Join("root-marker");
  const struct {
    const char* name;
    // Puts the marker into the state of the case; the loop has removed the previous one by then.
    std::function<void()> make;
    bool debug;
  } cases[] = {
      {"no marker", [] {}, false},
      {"root-owned marker", [&] { std::ofstream(marker) << ""; }, true},
      {"marker of another user", [&] { std::ofstream(marker) << ""; ASSERT_EQ(chown(marker.c_str(), 4242, 4242), 0); },
       false},
      {"link to a root-owned file", [&] { std::ofstream(elsewhere) << ""; ASSERT_EQ(symlink(elsewhere.c_str(), marker.c_str()), 0); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous marker, which for a link means the link and not its target. For the
    // first case there is none, and the failure is ignored.
    unlink(marker.c_str());
    c.make();
    // The delegate is used directly, and is made after the marker because the marker decides how
    // its web view is set up.
    QUILUtils::UIUtils::WebViewDelegate delegate;
    QUILUtils::UIUtils::HtmlViewInitData data;
    data.parentViewPtr = window_->parent();
    ASSERT_TRUE(delegate.createWebView(data));
    EXPECT_EQ(delegate.isDebugMode(), c.debug);
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(delegate.getWebView())) !=
                  FALSE,
              c.debug);
    // The context menu is WebKit's own only in debug mode.
    gboolean handled = FALSE;
    // The signal is raised by hand with an empty menu. A handler that returns TRUE suppresses the
    // menu, so outside debug mode the result must be TRUE.
    WebKitContextMenu* menu = webkit_context_menu_new();
    g_signal_emit_by_name(delegate.getWebView(), "context-menu", menu, nullptr, nullptr, &handled);
    g_object_unref(menu);
    EXPECT_EQ(handled != FALSE, !c.debug);
    delegate.deleteWebView();
  }
}

TEST_F(HtmlViewTest, ViewsArePlacedFromTheParentsTopLeftCorner) {
  Serve("/top.html", Html(kColourfulPage));
  Serve("/bottom.html", Html(kColourfulPage));
  HtmlView top;
  HtmlView bottom;
  Open(top, Url("/top.html"));
  // The bottom view gets its own recorder, so that each view's completion can be awaited
  // separately.
  uitest::Recorder bottomRecorder;
  QUILUtils::UIUtils::HtmlViewInitData data = bottomRecorder.Record(window_->parent());
  data.initUrl = Url("/bottom.html");
  ASSERT_TRUE(bottom.createHtmlView(data));
  top.ResizeView(446, 110, 0, 0);
  // The two views share the height of the window: 110 above and 570 below make 680.
  bottom.ResizeView(446, 570, 0, 110);
  // Returns x, y, width, height, in another order than the arguments of ResizeView.
  auto allocation = [](HtmlView& view) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view.getWebView()), &a);
    return std::vector<int>{a.x, a.y, a.width, a.height};
  };
  // GTK assigns sizes while the main loop runs, so the allocation is polled rather than read once.
  ASSERT_TRUE(uitest::RunUntil([&] {
    return allocation(top) == std::vector<int>{0, 0, 446, 110} &&
           allocation(bottom) == std::vector<int>{0, 110, 446, 570};
  })) << "top " << allocation(top)[1] << "+" << allocation(top)[3] << ", bottom " << allocation(bottom)[1] << "+"
      << allocation(bottom)[3];
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete));
  ASSERT_TRUE(bottomRecorder.WaitFor(Event::kComplete));
  EXPECT_TRUE(uitest::SnapshotShowsAPage(top.getWebView(), "html_view_layout_top"));
  EXPECT_TRUE(uitest::SnapshotShowsAPage(bottom.getWebView(), "html_view_layout_bottom"));

  // A view made before its window was shown takes the parent's size once the parent has one.
  uitest::TestWindow hidden(false);
  // ResizeView is never called on this view, so its final size can come only from the parent.
  HtmlView early;
  QUILUtils::UIUtils::HtmlViewInitData earlyData;
  earlyData.parentViewPtr = hidden.parent();
  ASSERT_TRUE(early.createHtmlView(earlyData));
  hidden.Show();
  ASSERT_TRUE(uitest::RunUntil([&] { return allocation(early) == std::vector<int>{0, 0, 446, 680}; }));
}

TEST_F(HtmlViewTest, CallsFromAnotherThreadWaitForTheMainThread) {
  Serve("/page.html", Html(kColourfulPage));
  HtmlView view;
  Open(view, "");
  GtkWidget* widget = GTK_WIDGET(view.getWebView());
  const struct {
    const char* name;
    // Runs on the caller's thread, whereas `done` inspects the widget and so has to stay on this
    // one.
    std::function<bool()> call;
    std::function<bool()> done;  // read on the main thread once the call returned
  } cases[] = {
      {"hideView", [&] { return view.hideView(); }, [&] { return !gtk_widget_get_visible(widget); }},
      {"showView", [&] { return view.showView(); }, [&] { return gtk_widget_get_visible(widget) != FALSE; }},
      {"setUrl", [&] { return view.setUrl(Url("/page.html")); },
       [&] { return webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget)) == Url("/page.html"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because this thread reads it while the caller may be writing it; `result` needs no
    // such care, as it is read after the join.
    std::atomic<bool> returned{false};
    bool result = false;
    std::thread caller([&] {
      result = c.call();
      returned = true;
    });
    // The call is queued for this thread and cannot have returned before this thread ran it.
    while (!g_main_context_pending(nullptr)) std::this_thread::yield();
    // Returning is a failure only if the effect is missing, so both are looked at together and
    // judged after the join.
    const bool returnedEarly = returned.load() && !c.done();
    // Running the loop is what carries the call out; joining first would block both threads.
    ASSERT_TRUE(uitest::RunUntil([&] { return returned.load(); }));
    caller.join();
    EXPECT_FALSE(returnedEarly);
    // The caller must also get the real outcome back, not just be released.
    EXPECT_TRUE(result);
    EXPECT_TRUE(c.done());
  }
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete, Url("/page.html")));
  EXPECT_TRUE(uitest::SnapshotShowsAPage(view.getWebView(), "html_view_loaded_from_another_thread"));
}

TEST_F(HtmlViewTest, AViewDestroyedMidLoadCallsNothingBack) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  server_.Route("GET", "/held.html", [&](const testsupport::RecordedRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [&] { return release; });
    return Html(ReadPage("bridge_probe.html"));
  });
  {
    HtmlView view;
    // The block ends with the load still held at the server, so the view is destroyed in the
    // middle of it.
    Open(view, Url("/held.html"));
    ASSERT_TRUE(uitest::RunUntil([&] { return server_.Requests().size() == 1; }));
    // Waits for a page that is not there yet, so it must vanish with the view instead of being
    // delivered later.
    view.sendMessageToView("late", "for a page that never comes");
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Released after the view is gone: the reply arrives for a view that no longer exists.
    release = true;
  }
  released.notify_all();
  // Waits until the server has answered, so that the checks below do not run before the late reply
  // was sent.
  ASSERT_TRUE(server_.WaitForAnswers(1, uitest::WaitLimits().event));
  uitest::Drain();
  EXPECT_TRUE(recorder_.events.empty());
  // The held reply is the probe page, which logs when it runs; no lines means its script did not
  // run.
  EXPECT_TRUE(JsLines().empty());
  // The store of proxy users forgot the view with it.
  EXPECT_EQ(QUILUtils::UIUtils::HTMLViewProxyManager::existingInstance(), nullptr);
}

TEST_F(HtmlViewTest, NoWebViewIsMadeInTheElevatedChild) {
  // Set before the view is created, because creation is where the refusal happens.
  context_.childProcess = true;
  HtmlView view;
  QUILUtils::UIUtils::HtmlViewInitData data = recorder_.Record(window_->parent());
  EXPECT_FALSE(view.createHtmlView(data));
  EXPECT_EQ(view.getWebView(), nullptr);
  // With no web view behind them, these calls report failure to the caller.
  EXPECT_FALSE(view.setUrl(Url("/page.html")));
  EXPECT_FALSE(view.sendMessageToView("name", "data"));
  EXPECT_FALSE(view.showView());
  EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_ERROR, "No web view is made in the elevated process"));
}

TEST_F(HtmlViewTest, ScriptsRunInTheMainFrameOnly) {
  // A global `var`, so a script run later from the native side can read it.
  Serve("/page.html", Html(std::string(kColourfulPage) + "<script>var answer = 42;</script>"));
  QUILUtils::UIUtils::WebViewDelegate delegate;
  QUILUtils::UIUtils::HtmlViewInitData data = recorder_.Record(window_->parent());
  ASSERT_TRUE(delegate.createWebView(data));
  delegate.setUrl(Url("/page.html"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kComplete));
  // The map carries the request in and the result out: "script" and "index" are read, and "retVal"
  // is added on success. Index 0 is the main frame.
  std::map<std::string, std::string> main = {{"script", "String(answer + 1)"}, {"index", "0"}};
  delegate.executeScript(main);
  // The page's 42 plus 1, returned as text.
  EXPECT_EQ(main["retVal"], "43");
  std::map<std::string, std::string> child = {{"script", "String(answer + 1)"}, {"index", "1"}};
  delegate.executeScript(child);
  // For another frame the script is not run and the key stays absent. Tested with count, since
  // operator[] would insert it.
  EXPECT_EQ(child.count("retVal"), 0u);
  // The delegate takes the position first and then the size, the reverse of HtmlView::ResizeView.
  delegate.ResizeView(0, 0, uitest::TestWindow::kWidth, uitest::TestWindow::kHeight);
  EXPECT_TRUE(uitest::SnapshotShowsAPage(delegate.getWebView(), "html_view_scripted_page"));
}

}  // namespace
