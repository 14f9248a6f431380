// The dispatcher of page messages: what each of the 24 messages does to the shared workflow record, the
// application context, the browser and the analytics; the page data it refuses; and the sub-steps of the
// location change, the welcome, test-page and notice continue buttons and the proxy login.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mediator/tests/view_mediator_test_support.h"

namespace mediator_test {
namespace {

namespace fs = std::filesystem;
using analytics_fakes::RecordedAnalyticsEvent;

// The tests hand page messages to the mediator through onMessageFromView and compare what comes
// out: the shared workflow record, the recorded analytics, the opened addresses, the messages back
// to the page and the log. A test gets its own environment from the fixture, but the rows of a
// table share it, so a row first puts back the state it depends on, clears the recorders, sends
// its message and then compares. Most effects are there when the send returns. The combined
// welcome's elevated start ends later, on another thread, so its outcome may be read after
// waitForElevationStart and not before.
constexpr char kTag[] = "ViewMediatorBase";

// One collection event as the dispatcher sends it; an empty subcategory is not compared (the back end fills it).
struct Collection {
  // Compared with the property event.context_guid. Unlike an empty subcategory, an empty text here
  // is compared: the learn-more row of the notice expects no context although the same click has a
  // named service event.
  std::string first;
  std::string subcategory;
  std::string type;
  std::string subtype;
  std::string value;
  // Further properties by key, for example ui.sequence for a carousel card. The default lets a row
  // stop after its five texts.
  Params extra = {};
};

// Events are compared by position, so a row lists its collections in the order they are sent. The
// size check must come first because the loop indexes both vectors with one counter. A failed
// ASSERT here leaves this helper only; the calling test carries on with its next check.
void ExpectCollections(const std::vector<RecordedAnalyticsEvent>& events, const std::vector<Collection>& expected) {
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("collection event " + std::to_string(i));
    const RecordedAnalyticsEvent& event = events[i];
    const Collection& want = expected[i];
    EXPECT_EQ(event.Property("event.context_guid"), want.first);
    if (!want.subcategory.empty()) {
      EXPECT_EQ(event.Property("event.subcategory"), want.subcategory);
    }
    EXPECT_EQ(event.Property("event.type"), want.type);
    EXPECT_EQ(event.Property("event.subtype"), want.subtype);
    EXPECT_EQ(event.Property("event.value"), want.value);
    // Checks just the listed keys; a property the event carries beyond them goes unnoticed. The
    // key is streamed because the failing line would otherwise not tell which property differs.
    for (const auto& [key, value] : want.extra) EXPECT_EQ(event.Property(key), value) << key;
  }
}

// The service event of that type (the first), or nullopt.
std::optional<RecordedAnalyticsEvent> ServiceEvent(const MediatorEnvironment& env, const std::string& type) {
  // Service events share one code and are told apart by their eventType property, so both are
  // tested. The result is a copy, which stays usable after a later ClearRecords.
  for (const RecordedAnalyticsEvent& event : env.QeltEvents()) {
    if (event.code == "MLMC_SERVICE" && event.Property("eventType") == type) return event;
  }
  return std::nullopt;
}

// The test framework builds a new fixture object for each test, so nothing set in one test reaches
// another. Inside a test, the record, the options and the hooks stay as the last row left them
// until they are set again.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // Each text differs from its key, so an expected "Weiter" shows that the label was looked up
    // and not passed through. A key without an entry comes back as itself: the refused location
    // alerts expect InstallLocationLockedPathErr in that form.
    env_.mediator().localized = {{"Continue", "Weiter"}, {"StartInstalling", "Installieren"}, {"Select", "Wählen"}};
  }

  // Runs on the calling thread, so the synchronous part of a message is finished on return. It can
  // also be called from inside a stub, which the folder chooser test uses to nest one message in
  // another.
  void Send(const std::string& name, const std::string& data) { env_.mediator().onMessageFromView(name, data); }
  // The ViewMediatorBase lines above TRACE.
  std::vector<std::string> Lines(quil::Log_Level lowest = quil::QUIL_LOG_DEBUG) {
    std::vector<std::string> texts;
    // Entries under other tags are left out, and so is TRACE at the default level. An empty result
    // therefore does not mean that nothing at all was logged; tests about logged page data go to
    // the logger directly.
    for (const auto& line : env_.logger().Of(kTag, lowest)) texts.push_back(line.text);
    return texts;
  }

  MediatorEnvironment env_;
};

