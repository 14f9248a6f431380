/*
 * Checks the conversion between flat message records and the objects that own their strings, and
 * the way a reply is handed across the C boundary. Records are built in zeroed memory of a chosen
 * size, turned into objects and converted back, which shows what each record version carries.
 * Copies must keep their own text and record. For replies, the tests fix the order of choice
 * between raw text, an allocated copy and an empty string.
 */
#include "applet_host/sdk/message_object.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "applet_host/sdk/applet_message_output.h"

namespace {

using VaskSDK::AppletMessageOutput;
using VaskSDK::MessageObject;
using VaskSDK::MessageStruct;
using VaskSDK::ReplyFreeFunction;

// Makes a null pointer visible as "<null>", so that it cannot be mistaken for an empty string, and
// keeps std::string from being built from null.
std::string Text(const char* text) { return text != nullptr ? text : "<null>"; }

// A record of the size its version has, in an allocation of exactly that size, so that a read past its end is caught
// by the address sanitizer.
struct SizedRecord {
  // The memory is zeroed, so any string pointer a case leaves unset is null and any such flag is
  // 0.
  explicit SizedRecord(size_t size) : bytes(static_cast<unsigned char*>(std::calloc(1, size))) {}
  ~SizedRecord() { std::free(bytes); }
  MessageStruct& record() { return *reinterpret_cast<MessageStruct*>(bytes); }
  unsigned char* bytes;
};

// Touches only fields that fit a version-1 record. It must not write extraField or flag4, since
// one caller gives it an allocation that ends before them.
void FillVersion1(MessageStruct& record) {
  record.version = 1;
  record.targetType = "Applet";
  record.targetAppletID = "AppsPanel_BL";
  record.targetAppletVersion = "1.0";
  record.targetInstanceID = "I-1";
  record.sourceAppletID = "LMIM";
  record.sourceAppletVersion = "1.0";
  record.sourceInstanceID = "H-1";
  record.messageName = "UserContextData";
  record.payload = "<data/>";
  record.isAsync = 1;
  record.flag2 = 0;
  record.flag3 = 1;
}

TEST(MessageObjectTest, ConversionsKeepWhatTheRecordsVersionCarries) {
  struct Case {
    const char* name;
    std::function<MessageObject()> make;
    // Expected record after convertToMessageStruct.
    const char* targetType;
    const char* targetAppletID;
    const char* payload;
    const char* extraField;
    int isAsync, flag2, flag3, flag4;
  } cases[] = {
      {"default object", [] { return MessageObject(); }, "Invalid", "", "", "", 0, 1, 0, 0},
      {"version-1 record in an 88-byte allocation",
       [] {
         // The record is freed when the lambda returns, before the object is examined, so the
         // object may not go on reading from it.
         SizedRecord sized(VaskSDK::kMessageStructVersion1Size);
         FillVersion1(sized.record());
         return MessageObject(sized.record());
       },
       "Applet", "AppsPanel_BL", "<data/>", "", 1, 0, 1, 0},
      {"version-2 record keeps extraField and flag4",
       [] {
         SizedRecord sized(sizeof(MessageStruct));
         FillVersion1(sized.record());
         // FillVersion1 has set the version to 1; without this line the two fields below would be
         // ignored.
         sized.record().version = 2;
         sized.record().extraField = "extra";
         sized.record().flag4 = 1;
         return MessageObject(sized.record());
       },
       "Applet", "AppsPanel_BL", "<data/>", "extra", 1, 0, 1, 1},
      {"version-1 record ignores what lies where flag4 would be",
       [] {
         SizedRecord sized(sizeof(MessageStruct));
         FillVersion1(sized.record());
         // The allocation is large enough to hold this value, so only the version number can tell
         // the conversion to leave it out.
         sized.record().extraField = "stale";
         sized.record().flag4 = 1;
         return MessageObject(sized.record());
       },
       "Applet", "AppsPanel_BL", "<data/>", "", 1, 0, 1, 0},
      {"null string pointers give empty strings",
       [] {
         SizedRecord sized(sizeof(MessageStruct));
         sized.record().version = 2;
         return MessageObject(sized.record());
       },
       "", "", "", "", 0, 0, 0, 0},
      {"any flag byte other than 0 is set",
       [] {
         SizedRecord sized(sizeof(MessageStruct));
         sized.record().version = 2;
         sized.record().isAsync = 2;
         // Flags are normalised to 0 or 1 and not passed through: 2, 0xff and 7 go in here and 1
         // comes out for each, while the untouched flag3 stays 0.
         sized.record().flag2 = 0xff;
         sized.record().flag4 = 7;
         return MessageObject(sized.record());
       },
       "", "", "", "", 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a named variable because the record below points into it and is valid only as long
    // as it lives.
    const MessageObject object = c.make();
    const MessageStruct* record = object.convertToMessageStruct();
    ASSERT_NE(record, nullptr);
    // The result has version 2 even where the object came from a version-1 record; the fields that
    // record lacked come out as an empty string and 0.
    EXPECT_EQ(record->version, 2);
    EXPECT_EQ(Text(record->targetType), c.targetType);
    EXPECT_EQ(Text(record->targetAppletID), c.targetAppletID);
    EXPECT_EQ(Text(record->payload), c.payload);
    EXPECT_EQ(Text(record->extraField), c.extraField);
    EXPECT_EQ(record->isAsync, c.isAsync);
    EXPECT_EQ(record->flag2, c.flag2);
    EXPECT_EQ(record->flag3, c.flag3);
    EXPECT_EQ(record->flag4, c.flag4);
    // The record points into the object: the same characters, not copies elsewhere.
    EXPECT_EQ(record->messageName, object.messageName.c_str());
    EXPECT_EQ(Text(record->sourceInstanceID), object.sourceInstanceID);
  }
}

TEST(MessageObjectTest, CopiesOwnTheirStringsAndRecords) {
  MessageObject original;
  original.messageName = "ShowView";
  original.payload = "first";
  MessageObject copy(original);
  MessageObject assigned;
  // Assigns to an object that already exists, so that the assignment operator runs and not the
  // copy constructor.
  assigned = original;
  // Changed only after both copies were made: text shared with the original would now read
  // "changed".
  original.payload = "changed";
  for (const MessageObject* object : {&copy, &assigned}) {
    const MessageStruct* record = object->convertToMessageStruct();
    // A copied record pointer would lead back into the original, whose strings may change or go
    // away before those of the copy.
    EXPECT_NE(record, original.convertToMessageStruct());
    EXPECT_STREQ(record->payload, "first");
    EXPECT_STREQ(record->messageName, "ShowView");
  }
}

// Frees nothing. It gives the slot a value that is not null, so that a slot left alone can be told
// from a cleared one.
bool CountingFree(const void*) { return true; }

// Raw text is returned as the same pointer and needs no free function. Other text has to be
// copied, and a copy is made only if there is a slot to say how to free it; otherwise the reply is
// empty.
TEST(AppletMessageOutputTest, GetOutputHandsRawTextACopyOrNothing) {
  static const char kRaw[] = "raw reply";
  struct Case {
    const char* name;
    std::string text;
    const char* rawText;
    bool withSlot;
    const char* reply;
    bool freeFunctionSet;
    bool isCopy;
  } cases[] = {
      {"empty text, no raw text", "", nullptr, true, "", false, false},
      {"raw text wins over text", "text", kRaw, true, kRaw, false, false},
      {"text is copied with a free function", "text reply", nullptr, true, "text reply", true, true},
      {"no slot to hand a copy over", "text reply", nullptr, false, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppletMessageOutput output;
    output.text = c.text;
    output.rawText = c.rawText;
    ReplyFreeFunction freeFunction = &CountingFree;  // GetOutput must clear it first
    const char* reply = output.GetOutput(c.withSlot ? &freeFunction : nullptr);
    // Even with nothing to say the reply is an empty string, not null, so it can be read without a
    // check.
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, c.reply);
    if (c.withSlot) {
      EXPECT_EQ(freeFunction != nullptr, c.freeFunctionSet);
    }
    if (c.rawText != nullptr) {
      EXPECT_EQ(reply, c.rawText);
    }
    if (c.isCopy) {
      EXPECT_NE(reply, output.text.c_str());
      // The copy is released through the function that came with it, as a receiver would do.
      EXPECT_TRUE(freeFunction(reply));
    }
  }
}

}  // namespace
