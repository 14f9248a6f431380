// The binary interface between the parties of the applet protocol: the installer (the host), the applet
// platform's core library and the applets the core loads. Each party is a separate module with its own copy of the
// SDK; only the records and function forms below cross between them (64-bit, little-endian, natural alignment).
//
// Every module of the protocol exports three C entry points of the forms below: "initialize" (once, after loading),
// "processMessage" (for each message sent to the module) and "finalize" (once, with "", before unloading).
//
// Thread rules: plain records; whoever fills one keeps it unchanged while the receiver reads it. Ownership: the
// strings a record points at belong to the sender; a reply belongs to the party that made it until the receiver
// calls the free function handed with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/application_log_hook.h"

namespace VaskSDK {

// One message as it crosses between modules. `version` 1: the record ends after `flag3` (88 bytes may be all there
// is); 2: `extraField` and `flag4` follow. The flags are bytes: any value other than 0 is set.
struct MessageStruct {
  int32_t version;
  const char* targetType;  // "Core", "Applet" or "CmdCtr"
  const char* targetAppletID;
  const char* targetAppletVersion;
  const char* targetInstanceID;
  const char* sourceAppletID;
  const char* sourceAppletVersion;
  const char* sourceInstanceID;
  const char* messageName;
  const char* payload;
  uint8_t isAsync;  // the sender does not wait for a reply
  uint8_t flag2;
  uint8_t flag3;
  const char* extraField;  // version 2 only
  uint8_t flag4;           // version 2 only
};

static_assert(offsetof(MessageStruct, version) == 0);
static_assert(offsetof(MessageStruct, targetType) == 8);
static_assert(offsetof(MessageStruct, targetAppletID) == 16);
static_assert(offsetof(MessageStruct, targetAppletVersion) == 24);
static_assert(offsetof(MessageStruct, targetInstanceID) == 32);
static_assert(offsetof(MessageStruct, sourceAppletID) == 40);
static_assert(offsetof(MessageStruct, sourceAppletVersion) == 48);
static_assert(offsetof(MessageStruct, sourceInstanceID) == 56);
static_assert(offsetof(MessageStruct, messageName) == 64);
static_assert(offsetof(MessageStruct, payload) == 72);
static_assert(offsetof(MessageStruct, isAsync) == 80);
static_assert(offsetof(MessageStruct, flag2) == 81);
static_assert(offsetof(MessageStruct, flag3) == 82);
static_assert(offsetof(MessageStruct, extraField) == 88);
static_assert(offsetof(MessageStruct, flag4) == 96);
static_assert(sizeof(MessageStruct) == 104);

// The bytes a version-1 record has: everything up to and including `flag3`.
inline constexpr size_t kMessageStructVersion1Size = offsetof(MessageStruct, flag3) + 1;
inline constexpr int32_t kMessageStructVersion = 2;

// The receivers a message can name in targetType.
inline constexpr char kTargetTypeCore[] = "Core";
inline constexpr char kTargetTypeApplet[] = "Applet";
inline constexpr char kTargetTypeCommandTarget[] = "CmdCtr";

// Releases a reply handed over with it; called exactly once per reply, by the receiver, after copying it.
using ReplyFreeFunction = bool (*)(const void* reply);
// A party's message function: takes a message and a free-function slot (null on entry), returns a NUL-terminated
// reply (null counts as ""). When the slot is set on return, the receiver calls it on the reply.
using MessageFunction = const char* (*)(const MessageStruct* message, ReplyFreeFunction* freeSlot);

// What a host hands a module when it initialises it.
struct InitializationStructure {
  uint64_t reserved;                 // neither set by the host nor read by the SDK
  MessageFunction messageFunction;   // the host's message function
  ApplicationLogHookFn logFunction;  // the process's log function
  void* hostPointer3;                // left null by this host
  void* hostPointer4;                // left null by this host
};

static_assert(offsetof(InitializationStructure, messageFunction) == 8);
static_assert(offsetof(InitializationStructure, logFunction) == 16);
static_assert(offsetof(InitializationStructure, hostPointer3) == 24);
static_assert(offsetof(InitializationStructure, hostPointer4) == 32);

// The entry points of a module and their names.
using InitializeEntryPoint = int (*)(const char* xml, InitializationStructure* init);
using ProcessMessageEntryPoint = MessageFunction;
using FinalizeEntryPoint = int (*)(const char* text);

inline constexpr char kInitializeEntryPointName[] = "initialize";
inline constexpr char kProcessMessageEntryPointName[] = "processMessage";
inline constexpr char kFinalizeEntryPointName[] = "finalize";
// What "initialize" and "finalize" answer on success.
inline constexpr int kEntryPointSuccess = 1;

}  // namespace VaskSDK