// One pass per message that needs no service and opens nothing. Each row names the full outcome,
// so an effect that a message should not have, such as a moved state or an extra event, fails as
// well as a missing one.
TEST_F(DispatchTest, EachMessageActsAsItsRowSays) {
  struct Row {
    const char* name;
    std::string message;
    std::string data;
    WorkflowState state;
    // What follows.
    UIAction action;
    WorkflowState nextState;
    uint8_t quitConfirmed;
    std::vector<std::string> serviceEvents;
    std::vector<Collection> collections;
  };
  // The start state of the rows, except for the notice's Continue, which acts only in
  // SHOWING_PII_SCREEN. Most messages leave it alone; the welcome's Continue moves it to
  // START_SIGNIN_WORKFLOW.
  const WorkflowState welcome = WorkflowState::SHOWING_WELCOME_SCREEN;
  // Page data ends up in different properties by message. For "card displayed", index "2" becomes
  // ui.sequence and cardID "c-7" becomes event.value; for "default content", timeOut and errorURL
  // become event.error_code and event.error_desc and the value is the fixed text default-content.
  const Row rows[] = {
      {"carousel loaded", "carouselLoadComplete", "", welcome, UIAction::kNone, welcome, 0,
       {"brix-carousel-load-end"}, {{"brix-carousel-load-end", "Carousel", "render", "screen", ""}}},
      {"location retry", "locationRetryClicked", "", welcome, UIAction::kLocationRetry, welcome, 0, {}, {}},
      {"notice learn more", "piiLearnMoreClicked", "", welcome, UIAction::kNone, welcome, 0,
       {"brix-pii-notice-learn-more"}, {{"", "PII", "click", "learnmore", ""}}},
      {"account preferences", "piiAccountPreferencesClicked", "", welcome, UIAction::kNone, welcome, 0, {},
       {{"", "PII", "click", "account-preferences", ""}}},
      {"card displayed", "carouselCardDisplayed", "{\"index\":\"2\",\"cardID\":\"c-7\"}", welcome, UIAction::kNone,
       welcome, 0, {"brix-carousel-card-displayed"},
       {{"brix-carousel-card-displayed", "Carousel", "render", "card", "c-7", {{"ui.sequence", "2"}}}}},
      {"dot clicked", "carouselDotClicked", "{\"index\":\"3\",\"cardID\":\"c-8\"}", welcome, UIAction::kNone,
       welcome, 0, {"brix-carousel-dots"},
       {{"brix-carousel-dots", "Carousel", "click", "dot", "c-8", {{"ui.sequence", "3"}}}}},
      {"default content", "defaultContentShown", "{\"timeOut\":\"true\",\"errorURL\":\"https://x.test/\"}", welcome,
       UIAction::kNone, welcome, 0, {"default-content-shown"},
       {{"default-content-shown", "Carousel", "render", "screen", "default-content",
         {{"event.error_code", "true"}, {"event.error_desc", "https://x.test/"}}}}},
      {"welcome continue", "welcomeContinueButtonClick", "", welcome, UIAction::kNone,
       WorkflowState::START_SIGNIN_WORKFLOW, 0, {"brix-welcome-continue-clicked"},
       {{"brix-welcome-continue-clicked", "SSO", "click", "continue", "Weiter"}}},
      {"notice continue", "piiContinueButtonClicked", "", WorkflowState::SHOWING_PII_SCREEN, UIAction::kNone,
       WorkflowState::PII_SCREEN_SHOWN, 0, {"brix-pii-notice-continue"},
       {{"brix-pii-notice-continue", "PII", "click", "accept", "Installieren"}}},
      {"cancel", "cancelButtonClicked", "", welcome, UIAction::kCancel, welcome, 0, {}, {}},
      {"quit confirmed", "quitConfirmationYesClicked", "TakingTooLong", welcome, UIAction::kQuitConfirmed, welcome, 1,
       {}, {{"", "", "click", "feedback", "TakingTooLong"}}},
      {"quit declined", "quitConfirmationNoClicked", "ChangedMind", welcome, UIAction::kQuitDeclined, welcome, 0, {},
       {{"", "", "click", "continue-installation", "ChangedMind"}}},
      {"retry", "retryClicked", "", welcome, UIAction::kRetry, welcome, 0, {}, {}},
      {"proxy login", "proxyAlertLoginButtonClicked", "{\"userName\":\"u\",\"password\":\"p\",\"rememberMe\":\"true\"}",
       welcome, UIAction::kProxyCredentialsEntered, welcome, 0, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without these resets a row would see its predecessor's result: "location retry" leaves
    // kLocationRetry while the next row expects kNone, and "quit confirmed" leaves the byte at 1
    // while "quit declined" expects 0.
    env_.ClearRecords();
    env_.record().state = row.state;
    env_.record().uiAction = UIAction::kNone;
    env_.record().quitConfirmed = 0;

    Send(row.message, row.data);

    EXPECT_EQ(env_.record().uiAction, row.action);
    EXPECT_EQ(env_.record().state, row.nextState);
    EXPECT_EQ(env_.record().quitConfirmed, row.quitConfirmed);
    EXPECT_EQ(env_.ServiceEvents(), row.serviceEvents);
    ExpectCollections(env_.CollectionEvents(), row.collections);
    EXPECT_TRUE(env_.Opened().empty());
    EXPECT_TRUE(env_.mediator().Sent().empty());
  }
}

TEST_F(DispatchTest, TheCrossButtonOverrideIsExactlyTrueAndSyncedEachTime) {
  // The text is compared whole and by case. "TRUE", the empty text and "true " with its trailing
  // blank all give 0, and any of them also takes back an earlier "true".
  const struct {
    const char* data;
    uint8_t byte;
  } steps[] = {{"TRUE", 0}, {"true", 1}, {"", 0}, {"true ", 0}};
  // How many packets have been seen so far; the recorder is not cleared between the steps. "TRUE"
  // leaves the byte at 0 but causes the first sync (1), "true" makes it 1 (2), the empty text
  // makes it 0 again (3), and "true " changes nothing, so the count stays at 3.
  size_t packets = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.data);
    Send("overrideCrossButtonState", step.data);
    EXPECT_EQ(env_.record().closeButtonOverridden, step.byte);
    const auto sent = env_.workflowContext().peer.Packets(CB_PktID_WorkflowState);
    // A packet whenever the byte changed (the first sync also carries the record's first state).
    if (sent.size() > packets) {
      std::string reason;
      // The newest packet is decoded as the other process would read it, so the check covers what
      // was sent and not just the local record. The ASSERT has to precede the dereference of the
      // parsed result.
      const auto record = ParseSharedStatePayload(sent.back().payload, reason);
      ASSERT_TRUE(record) << reason;
      EXPECT_EQ(record->closeButtonOverridden, step.byte);
      packets = sent.size();
    }
  }
  EXPECT_EQ(packets, 3u);  // "TRUE" (the first sync), "true", ""
}

TEST_F(DispatchTest, NamesOutsideTheVocabularyAreIgnoredWithoutALog) {
  env_.record().state = WorkflowState::SHOWING_WELCOME_SCREEN;
  // Near misses of known names. Case counts, so "openURL" is not openurl, and a trailing blank
  // makes another name. The nine-byte name holds a NUL after "openurl": a comparison that stopped
  // at the NUL would take it for the known message.
  for (const std::string& name :
       {std::string("openURL"), std::string("OPENURL"), std::string(""), std::string("openurl\0x", 9),
        std::string("retryClicked "), std::string("documentReady")}) {
    SCOPED_TRACE(name);
    env_.ClearRecords();
    // The data is a link that openurl would open, so a name matched by mistake would show up in
    // Opened.
    Send(name, "https://www.morva.com/");
    EXPECT_TRUE(Lines().empty());
    EXPECT_TRUE(env_.Opened().empty());
    EXPECT_TRUE(env_.analytics().Events().empty());
    EXPECT_EQ(env_.record().uiAction, UIAction::kNone);
    EXPECT_EQ(env_.record().state, WorkflowState::SHOWING_WELCOME_SCREEN);
  }
}

// The messages that read JSON page data, with the members each reads.
struct JsonMessage {
  const char* message;
  std::vector<const char*> members;
};
// Both refusal tests cross this table with unusable data, so a row added here is covered by them
// without further code. The members must be the ones the dispatcher really reads: an object under
// an unread member is ignored and would not drop the data. The survey and SMS messages take JSON
// as well and have tests of their own.
const JsonMessage kJsonMessages[] = {
    {"locationChangeClicked", {"alertTitle", "alertText"}},
    {"learnMoreClicked", {"url", "index", "cardID"}},
    {"carouselCardDisplayed", {"index", "cardID"}},
    {"carouselDotClicked", {"index", "cardID"}},
    {"defaultContentShown", {"timeOut", "errorURL"}},
    {"testAppContinueButtonClicked", {"signInClicked", "environment"}},
    {"proxyAlertLoginButtonClicked", {"userName", "password", "rememberMe"}},
};

