/*
 * Sends messages through a gateway to a plain C-style host function and checks what crosses in
 * both directions. The host function takes its orders from one global script and writes what it
 * saw back into it, because a function pointer carries no state; each test therefore resets the
 * script first. A reply may come with a function to free it, and the gateway has to call that once
 * after copying the text.
 */
#include "applet_host/sdk/external_gateway.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using VaskSDK::ExternalGateway;
using VaskSDK::InitializationStructure;
using VaskSDK::MessageObject;
using VaskSDK::MessageStruct;
using VaskSDK::ReplyFreeFunction;

// What the host function of these tests saw and how it answers.
struct HostScript {
  enum class Answer { kNull, kStatic, kAllocated } answer = Answer::kNull;
  int calls = 0;
  int frees = 0;
  const void* lastAllocated = nullptr;
  const void* lastFreed = nullptr;
  std::string seenName;
  std::string seenPayload;
  bool slotWasNull = false;
};
HostScript g_host;

// Keeps the address before freeing, so that the test can compare it with the one handed out.
bool HostFree(const void* reply) {
  ++g_host.frees;
  g_host.lastFreed = reply;
  std::free(const_cast<void*>(reply));
  return true;
}

const char* HostFunction(const MessageStruct* message, ReplyFreeFunction* freeSlot) {
  ++g_host.calls;
  // Reads the slot before anything is written to it. The gateway must pass a real slot holding
  // null, or a reply without a free function would seem to have one.
  g_host.slotWasNull = *freeSlot == nullptr;
  g_host.seenName = message->messageName;
  g_host.seenPayload = message->payload;
  switch (g_host.answer) {
    case HostScript::Answer::kNull: return nullptr;
    case HostScript::Answer::kStatic: return "static reply";
    case HostScript::Answer::kAllocated: {
      // Memory from strdup has to go back through free, which is what HostFree does.
      char* copy = strdup("allocated reply");
      g_host.lastAllocated = copy;
      *freeSlot = &HostFree;
      return copy;
    }
  }
  return nullptr;
}

TEST(ExternalGatewayTest, BeforeAHostIsRegisteredNothingIsCalled) {
  g_host = HostScript();
  ExternalGateway gateway;
  MessageObject message;
  message.messageName = "Ping";
  EXPECT_EQ(gateway.sendMessage(message), "");
  // A refused registration leaves the gateway without a host, so the send after it gives an empty
  // reply too.
  EXPECT_FALSE(gateway.registerHost(nullptr));
  EXPECT_EQ(gateway.sendMessageToHost(message), "");
  EXPECT_EQ(g_host.calls, 0);
}

TEST(ExternalGatewayTest, RepliesAreCopiedAndFreedOnceWhenTheHostSaysSo) {
  struct Case {
    const char* name;
    HostScript::Answer answer;
    const char* reply;
    int frees;
  } cases[] = {
      {"null reply", HostScript::Answer::kNull, "", 0},
      {"reply without a free function", HostScript::Answer::kStatic, "static reply", 0},
      {"reply with a free function", HostScript::Answer::kAllocated, "allocated reply", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_host = HostScript();
    g_host.answer = c.answer;
    InitializationStructure init{0xdead, &HostFunction, nullptr, nullptr, nullptr};
    ExternalGateway gateway;
    ASSERT_TRUE(gateway.registerHost(&init));
    EXPECT_EQ(gateway.hostMessageFunction(), &HostFunction);
    MessageObject message;
    message.messageName = "GetUserProfileXml";
    message.payload = "<data/>";
    EXPECT_EQ(gateway.sendMessage(message), c.reply);
    EXPECT_EQ(g_host.calls, 1);
    EXPECT_TRUE(g_host.slotWasNull);
    EXPECT_EQ(g_host.seenName, "GetUserProfileXml");
    EXPECT_EQ(g_host.seenPayload, "<data/>");
    EXPECT_EQ(g_host.frees, c.frees);
    if (c.frees == 1) {
      // Compares addresses only; the memory behind both is already freed and must not be read.
      EXPECT_EQ(g_host.lastFreed, g_host.lastAllocated);
    }
  }
}

}  // namespace
