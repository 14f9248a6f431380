/*
 * The two halves of handing a reply between modules. GetOutput pairs a heap copy with the function
 * that frees it, so the allocation goes back to the runtime that made it; TakeReply copies first
 * and frees second.
 */
#include "applet_host/sdk/applet_message_output.h"

#include <cstdlib>
#include <cstring>

namespace VaskSDK {
namespace {

constexpr char kEmptyReply[] = "";

bool FreeReplyCopy(const void* reply) {
  std::free(const_cast<void*>(reply));
  return true;
}

}  // namespace

const char* AppletMessageOutput::GetOutput(ReplyFreeFunction* freeSlot) const {
  if (freeSlot != nullptr) *freeSlot = nullptr;
  if (rawText != nullptr) return rawText;
  if (text.empty() || freeSlot == nullptr) return kEmptyReply;
  // The extra byte holds the terminator, so "true" takes 5 bytes.
  const size_t size = text.size() + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy == nullptr) return kEmptyReply;
  std::memcpy(copy, text.c_str(), size);
  *freeSlot = &FreeReplyCopy;
  return copy;
}

std::string TakeReply(const char* reply, ReplyFreeFunction freeFunction) {
  if (reply == nullptr) return std::string();
  std::string copy(reply);
  if (freeFunction != nullptr) freeFunction(reply);
  return copy;
}

}  // namespace VaskSDK