class PageDataTest : public DispatchTest {
 protected:
  // Sends the message on the welcome page and expects that it did nothing at all.
  void ExpectNothingDone(const std::string& message, const std::string& data) {
    env_.ClearRecords();
    env_.record().state = WorkflowState::SHOWING_WELCOME_SCREEN;
    env_.record().uiAction = UIAction::kNone;
    // A known user name is stored before the send. If refused login data were applied even in
    // part, "kept" would be replaced and the last check would fail.
    env_.context().proxyCredentials.set("kept", "");
    Send(message, data);
    EXPECT_TRUE(env_.analytics().Events().empty());
    EXPECT_TRUE(env_.Opened().empty());
    EXPECT_TRUE(env_.mediator().Sent().empty());
    EXPECT_EQ(env_.record().uiAction, UIAction::kNone);
    EXPECT_EQ(env_.record().state, WorkflowState::SHOWING_WELCOME_SCREEN);
    EXPECT_EQ(env_.context().proxyCredentials.userName(), "kept");
  }
  void CountChooserRuns() {
    // Outside the test workflow testAppContinueButtonClicked is refused whatever its data, and the
    // checks would then pass without its JSON having mattered.
    env_.mediatorContext().isTestWorkflowAnswer = true;
    // Answers like a user who picked a usable folder: true with error "0", the path left as it
    // was. That is the outcome after which the alert takes its texts from the page data; a refused
    // folder uses texts of its own and would show an alert even for unreadable data.
    env_.mediator().setInstallLocationChooserForTesting([this](std::string&, std::string& error, const std::string&) {
      ++chooserRuns_;
      error = "0";
      return true;
    });
  }
  int chooserRuns_ = 0;
};

TEST_F(PageDataTest, DataThatIsNotAJsonObjectDoesNothing) {
  CountChooserRuns();
  const struct {
    const char* name;
    // A std::string and not a C string, because two rows hold a NUL inside. As C strings they
    // would end after the first object, which is valid JSON, and the rows would no longer test
    // what follows the NUL.
    std::string data;
  } inputs[] = {
      {"nothing", ""},
      {"cut short", "{"},
      {"an array", "[1]"},
      {"null", "null"},
      {"a text", "\"text\""},
      {"a line comment", "{\"url\":\"https://www.morva.com/\" // x\n}"},
      {"a comment after the object", "{\"index\":\"1\"} /* x */"},
      {"a second object after it", "{\"index\":\"1\"}{\"index\":\"2\"}"},
      {"a NUL and a second object after it", std::string("{\"index\":\"1\"}") + '\0' + "{\"index\":\"2\"}"},
      {"a NUL and a comment after it", std::string("{\"url\":\"https://www.morva.com/\"}") + '\0' + "// x"},
      {"a trailing comma", "{\"index\":\"1\",}"},
      {"a text that is not UTF-8", "{\"userName\":\"caf\xE9\",\"cardID\":\"\xFF\"}"},
      {"a lone surrogate", "{\"cardID\":\"\\udc00\"}"},
  };
  // Seven messages with 13 inputs each, 91 sends. Inputs that start with a complete object, such
  // as the one with a second object after it, show that the whole text must be one object and not
  // merely begin with one.
  for (const JsonMessage& message : kJsonMessages) {
    for (const auto& input : inputs) {
      SCOPED_TRACE(std::string(message.message) + " with " + input.name);
      ExpectNothingDone(message.message, input.data);
    }
  }
  // The chooser itself was shown each time: only the alert after it needs the page's texts.
  EXPECT_EQ(chooserRuns_, static_cast<int>(std::size(inputs)));
}

TEST_F(PageDataTest, AMemberReadThatIsAnObjectOrAnArrayDropsTheData) {
  CountChooserRuns();
  for (const JsonMessage& message : kJsonMessages) {
    for (const char* member : message.members) {
      // The value is the sole member of the object, so the drop can come from nothing else. With
      // 16 members in the table and two values this makes 32 sends. Numbers, booleans and null are
      // not refused this way; the next test reads them as texts.
      for (const char* value : {"{}", "[\"x\"]"}) {
        SCOPED_TRACE(std::string(message.message) + " with " + member + " = " + value);
        ExpectNothingDone(message.message, std::string("{\"") + member + "\":" + value + "}");
      }
    }
  }
}

TEST_F(PageDataTest, MembersAreReadByTheirJsonTypeAndOthersAreIgnored) {
  // The content frame's card data as the page passes it on: numbers stay numbers.
  env_.record().state = WorkflowState::SHOWING_WELCOME_SCREEN;
  // Index 0 and cardID 7 are JSON numbers and arrive as "0" and "7". The members extra and more
  // hold an object and an array, yet the data is kept: the type matters only for members the
  // message reads.
  Send("learnMoreClicked",
       "{\"url\":\"https://www.morva.com/a\",\"index\":0,\"cardID\":7,\"extra\":{\"deep\":[1,2]},\"more\":[null]}");
  ASSERT_EQ(env_.Opened().size(), 1u);
  // rfind with position 0 is a test for the beginning. The opened address continues with the query
  // the mediator appends, which is not the subject here.
  EXPECT_EQ(env_.Opened()[0].rfind("https://www.morva.com/a", 0), 0u) << env_.Opened()[0];
  const auto button = ServiceEvent(env_, "brix-carousel-button");
  ASSERT_TRUE(button.has_value());
  EXPECT_EQ(button->Property("brix-carousel-screen-index"), "0");
  EXPECT_EQ(button->Property("brix-carousel-screen-id"), "7");

  env_.ClearRecords();
  // A fraction keeps its digits, so 2.5 becomes "2.5" and is not cut to 2. A null counts as an
  // empty text and not as unreadable data.
  Send("carouselDotClicked", "{\"index\":2.5,\"cardID\":null}");
  ExpectCollections(env_.CollectionEvents(), {{"brix-carousel-dots", "Carousel", "click", "dot", "", {{"ui.sequence", "2.5"}}}});

  env_.ClearRecords();
  // rememberMe may be the JSON boolean as well as the text "true". In the send after this one the
  // password is the number 12, which is stored as the text "12".
  Send("proxyAlertLoginButtonClicked", "{\"userName\":\"u\",\"password\":\"p\",\"rememberMe\":true}");
  EXPECT_EQ(env_.record().uiAction, UIAction::kProxyCredentialsEntered);
  EXPECT_TRUE(env_.context().proxyCredentials.remember());

  env_.ClearRecords();
  env_.record().uiAction = UIAction::kNone;
  Send("proxyAlertLoginButtonClicked", "{\"userName\":\"u\",\"password\":12,\"rememberMe\":false}");
  EXPECT_EQ(env_.context().proxyCredentials.password(), "12");
  EXPECT_FALSE(env_.context().proxyCredentials.remember());
}

