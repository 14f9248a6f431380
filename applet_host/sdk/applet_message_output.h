// Replies of the applet protocol: the holder a handler fills (AppletMessageOutput) and hands to the other module
// with GetOutput, and the one rule by which a party takes a reply it was handed (TakeReply).
//
// Thread rules: one thread at a time per output. Ownership: a reply GetOutput copies belongs to the receiver until
// it calls the free function GetOutput put in its slot; rawText is never released by the SDK.
#pragma once

#include <string>

#include "applet_host/sdk/message_struct.h"

namespace VaskSDK {

struct AppletMessageOutput {
  std::string text;
  const char* rawText = nullptr;  // when set, handed out as it is: it must outlive the receiver's copy

  // The reply for the other module. The slot is set to null first; then rawText when set; else a malloc'd copy of
  // a non-empty text, with the slot set to the function that frees it; else a static "". With a null slot there is
  // no way to hand a copy over, so only rawText or "" is returned.
  const char* GetOutput(ReplyFreeFunction* freeSlot) const;
};

// Copies a reply a module handed over ("" for null) and then, when freeFunction is set, calls it on the reply once.
std::string TakeReply(const char* reply, ReplyFreeFunction freeFunction);

}  // namespace VaskSDK
