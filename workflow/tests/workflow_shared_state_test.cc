// The wire form of the two records the processes mirror into each other: a known record against golden Base64
// texts made by packing the fields at their offsets independently, the payloads that are not records of ours, and
// the cut of the record's texts.
#include "workflow/workflow_shared_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/string_utils.h"

namespace {

// state 0x1706, uiAction 8, installControl 2, errorCode 207, confirmQuit 1, errorKey "P207", errorDetail
// "OtherProcessInactive", quitConfirmed 1, closeButtonOverridden 1, padding 0, progress 42.5, screen 13.
constexpr char kGoldenSharedState[] =
    "BhcAAAgAAAACAAAAzwAAAAFQMjA3AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAT3RoZXJQcm9jZXNzSW5hY3RpdmUAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAEBAAAAKkINAAAA";
// minutesLeftMin -1, minutesLeftMax 12, progress 64.
constexpr char kGoldenWindowState[] = "/////wwAAABAAAAA";

// The values must stay in step with the golden text above. The refusal rows also start from this
// record and change one field, so it has to be valid in every other field for a refusal to be due
// to that change.
WorkflowSharedState KnownRecord() {
  WorkflowSharedState record;
  record.state = WorkflowState::INSTALLING_MLM;
  record.uiAction = UIAction::kAlertShown;
  record.installControl = InstallControl::kAwaitingDecision;
  record.errorCode = 207;
  record.confirmQuit = 1;
  record.errorKey = MakeRecordText("P207");
  record.errorDetail = MakeRecordText("OtherProcessInactive");
  record.quitConfirmed = 1;
  record.closeButtonOverridden = 1;
  // 42.5 has an exact binary form, so the float can be compared with plain equality after the
  // round trip.
  record.progress = 42.5f;
  record.screen = WorkflowScreen::MAIN_SCREEN;
  return record;
}

// The Base64 text of `size` zero bytes.
std::string ZeroBytes(int size) {
  // A payload of a chosen length, for the size checks; the bytes themselves do not matter there.
  std::string bytes(static_cast<size_t>(size), '\0');
  std::string text;
  StringUtils::EncodeDataInBase64(bytes.data(), size, text);
  return text;
}

// Writing and reading are each held against the fixed text. A round trip alone would pass if both
// sides moved a field in the same way.
TEST(WorkflowSharedStateTest, AKnownRecordMatchesItsGoldenTextBothWays) {
  EXPECT_EQ(SharedStatePayload(KnownRecord()), kGoldenSharedState);

  std::string reason;
  const auto parsed = ParseSharedStatePayload(kGoldenSharedState, reason);
  ASSERT_TRUE(parsed) << reason;
  EXPECT_EQ(parsed->state, WorkflowState::INSTALLING_MLM);
  EXPECT_EQ(parsed->uiAction, UIAction::kAlertShown);
  EXPECT_EQ(parsed->installControl, InstallControl::kAwaitingDecision);
  EXPECT_EQ(parsed->errorCode, 207u);
  EXPECT_EQ(parsed->confirmQuit, 1);
  EXPECT_EQ(RecordTextValue(parsed->errorKey), "P207");
  EXPECT_EQ(RecordTextValue(parsed->errorDetail), "OtherProcessInactive");
  EXPECT_EQ(parsed->errorKey, MakeRecordText("P207"));  // padded with zeros to the end
  EXPECT_EQ(parsed->quitConfirmed, 1);
  EXPECT_EQ(parsed->closeButtonOverridden, 1);
  EXPECT_EQ(parsed->progress, 42.5f);
  EXPECT_EQ(parsed->screen, WorkflowScreen::MAIN_SCREEN);

  // Three little-endian 32-bit numbers, 12 bytes in all: FF FF FF FF, 0C 00 00 00, 40 00 00 00.
  // Twelve bytes make exactly 16 Base64 characters, so the golden text has no '=' at its end.
  const WorkflowWindowState window{-1, 12, 64};
  EXPECT_EQ(WindowStatePayload(window), kGoldenWindowState);
  const auto parsedWindow = ParseWindowStatePayload(kGoldenWindowState, reason);
  ASSERT_TRUE(parsedWindow) << reason;
  EXPECT_EQ(*parsedWindow, window);
}

TEST(WorkflowSharedStateTest, PayloadsThatAreNotRecordsOfOursAreRefused) {
  // Builds a payload of the right size with one bad field. SharedStatePayload has to write the bad
  // value as it stands, since the refusal is expected from the parser.
  auto withField = [](auto change) {
    WorkflowSharedState record = KnownRecord();
    change(record);
    return SharedStatePayload(record);
  };
  std::string golden = kGoldenSharedState;
  std::string junkInside = golden;
  // The rest of the text stays valid, so a decoder that skips foreign characters would still get
  // the full record and wrongly accept it. The line break below tests the same with whitespace.
  junkInside.insert(40, "!");
  std::string lineBreak = golden;
  lineBreak.insert(76, "\n");

  // The record has 228 bytes, so 227 and 229 are its nearest wrong sizes. In a state the step
  // number sits above the low byte: 0x0600 is step 6 and 0x2000 is step 32, while 0x0102 has step
  // 1 with a low byte that does not fit it.
  const struct {
    const char* name;
    std::string payload;
  } rows[] = {
      {"227 bytes", ZeroBytes(227)},
      {"229 bytes", ZeroBytes(229)},
      {"not Base64", "this is not a record"},
      {"empty", ""},
      {"a character outside the alphabet inside", junkInside},
      {"a line break inside", lineBreak},
      {"unused step number 6", withField([](auto& r) { r.state = static_cast<WorkflowState>(0x0600); })},
      {"step number 32", withField([](auto& r) { r.state = static_cast<WorkflowState>(0x2000); })},
      {"wrong kind bits of a state", withField([](auto& r) { r.state = static_cast<WorkflowState>(0x0102); })},
      {"uiAction 9", withField([](auto& r) { r.uiAction = static_cast<UIAction>(9); })},
      {"installControl 7", withField([](auto& r) { r.installControl = static_cast<InstallControl>(7); })},
      {"screen 15", withField([](auto& r) { r.screen = static_cast<WorkflowScreen>(15); })},
      {"errorKey without NUL", withField([](auto& r) { r.errorKey.fill('A'); })},
      {"errorDetail without NUL", withField([](auto& r) { r.errorDetail.fill('A'); })},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh for each row, so a text left by an earlier refusal cannot satisfy the check that this
    // one gave a reason.
    std::string reason;
    EXPECT_FALSE(ParseSharedStatePayload(row.payload, reason));
    EXPECT_FALSE(reason.empty());
  }

  // 11 and 13 are the neighbours of the 12-byte window record; 228 is the size of the shared state
  // record, which must not pass for a window record.
  for (int size : {11, 13, 228}) {
    SCOPED_TRACE(size);
    std::string reason;
    EXPECT_FALSE(ParseWindowStatePayload(ZeroBytes(size), reason));
  }
}

TEST(WorkflowSharedStateTest, EveryStateAndTheLastCodesOfEachFieldAreAccepted) {
  // Walks the table of names, so a state added there is tried here without a new row. The other
  // fields sit at their highest accepted codes, the counterpart of the values just past the range
  // that the refusal test uses.
  for (const auto& [code, name] : WorkflowStateNames()) {
    SCOPED_TRACE(name);
    WorkflowSharedState record = KnownRecord();
    record.state = static_cast<WorkflowState>(code);
    record.uiAction = static_cast<UIAction>(kLastUIActionCode);
    record.installControl = static_cast<InstallControl>(kLastInstallControlCode);
    record.screen = static_cast<WorkflowScreen>(kLastScreenCode);
    // The longest text that fits: 99 bytes and the closing NUL fill the 100 bytes of the field.
    record.errorKey = MakeRecordText(std::string(99, 'k'));
    std::string reason;
    const auto parsed = ParseSharedStatePayload(SharedStatePayload(record), reason);
    ASSERT_TRUE(parsed) << reason;
    EXPECT_EQ(static_cast<uint32_t>(parsed->state), code);
  }
  // Fixed counts, so adding or dropping a state or screen name fails here until the number is
  // changed too.
  EXPECT_EQ(WorkflowStateNames().size(), 31u);
  EXPECT_EQ(WorkflowScreenNames().size(), 15u);
}

TEST(RecordTextTest, TextsAreCutToNinetyNineBytesBetweenCharacters) {
  const std::string e2 = "\xC3\xA9";              // é, two bytes
  const std::string e3 = "\xE2\x82\xAC";          // €, three bytes
  const std::string e4 = "\xF0\x9F\x98\x80";      // 😀, four bytes
  // A character is kept only if its last byte falls within the first 99. After 97 bytes a two-byte
  // character ends at 99 and stays; after 98 it would end at 100 and is dropped whole, leaving 98.
  // The three-byte and four-byte rows also reach 100, from 97 and 96.
  const struct {
    const char* name;
    std::string text;
    std::string kept;
  } rows[] = {
      {"short", "PathError", "PathError"},
      {"exactly 99", std::string(99, 'a'), std::string(99, 'a')},
      {"150 plain bytes", std::string(150, 'b'), std::string(99, 'b')},
      {"two-byte character across the cut", std::string(98, 'c') + e2 + "tail", std::string(98, 'c')},
      {"two-byte character ending at the cut", std::string(97, 'c') + e2 + "tail", std::string(97, 'c') + e2},
      {"three-byte character across the cut", std::string(97, 'd') + e3 + std::string(50, 'x'), std::string(97, 'd')},
      {"four-byte character across the cut", std::string(96, 'e') + e4 + std::string(50, 'x'), std::string(96, 'e')},
      {"150 bytes of two-byte characters", [&] {
         std::string t;
         for (int i = 0; i < 75; ++i) t += e2;
         return t;
       }(),
       [&] {
         std::string t;
         // 49 characters take 98 bytes; the fiftieth would need bytes 99 and 100, so it goes and
         // one more byte than usual is zero.
         for (int i = 0; i < 49; ++i) t += e2;
         return t;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RecordText text = MakeRecordText(row.text);
    EXPECT_EQ(RecordTextValue(text), row.kept);
    EXPECT_TRUE(IsTerminated(text));
    // Everything after the kept text must be zero, including the bytes where a dropped character
    // would have begun, so no part of it reaches the payload.
    for (size_t i = row.kept.size(); i < text.size(); ++i) ASSERT_EQ(text[i], '\0') << i;
  }
}

}  // namespace