TEST_F(DispatchTest, ASecondChangeWhileTheChooserIsUpChangesNothing) {
  int chooserRuns = 0;
  env_.workflow().setInstallLocation("/opt/first");
  env_.mediator().setInstallLocationChooserForTesting([&](std::string& path, std::string& error, const std::string&) {
    ++chooserRuns;
    // The page's "Change…" again while the chooser is up.
    Send("locationChangeClicked", "{\"alertTitle\":\"t2\",\"alertText\":\"x2\"}");
    // Set after the nested send, so the final location shows that the outer choice was still
    // completed and stored once the nested message had been turned away.
    path = "/opt/chosen";
    error = "0";
    return true;
  });
  Send("locationChangeClicked", "{\"alertTitle\":\"t\",\"alertText\":\"x\"}");
  EXPECT_EQ(chooserRuns, 1);
  EXPECT_EQ(env_.workflow().getInstallLocation(), "/opt/chosen");
  const auto sent = env_.mediator().Sent();
  // One alert for two messages: the nested one is dropped before it can show its own texts t2 and
  // x2.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "showPathErrorAlert");
  EXPECT_EQ(Lines(), std::vector<std::string>{"Ignoring locationChangeClicked: the folder chooser is already open."});
  // Once it is down, the next one opens.
  Send("locationChangeClicked", "{\"alertTitle\":\"t\",\"alertText\":\"x\"}");
  EXPECT_EQ(chooserRuns, 2);
}

TEST_F(DispatchTest, LinksOpenOnlyAsWebLinks) {
  const struct {
    const char* name;
    std::string url;
    // Without a value the link is refused. With one, the text is exact, including the query added
    // to it: "?" starts it when the link has none, "&" continues it when there is one, so a?b=1
    // becomes a?b=1&mv=product&mv2=mlmc.
    std::optional<std::string> opened;
    // Null in the rows that open. It is read only in the refusal branch, since building a
    // std::string from a null pointer is undefined. The link with a user name is refused although
    // its scheme is https: what stands before the "@" is not the host, so the browser would go to
    // evil.test.
    const char* scheme;  // named in the refusal
  } rows[] = {
      {"script", "javascript:alert(1)", std::nullopt, "javascript"},
      {"a system file", "file:///etc/passwd", std::nullopt, "file"},
      {"nothing", "", std::nullopt, "(none)"},
      {"a bare path", "/usr/bin/xterm", std::nullopt, "(none)"},
      {"a user name in the link", "https://www.morva.com@evil.test/", std::nullopt, "https"},
      {"capital scheme", "HTTPS://x.morva.com", "HTTPS://x.morva.com?mv=product&mv2=mlmc", nullptr},
      {"plain http", "http://example.test/a?b=1", "http://example.test/a?b=1&mv=product&mv2=mlmc", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.ClearRecords();
    Send("openurl", row.url);
    if (row.opened) {
      EXPECT_EQ(env_.Opened(), std::vector<std::string>{*row.opened});
      EXPECT_TRUE(Lines(quil::QUIL_LOG_WARN).empty());
    } else {
      EXPECT_TRUE(env_.Opened().empty());
      EXPECT_EQ(Lines(quil::QUIL_LOG_WARN),
                std::vector<std::string>{"Refused to open a link with the scheme \"" + std::string(row.scheme) +
                                         "\": only web links open in the browser."});
    }
  }

  // A carousel button with a link that is none still reports the click.
  env_.ClearRecords();
  Send("learnMoreClicked", "{\"url\":\"javascript:alert(1)\",\"index\":\"1\",\"cardID\":\"c\"}");
  EXPECT_TRUE(env_.Opened().empty());
  EXPECT_EQ(env_.ServiceEvents(), std::vector<std::string>{"brix-carousel-button"});

  env_.ClearRecords();
  Send("learnMoreClicked", "{\"url\":\"https://www.morva.com/learn\",\"index\":\"1\",\"cardID\":\"c-1\"}");
  // The address that opens has the added query, while the event properties below keep the link as
  // the page sent it. A change to where the query is appended must keep the two apart.
  EXPECT_EQ(env_.Opened(), std::vector<std::string>{"https://www.morva.com/learn?mv=product&mv2=mlmc"});
  const auto service = ServiceEvent(env_, "brix-carousel-button");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->Property("brix-carousel-screen-url"), "https://www.morva.com/learn");
  EXPECT_EQ(service->Property("brix-carousel-screen-index"), "1");
  EXPECT_EQ(service->Property("brix-carousel-screen-id"), "c-1");
  ExpectCollections(env_.CollectionEvents(),
                    {{"brix-carousel-button", "Carousel", "click", "learn-more", "c-1",
                      {{"ui.sequence", "1"}, {"lmi.screen_url", "https://www.morva.com/learn"}}}});
}

TEST_F(DispatchTest, DocumentsOpenOnlyAsPlainFiles) {
  // Resolved first, because the expected file addresses are built from this text and a temporary
  // folder may itself be reached through a link. It is used without escaping, so it must hold no
  // character that percent-encoding would change.
  const std::string folder = fs::canonical(env_.sandbox().folder()).string();
  fs::create_directories(folder + "/a b");
  fs::create_directories(folder + "/docs");
  testsupport::WriteFile(folder + "/a b/\xC3\xBC.pdf", "%PDF");
  testsupport::WriteFile(folder + "/docs/guide.pdf", "%PDF");
  testsupport::WriteFile(folder + "/docs/run.sh", "#!/bin/sh\n");
  // 0744 gives the owner the execute bit. The file would otherwise be an ordinary text file, so
  // this bit is what the refusal as an executable rests on.
  chmod((folder + "/docs/run.sh").c_str(), 0744);
  testsupport::WriteFile(folder + "/docs/launch.desktop", "[Desktop Entry]\n");
  // Both links have a harmless .pdf name. They are refused for what they lead to, so a check of
  // the given name alone would let them through.
  fs::create_symlink(folder + "/docs/launch.desktop", folder + "/docs/innocent.pdf");
  fs::create_symlink("/bin/sh", folder + "/docs/shell.pdf");

  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> opened;
    const char* reason;
  } rows[] = {
      {"a relative path", "rel/x", std::nullopt, "not an absolute path"},
      {"a missing file", folder + "/docs/missing.pdf", std::nullopt, "no such file"},
      {"a folder", folder + "/docs", std::nullopt, "not a regular file"},
      {"a script with execute bits", folder + "/docs/run.sh", std::nullopt, "an executable file"},
      {"a link to a program", folder + "/docs/shell.pdf", std::nullopt, "an executable file"},
      {"a desktop entry", folder + "/docs/launch.desktop", std::nullopt, "a desktop entry"},
      {"a link to a desktop entry", folder + "/docs/innocent.pdf", std::nullopt, "a desktop entry"},
      {"backslashes", folder + "\\docs\\guide.pdf", "file://" + folder + "/docs/guide.pdf", nullptr},
      {"blanks and non-ASCII", folder + "/a b/\xC3\xBC.pdf", "file://" + folder + "/a%20b/%C3%BC.pdf", nullptr},
  };
  // A refusal logs the path exactly as the page gave it, also for a link, whose target is not
  // named. An accepted path is turned into an address: backslashes become slashes, the blank
  // becomes %20 and the two bytes of the letter become %C3%BC.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.ClearRecords();
    Send("openFileURL", row.path);
    if (row.opened) {
      EXPECT_EQ(env_.Opened(), std::vector<std::string>{*row.opened});
    } else {
      EXPECT_TRUE(env_.Opened().empty());
      EXPECT_EQ(Lines(quil::QUIL_LOG_WARN),
                std::vector<std::string>{"Refused to open \"" + row.path + "\" as a document: " + row.reason + "."});
    }
  }
}

