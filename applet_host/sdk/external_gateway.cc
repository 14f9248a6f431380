/*
 * Keeps copies of the host's pointers, so the initialisation structure need not outlive
 * registerHost, and lends outgoing messages to the host function.
 */
#include "applet_host/sdk/external_gateway.h"

#include "applet_host/sdk/applet_message_output.h"

namespace VaskSDK {

bool ExternalGateway::registerHost(const InitializationStructure* init) {
  if (init == nullptr) return false;
  messageFunction_ = init->messageFunction;
  logFunction_ = init->logFunction;
  hostPointer3_ = init->hostPointer3;
  hostPointer4_ = init->hostPointer4;
  return true;
}

std::string ExternalGateway::sendMessage(const MessageObject& message) const {
  if (messageFunction_ == nullptr) return std::string();
  ReplyFreeFunction freeFunction = nullptr;
  // The record points into message, which must stay unchanged until the host function returns.
  const char* reply = messageFunction_(message.convertToMessageStruct(), &freeFunction);
  return TakeReply(reply, freeFunction);
}

}  // namespace VaskSDK
