// A message of the applet protocol as the parties build and read it: an object that owns its strings, and its
// conversion to and from the plain record that crosses between modules (message_struct.h).
//
// Thread rules: one thread at a time per object. Ownership: the object owns its strings and the record buffer that
// convertToMessageStruct fills; that record points into the object and lives as long as the object and its
// strings stay unchanged.
#pragma once

#include <string>

#include "applet_host/sdk/message_struct.h"

namespace VaskSDK {

inline constexpr char kInvalidTargetType[] = "Invalid";

class MessageObject {
 public:
  // targetType "Invalid", the other strings empty, isAsync false, flag2 true, flag3 and flag4 false.
  MessageObject();
  // Copies the record's strings (null gives ""); extraField and flag4 only from a record of version 2 or more.
  explicit MessageObject(const MessageStruct& record);
  ~MessageObject();
  // Copies and moves take the strings and flags; each object keeps a record buffer of its own.
  MessageObject(const MessageObject& other);
  MessageObject& operator=(const MessageObject& other);

  // Fills the object's own record (version 2, pointers at this object's strings) and returns it; never freed by
  // the caller.
  MessageStruct* convertToMessageStruct() const;

  std::string targetType;
  std::string targetAppletID;
  std::string targetAppletVersion;
  std::string targetInstanceID;
  std::string sourceAppletID;
  std::string sourceAppletVersion;
  std::string sourceInstanceID;
  std::string extraField;
  std::string messageName;
  std::string payload;
  bool isAsync = false;
  bool flag2 = true;
  bool flag3 = false;
  bool flag4 = false;

 private:
  MessageStruct* record_;  // malloc'd, zero-filled, freed with free
};

}  // namespace VaskSDK
