/*
 * Converts between the string-owning message object and the plain record that crosses modules.
 * Reading a record copies its text, so the object does not depend on the sender's memory; writing
 * one only lends pointers to the object's strings. Each object allocates one record buffer at
 * construction and reuses it for every conversion.
 */
#include "applet_host/sdk/message_object.h"

#include <cstdlib>
#include <new>

namespace VaskSDK {
namespace {

// Zero-filled, so the string pointers are null and the flags clear until the first conversion,
// which also raises the version from 1 to 2.
MessageStruct* NewRecord() {
  void* bytes = std::calloc(1, sizeof(MessageStruct));
  if (bytes == nullptr) throw std::bad_alloc();
  auto* record = static_cast<MessageStruct*>(bytes);
  record->version = 1;
  return record;
}

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

MessageObject::MessageObject() : targetType(kInvalidTargetType), record_(NewRecord()) {}

MessageObject::MessageObject(const MessageStruct& record)
    : targetType(Text(record.targetType)),
      targetAppletID(Text(record.targetAppletID)),
      targetAppletVersion(Text(record.targetAppletVersion)),
      targetInstanceID(Text(record.targetInstanceID)),
      sourceAppletID(Text(record.sourceAppletID)),
      sourceAppletVersion(Text(record.sourceAppletVersion)),
      sourceInstanceID(Text(record.sourceInstanceID)),
      messageName(Text(record.messageName)),
      payload(Text(record.payload)),
      isAsync(record.isAsync != 0),
      flag2(record.flag2 != 0),
      flag3(record.flag3 != 0),
      record_(NewRecord()) {
  // A version-1 record ends after flag3: nothing beyond it is read.
  if (record.version >= kMessageStructVersion) {
    // For a version-1 record these two keep their member defaults, "" and false.
    extraField = Text(record.extraField);
    flag4 = record.flag4 != 0;
  }
}

// Ends the life of any record pointer that convertToMessageStruct returned.
MessageObject::~MessageObject() { std::free(record_); }

// The copy gets a new buffer because sharing record_ would free it twice.
MessageObject::MessageObject(const MessageObject& other)
    : targetType(other.targetType),
      targetAppletID(other.targetAppletID),
      targetAppletVersion(other.targetAppletVersion),
      targetInstanceID(other.targetInstanceID),
      sourceAppletID(other.sourceAppletID),
      sourceAppletVersion(other.sourceAppletVersion),
      sourceInstanceID(other.sourceInstanceID),
      extraField(other.extraField),
      messageName(other.messageName),
      payload(other.payload),
      isAsync(other.isAsync),
      flag2(other.flag2),
      flag3(other.flag3),
      flag4(other.flag4),
      record_(NewRecord()) {}

// record_ is left out on purpose. A record converted earlier may now point at released string
// storage, so convert again after assigning.
MessageObject& MessageObject::operator=(const MessageObject& other) {
  if (this == &other) return *this;
  targetType = other.targetType;
  targetAppletID = other.targetAppletID;
  targetAppletVersion = other.targetAppletVersion;
  targetInstanceID = other.targetInstanceID;
  sourceAppletID = other.sourceAppletID;
  sourceAppletVersion = other.sourceAppletVersion;
  sourceInstanceID = other.sourceInstanceID;
  extraField = other.extraField;
  messageName = other.messageName;
  payload = other.payload;
  isAsync = other.isAsync;
  flag2 = other.flag2;
  flag3 = other.flag3;
  flag4 = other.flag4;
  return *this;
}

// Returns the same buffer on each call, so a second conversion overwrites the first record.
// Although const, it writes to that buffer, so two threads must not convert one object at once.
MessageStruct* MessageObject::convertToMessageStruct() const {
  MessageStruct* record = record_;
  record->version = kMessageStructVersion;
  record->targetType = targetType.c_str();
  record->targetAppletID = targetAppletID.c_str();
  record->targetAppletVersion = targetAppletVersion.c_str();
  record->targetInstanceID = targetInstanceID.c_str();
  record->sourceAppletID = sourceAppletID.c_str();
  record->sourceAppletVersion = sourceAppletVersion.c_str();
  record->sourceInstanceID = sourceInstanceID.c_str();
  record->messageName = messageName.c_str();
  record->payload = payload.c_str();
  record->isAsync = isAsync ? 1 : 0;
  record->flag2 = flag2 ? 1 : 0;
  record->flag3 = flag3 ? 1 : 0;
  record->extraField = extraField.c_str();
  record->flag4 = flag4 ? 1 : 0;
  return record;
}

}  // namespace VaskSDK