TEST_F(DispatchTest, ALocationChangeStoresTheChosenFolderAndShowsTheAlertAgain) {
  struct Row {
    const char* name;
    bool chosen;
    std::string errorNumber;
    std::string data;
    // The alert shown after the choice (nullopt: none).
    std::optional<std::string> alertData;
  };
  // The chooser's answer decides where the alert's texts come from. After a usable folder they are
  // the page's, so "[]" gives no alert. After error "5" or "6" they are error keys and the page
  // data is not needed, so even "{" leads to an alert, with incorrectLocation "true".
  const Row rows[] = {
      {"a usable folder", true, "0", "{\"alertTitle\":\"Where?\",\"alertText\":\"Pick one\"}",
       "{\"alertText\":\"Pick one\",\"alertTitle\":\"Where?\",\"errorParam\":\"\",\"incorrectLocation\":\"false\","
       "\"installLocation\":\"/new/place\",\"showAlertIcon\":\"true\"}\n"},
      {"a case-sensitive volume refused", false, "5", "{\"alertTitle\":\"Where?\",\"alertText\":\"Pick one\"}",
       "{\"alertText\":\"InstallLocationCaseSensitivePathErr\",\"alertTitle\":\"InstallLocationTitleGenericErr\","
       "\"errorParam\":\"\",\"incorrectLocation\":\"true\",\"installLocation\":\"/new/place\",\"showAlertIcon\":"
       "\"true\"}\n"},
      {"a locked folder refused, page data unread", false, "6", "{",
       "{\"alertText\":\"InstallLocationLockedPathErr\",\"alertTitle\":\"InstallLocationTitleLockedPathErr\","
       "\"errorParam\":\"\",\"incorrectLocation\":\"true\",\"installLocation\":\"/new/place\",\"showAlertIcon\":"
       "\"true\"}\n"},
      {"a usable folder, page data unreadable", true, "0", "[]", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.record().uiAction = UIAction::kNone;
    env_.record().setErrorKey("");
    env_.workflow().syncWorkflowStateToPeer();  // the other process knows the record as it starts
    // Has to come after the sync above, whose packets would otherwise satisfy the later check that
    // this message sent the changed record to the peer.
    env_.ClearRecords();
    env_.workflow().setInstallLocation("/opt/Lumera");
    std::string startedAt;
    std::string title;
    env_.mediator().setInstallLocationChooserForTesting(
        [&](std::string& path, std::string& error, const std::string& chooserTitle) {
          startedAt = path;
          title = chooserTitle;
          path = "/new/place";
          error = row.errorNumber;
          return row.chosen;
        });

    Send("locationChangeClicked", row.data);

    EXPECT_EQ(startedAt, "/opt/Lumera");
    EXPECT_EQ(title, "W\xC3\xA4hlen");
    // Holds for the refused rows too: the folder is stored even when it cannot be used, and the
    // alert names it as installLocation.
    EXPECT_EQ(env_.workflow().getInstallLocation(), "/new/place");
    if (row.alertData) {
      EXPECT_EQ(env_.mediator().Sent(), (std::vector<Message>{{"showPathErrorAlert", *row.alertData}}));
      EXPECT_EQ(env_.record().uiAction, UIAction::kAlertShown);
      EXPECT_EQ(env_.record().errorKey(), "PathError");
      EXPECT_FALSE(env_.workflowContext().peer.Packets(CB_PktID_WorkflowState).empty());
    } else {
      EXPECT_TRUE(env_.mediator().Sent().empty());
      EXPECT_EQ(env_.record().uiAction, UIAction::kNone);
    }
  }
}

TEST_F(DispatchTest, WelcomeContinueAsksForElevationOnlyInTheCombinedWelcome) {
  struct Row {
    const char* name;
    std::string testOption;
    std::string locale;
    bool gatewayStarts;
    bool noticeShown;
    // What follows.
    int gatewayStartsAsked;
    WorkflowState nextState;
    const char* subcategory;
    bool consent;
    bool cancelledLine;
  };
  const WorkflowState welcome = WorkflowState::SHOWING_WELCOME_SCREEN;
  const WorkflowState signIn = WorkflowState::START_SIGNIN_WORKFLOW;
  // The elevated start is asked for only with the option nujm1 and the locale en_US together;
  // nujm1 under de_DE behaves like a plain sign-in. The consent event does not depend on that: it
  // follows from whether the notice was on the page.
  const Row rows[] = {
      {"sign-in only", "", "en_US", true, false, 0, signIn, "SSO", false, false},
      {"sign-in only with the notice", "", "en_US", true, true, 0, signIn, "SSO", true, false},
      {"combined, permission granted", "nujm1", "en_US", true, true, 1, signIn, "Elevation+SSO+PII", true, false},
      {"combined, permission refused", "nujm1", "en_US", false, false, 1, welcome, "Elevation+SSO+PII", false, true},
      {"combined outside en_US is sign-in only", "nujm1", "de_DE", true, false, 0, signIn, "SSO", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.SetTestOption(row.testOption);
    env_.SetLocale(row.locale);
    env_.lateStarts().SetGatewayAnswer(row.gatewayStarts);
    // The mediator has to have shown a page before its Continue is pressed. What was shown decides
    // whether consent is reported and is what comes back after a refusal. The clearing that
    // follows removes this first showWelcomeScreen from the messages compared later.
    env_.mediator().showWelcomeScreen(false, true, row.noticeShown);
    env_.ClearRecords();
    env_.record().state = welcome;

    Send("welcomeContinueButtonClick", "");
    // Called for all rows, also where no start was asked for. Where there was one, state and pages
    // are not final before it returns.
    env_.mediator().waitForElevationStart();

    EXPECT_EQ(env_.lateStarts().GatewayStarts(), static_cast<size_t>(row.gatewayStartsAsked));
    EXPECT_EQ(env_.record().state, row.nextState);
    // The combined welcome waits on the spinner while the start runs; a refusal brings the welcome page back.
    std::vector<Message> pages;
    if (row.gatewayStartsAsked > 0) pages.push_back({"showSpinnerScreen", ""});
    if (row.gatewayStartsAsked > 0 && !row.gatewayStarts) {
      pages.push_back({"showWelcomeScreen",
                       std::string("{\"showElevationInfo\":false,\"showPIINotice\":") +
                           (row.noticeShown ? "true" : "false") + ",\"showSSOInfo\":true}\n"});
    }
    EXPECT_EQ(env_.mediator().Sent(), pages);
    const auto collections = env_.CollectionEvents();
    // The click is reported once even if the permission is then refused. Its subcategory follows
    // the kind of welcome and not the notice: the refused row has no notice and still reports
    // Elevation+SSO+PII.
    ASSERT_EQ(collections.size(), 1u);
    EXPECT_EQ(collections[0].Property("event.subcategory"), row.subcategory);
    EXPECT_EQ(collections[0].Property("event.value"), "Weiter");
    const auto consent = ServiceEvent(env_, "brix-pii-notice-continue");
    EXPECT_EQ(consent.has_value(), row.consent);
    if (consent) {
      EXPECT_EQ(consent->Property("locale"), row.locale);
      EXPECT_EQ(consent->Property("consentButtonLabel"), "Weiter");
    }
    EXPECT_EQ(env_.logger().Has(quil::QUIL_LOG_ERROR, "User cancelled on elevation permission."), row.cancelledLine);
  }
}

TEST_F(DispatchTest, ASecondWelcomeContinueStartsNoSecondChild) {
  env_.SetTestOption("nujm1");
  env_.record().state = WorkflowState::SHOWING_WELCOME_SCREEN;
  Send("welcomeContinueButtonClick", "");
  // The wait decides which refusal is tested. Once the start has ended the state is
  // START_SIGNIN_WORKFLOW and the second click fails the state check; during the start it would be
  // turned away with another log line, which the next test covers.
  env_.mediator().waitForElevationStart();
  Send("welcomeContinueButtonClick", "");
  EXPECT_EQ(env_.lateStarts().GatewayStarts(), 1u);
  EXPECT_EQ(env_.record().state, WorkflowState::START_SIGNIN_WORKFLOW);
  EXPECT_EQ(env_.ServiceEvents(), std::vector<std::string>{"brix-welcome-continue-clicked"});
  EXPECT_EQ(Lines(), std::vector<std::string>{"Ignoring welcomeContinueButtonClick: the workflow is in state 0x0901, "
                                              "not 0x0805."});
}

// The combined welcome's Continue starts the elevated process (the system's permission prompt) off the thread of
// the page's messages: the caller returns at once with the page waiting, a Continue meanwhile changes nothing, and
// the outcome arrives when the start ends.
TEST_F(DispatchTest, TheWelcomeContinueStartsTheElevatedProcessWithoutHoldingTheCaller) {
  // A handshake between the test and the thread of the start. The hook sets entered, the test sets
  // released, and both are touched only under the lock.
  struct Hold {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  // Shared, because the hook keeps its own reference and runs on another thread; the object lives
  // as long as either side needs it.
  auto hold = std::make_shared<Hold>();
  env_.lateStarts().SetGatewayHook([hold] {
    std::unique_lock<std::mutex> guard(hold->lock);
    hold->entered = true;
    hold->changed.notify_all();
    // The predicate covers a wake-up without a reason and a release that came before the wait
    // began. Until it holds, the start stays unfinished, which gives the test time to look at the
    // state in between.
    hold->changed.wait(guard, [&] { return hold->released; });
  });
  for (const bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "granted" : "refused");
    env_.lateStarts().SetGatewayAnswer(granted);
    env_.SetTestOption("nujm1");
    env_.mediator().showWelcomeScreen(true, false, false);
    env_.ClearRecords();
    {
      std::lock_guard<std::mutex> guard(hold->lock);
      // Must happen before the send. In the second pass released is still true from the first, and
      // the hook would run through without holding anything.
      hold->entered = hold->released = false;
    }
    env_.record().state = WorkflowState::SHOWING_WELCOME_SCREEN;

    Send("welcomeContinueButtonClick", "");
    {
      std::unique_lock<std::mutex> guard(hold->lock);
      // Waits until the start has really been entered, so that the checks below see it running and
      // not merely about to run. The limit of 20 seconds turns a start that never comes into a
      // failure instead of a hang.
      ASSERT_TRUE(hold->changed.wait_for(guard, std::chrono::seconds(20), [&] { return hold->entered; }));
    }
    // Asked, and waiting: the caller is back, the page shows the spinner and the state is still the welcome's.
    EXPECT_EQ(env_.mediator().Sent(), (std::vector<Message>{{"showSpinnerScreen", ""}}));
    EXPECT_EQ(env_.record().state, WorkflowState::SHOWING_WELCOME_SCREEN);
    // Turned away by the running start and not by the state, which is still the welcome's and
    // would allow it. The number of starts stays at 1.
    Send("welcomeContinueButtonClick", "");
    EXPECT_EQ(env_.lateStarts().GatewayStarts(), 1u);
    EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_DEBUG,
                                  "Ignoring welcomeContinueButtonClick: the elevated process is being started."));

    {
      std::lock_guard<std::mutex> guard(hold->lock);
      hold->released = true;
    }
    hold->changed.notify_all();
    env_.mediator().waitForElevationStart();
    EXPECT_EQ(env_.record().state,
              granted ? WorkflowState::START_SIGNIN_WORKFLOW : WorkflowState::SHOWING_WELCOME_SCREEN);
    const std::vector<Message> sent = env_.mediator().Sent();
    // The spinner alone when granted, the spinner and then the welcome page when refused. The size
    // is asserted because sent[1] is read next.
    ASSERT_EQ(sent.size(), granted ? 1u : 2u);
    if (!granted) {
      EXPECT_EQ(sent[1].name, "showWelcomeScreen");
    }
  }

  // The user quit while asked: the start's success moves nothing.
  env_.SetTestOption("nujm1");
  // The hook changes the state while the start is under way and before its success is reported.
  // The outcome may move the workflow on only if the state is still the welcome's, so
  // TERMINATE_BRIX has to survive.
  env_.lateStarts().SetGatewayHook([this] { env_.record().state = WorkflowState::TERMINATE_BRIX; });
  env_.lateStarts().SetGatewayAnswer(true);
  env_.record().state = WorkflowState::SHOWING_WELCOME_SCREEN;
  Send("welcomeContinueButtonClick", "");
  env_.mediator().waitForElevationStart();
  EXPECT_EQ(env_.record().state, WorkflowState::TERMINATE_BRIX);
  env_.lateStarts().SetGatewayHook(nullptr);
}

