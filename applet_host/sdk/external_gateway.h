// The callbacks a host handed a party when it initialised it (InitializationStructure), and the sending of a
// message through the host's message function.
//
// Thread rules: registerHost runs while the party is set up, before messages are sent; sending may then run on any
// thread (the host function must allow that). Ownership: the host pointers are the host's.
#pragma once

#include <string>

#include "applet_host/sdk/message_object.h"
#include "applet_host/sdk/message_struct.h"

namespace VaskSDK {

class ExternalGateway {
 public:
  ExternalGateway() = default;

  // Keeps the four host pointers that follow the reserved word; false for null.
  bool registerHost(const InitializationStructure* init);

  // Sends the message to the host's message function and returns its reply under TakeReply's rule; "" without a
  // registered message function.
  std::string sendMessage(const MessageObject& message) const;
  std::string sendMessageToHost(const MessageObject& message) const { return sendMessage(message); }

  MessageFunction hostMessageFunction() const { return messageFunction_; }
  ApplicationLogHookFn logFunction() const { return logFunction_; }

 private:
  MessageFunction messageFunction_ = nullptr;
  ApplicationLogHookFn logFunction_ = nullptr;
  void* hostPointer3_ = nullptr;
  void* hostPointer4_ = nullptr;
};

}  // namespace VaskSDK