TEST_F(DispatchTest, ContinueButtonsActOnlyWhileTheirPageIsUp) {
  // Otherwise the test page's button would be refused for being outside the test workflow, and the
  // row would say nothing about its page state.
  env_.mediatorContext().isTestWorkflowAnswer = true;
  const struct {
    const char* message;
    const char* data;
    WorkflowState pageState;
  } buttons[] = {
      {"welcomeContinueButtonClick", "", WorkflowState::SHOWING_WELCOME_SCREEN},
      {"surveyContinueButtonClicked", "{\"skill\":\"new\"}", WorkflowState::SHOWING_SURVEY_SCREEN},
      {"testAppContinueButtonClicked", "{\"signInClicked\":\"true\"}", WorkflowState::SHOWING_WELCOME_SCREEN},
      {"piiContinueButtonClicked", "", WorkflowState::SHOWING_PII_SCREEN},
  };
  const WorkflowState others[] = {WorkflowState::START_SIGNIN_WORKFLOW, WorkflowState::SHOWING_SIGNIN_SCREEN,
                                  WorkflowState::INSTALLING_MLM, WorkflowState::SHOW_MAIN_SCREEN};
  // Four buttons in four states, 16 sends. Each is refused with a single log line and no
  // analytics. The data is valid throughout, so the state is the only ground for the refusal.
  for (const auto& button : buttons) {
    for (const WorkflowState state : others) {
      if (state == button.pageState) continue;
      SCOPED_TRACE(std::string(button.message) + " in " + env_.workflow().stateName(static_cast<uint32_t>(state)));
      env_.ClearRecords();
      env_.record().state = state;
      Send(button.message, button.data);
      EXPECT_EQ(env_.record().state, state);
      EXPECT_TRUE(env_.analytics().Events().empty());
      EXPECT_EQ(Lines().size(), 1u);
    }
  }
}

TEST_F(DispatchTest, TheTestPageSwitchesTheRoadOnlyInTheTestWorkflow) {
  ASSERT_TRUE(env_.StartServices());
  // Taken while the profile is set to the local services. Later rows compare with it to see
  // whether the identity client was moved to another environment.
  const std::string localIdentityHost = env_.profile().getIdentityHost();
  struct Row {
    const char* name;
    bool testWorkflow;
    std::string data;
    WorkflowState nextState;
    bool testSignIn;
    std::string environment;  // the launch configuration's afterwards
    bool identityKept;        // the identity client still in LOCAL
  };
  // Sign-in needs exactly the text "true". With "TRUE" the workflow goes to the main screen and
  // the STAGE in the same data is not applied. An empty environment with a sign-in keeps LOCAL,
  // and {} counts as no sign-in rather than as unreadable data.
  const Row rows[] = {
      {"outside the test workflow", false, "{\"signInClicked\":\"true\",\"environment\":\"STAGE\"}",
       WorkflowState::SHOWING_WELCOME_SCREEN, false, "LOCAL", true},
      {"sign-in keeping the environment", true, "{\"signInClicked\":\"true\",\"environment\":\"\"}",
       WorkflowState::START_SIGNIN_WORKFLOW, true, "LOCAL", true},
      {"sign-in in another environment", true, "{\"signInClicked\":\"true\",\"environment\":\"STAGE\"}",
       WorkflowState::START_SIGNIN_WORKFLOW, true, "STAGE", false},
      {"sign-in not exactly true", true, "{\"signInClicked\":\"TRUE\",\"environment\":\"STAGE\"}",
       WorkflowState::SHOW_MAIN_SCREEN, false, "LOCAL", true},
      {"no sign-in asked", true, "{}", WorkflowState::SHOW_MAIN_SCREEN, false, "LOCAL", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.mediatorContext().isTestWorkflowAnswer = row.testWorkflow;
    // The launch configuration and the profile hold the environment separately, and the STAGE row
    // changes both. Each is put back, or the rows after it would start in STAGE and fail.
    env_.context().launchConfig.setEnvironment("LOCAL");
    env_.profile().setEnvironment("LOCAL");
    env_.workflowContext().setFlag(WorkflowContext::Flag::kTestSignIn, false);
    env_.ClearRecords();
    env_.record().state = WorkflowState::SHOWING_WELCOME_SCREEN;

    Send("testAppContinueButtonClicked", row.data);

    EXPECT_EQ(env_.record().state, row.nextState);
    EXPECT_EQ(env_.workflowContext().flag(WorkflowContext::Flag::kTestSignIn), row.testSignIn);
    EXPECT_EQ(env_.context().launchConfig.getEnvironment(), row.environment);
    EXPECT_EQ(env_.profile().getIdentityHost() == localIdentityHost, row.identityKept);
    EXPECT_EQ(env_.logger().Has(quil::QUIL_LOG_WARN,
                                "Ignoring testAppContinueButtonClicked outside the test workflow."),
              !row.testWorkflow);
  }
}

TEST_F(DispatchTest, TheSurveyContinueHandsTheAnswersOn) {
  env_.record().state = WorkflowState::SHOWING_SURVEY_SCREEN;
  Send("surveyContinueButtonClicked", "{\"purpose\":\"work\",\"job\":\"designer\",\"skill\":\"new\"}");
  EXPECT_EQ(env_.record().state, WorkflowState::SURVEY_SCREEN_SHOWN);
  // The answers are read back from the survey manager, so the check covers their hand-over and not
  // just the change of state.
  EXPECT_EQ(env_.mediatorContext().surveyManager->getSkill(), "new");
  EXPECT_EQ(env_.mediatorContext().surveyManager->getJob(), "designer");
  EXPECT_EQ(env_.mediatorContext().surveyManager->getPurpose(), "work");
  EXPECT_EQ(env_.ServiceEvents(), std::vector<std::string>{"brix-survey-continue"});
  // The survey's own events, one per answer.
  EXPECT_EQ(env_.CollectionEvents().size(), 3u);
}

TEST_F(DispatchTest, TheNoticeContinueOpensTheCohortsPageSignedIn) {
  ASSERT_TRUE(env_.StartServices());
  ASSERT_TRUE(env_.SignIn());
  const std::string localPage = env_.services().BaseUrl() + "/welcome";
  struct Row {
    const char* name;
    std::string cohort;
    std::string url;
    bool jumpFails;
    // What follows.
    bool jumpAsked;
    std::optional<std::string> opened;  // "jump": the jump URL the stand-in issued
    bool invalidLine;
  };
  // The host must be the domain itself or end in a dot and the domain. a.b.morva.com passes;
  // evil-morva.com merely ends in the same letters, and morva.com.evil.test has the domain at the
  // wrong end. Another cohort opens nothing and logs nothing, since its address is not judged at
  // all.
  const Row rows[] = {
      {"the maker's site", "cohort1", "https://www.morva.com/x", false, true, "jump", false},
      {"a subdomain", "cohort1", "https://a.b.morva.com", false, true, "jump", false},
      {"the environment's own site", "cohort1", localPage, false, true, "jump", false},
      {"a look-alike domain", "cohort1", "https://evil-morva.com", false, false, std::nullopt, true},
      {"the domain inside another", "cohort1", "https://morva.com.evil.test", false, false, std::nullopt, true},
      {"the domain as a user name", "cohort1", "https://morva.com@evil.test", false, false, std::nullopt, true},
      {"not https", "cohort1", "http://www.morva.com", false, false, std::nullopt, true},
      {"no address", "cohort1", "", false, false, std::nullopt, true},
      {"no jump token", "cohort1", "https://www.morva.com/x", true, true, "https://www.morva.com/x", false},
      {"another cohort", "cohort2", "https://www.morva.com/x", false, false, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.context().launchConfig.setValue("lirra_cohort", row.cohort);
    env_.context().launchConfig.setValue("lirra_url", row.url);
    // A new fault for each row, set even when it is empty, so that the 500 of the "no jump token"
    // row does not carry over to the next one.
    testsupport::IdentityStandIn::Fault fault;
    if (row.jumpFails) fault.status = 500;
    env_.services().identity().SetFault(testsupport::IdentityStandIn::Endpoint::kJumpToken, fault);
    // The service keeps its requests through ClearRecords, so they add up over the rows. Only the
    // difference tells what this row asked for.
    const size_t jumpsBefore = env_.RequestsTo(testsupport::IdentityStandIn::kJumpTokenPath).size();
    env_.ClearRecords();
    env_.record().state = WorkflowState::SHOWING_PII_SCREEN;

    Send("piiContinueButtonClicked", "");

    EXPECT_EQ(env_.record().state, WorkflowState::PII_SCREEN_SHOWN);
    const auto jumps = env_.RequestsTo(testsupport::IdentityStandIn::kJumpTokenPath);
    ASSERT_EQ(jumps.size() - jumpsBefore, row.jumpAsked ? 1u : 0u);
    if (row.jumpAsked) {
      const auto form = testsupport::IdentityStandIn::DecodeForm(jumps.back().body);
      // As a map the form can be read by name. A missing field gives an empty text, which fails
      // the comparison instead of throwing.
      std::map<std::string, std::string> fields(form.begin(), form.end());
      EXPECT_EQ(fields["target_client_id"], "RODeriRur7");  // the desktop application's home
      EXPECT_EQ(fields["target_redirect_uri"].rfind(row.url, 0), 0u) << fields["target_redirect_uri"];
    }
    const std::vector<std::string> opened = env_.Opened();
    if (!row.opened) {
      EXPECT_TRUE(opened.empty());
    } else if (*row.opened == "jump") {
      ASSERT_EQ(opened.size(), 1u);
      // The address must be the one the identity service issued, recognised by its beginning
      // because the token differs each time. It is opened as issued, without the query that other
      // links get. If no token can be had, the cohort's own page opens instead.
      EXPECT_EQ(opened[0].rfind(env_.services().BaseUrl() + "/jump/jt_", 0), 0u) << opened[0];
      EXPECT_EQ(opened[0].find("mv=product"), std::string::npos);
    } else {
      EXPECT_EQ(opened, std::vector<std::string>{*row.opened});
    }
    EXPECT_EQ(env_.logger().Has(quil::QUIL_LOG_ERROR, "Invalid lirraUrl : " + row.url), row.invalidLine);
    // The notice was accepted whatever the page to open.
    const auto consent = ServiceEvent(env_, "brix-pii-notice-continue");
    ASSERT_TRUE(consent);
    EXPECT_EQ(consent->Property("consentButtonLabel"), "Installieren");
    EXPECT_EQ(consent->Property("morvaID"), kUserId);
    EXPECT_EQ(consent->Property("locale"), "en_US");
  }
}

TEST_F(DispatchTest, TheProxyLoginStoresTheCredentialsAndLogsNoPassword) {
  const struct {
    const char* name;
    const char* rememberMe;
    bool remember;
  } rows[] = {{"remembered", "true", true}, {"not exactly true", "yes", false}, {"capital", "TRUE", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.ClearRecords();
    env_.record().uiAction = UIAction::kNone;
    // Escaped twice: four backslashes in the source are two in the JSON and one in the user name,
    // so CORP\ann is what must be stored.
    const std::string data =
        "{\"userName\":\"CORP\\\\ann\",\"password\":\"s3cr3t-Pa55\",\"rememberMe\":\"" + std::string(row.rememberMe) +
        "\"}";
    Send("proxyAlertLoginButtonClicked", data);
    EXPECT_EQ(env_.context().proxyCredentials.userName(), "CORP\\ann");
    EXPECT_EQ(env_.context().proxyCredentials.password(), "s3cr3t-Pa55");
    EXPECT_EQ(env_.context().proxyCredentials.remember(), row.remember);
    EXPECT_EQ(env_.record().uiAction, UIAction::kProxyCredentialsEntered);
    // The logged data is written anew from the parsed object and not copied from the page: the
    // members are in alphabetical order and the password is replaced by ***. That is why data that
    // cannot be parsed has no masked form to log.
    EXPECT_TRUE(env_.logger().Has(
        quil::QUIL_LOG_TRACE,
        "Processing message from view: proxyAlertLoginButtonClicked data:{\"password\":\"***\",\"rememberMe\":\"" +
            std::string(row.rememberMe) + "\",\"userName\":\"CORP\\\\ann\"}"));
  }
  // Data the page garbled is not written at all.
  env_.ClearRecords();
  // The closing brace is missing here, and the first SMS text below is no JSON at all. The second
  // SMS is readable, but its phone number is left out of the log while mobileApp stays.
  Send("proxyAlertLoginButtonClicked", "{\"password\":\"s3cr3t-Pa55\"");
  Send("sendSMS", "+49 170 1234567");
  Send("sendSMS", "{\"phoneNumber\":\"+49 170 1234567\",\"mobileApp\":\"pelis\"}");
  // Goes through the entries of all tags and levels rather than through Lines, because a secret at
  // TRACE or under another tag would be just as much written out.
  for (const auto& line : env_.logger().entries()) {
    EXPECT_EQ(line.text.find("s3cr3t"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("1234567"), std::string::npos) << line.text;
  }
  EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_TRACE,
                                "Processing message from view: sendSMS data:{\"mobileApp\":\"pelis\"}"));
}

}  // namespace
}  // namespace mediator_test
