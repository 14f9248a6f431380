/*
 * Relays page messages between two processes: outgoing ones go to the gateway, and incoming ones
 * reach the common dispatcher unless they act on the user's session.
 */
#include "mediator/view_mediator_silent.h"

#include "app/application_context_interface.h"
#include "foundation/tagged_log.h"
#include "mediator/mediator_context.h"
#include "workflow/message_gateway.h"

namespace {

constexpr char kTag[] = "ViewMediatorSilent";
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};
constexpr char kDropped[] = "Dropping %s from the other process: it runs in the user's own process.";

}  // namespace

ViewMediatorSilent::ViewMediatorSilent(MediatorContext& context) : ViewMediatorBase(context) {}

// Called here, not left to the base destructor, because work still finishing may send messages,
// and this class's sendMessageToView override is gone once this body ends.
ViewMediatorSilent::~ViewMediatorSilent() { finishBackgroundWork(); }

void ViewMediatorSilent::sendMessageToView(const std::string& name, const std::string& data) {
  // Without a gateway the message is dropped without a log line.
  if (context_.gateway() == nullptr) return;
  context_.gateway()->sendMessageToOtherViewMediator(name, data, false);
}

void ViewMediatorSilent::onMessageFromView(const std::string& name, const std::string& data) {
  if (actsOnUserSession(name)) {
    Log(quil::QUIL_LOG_WARN, kDropped, name.c_str());
    return;
  }
  processMessageFromView(name, data);
}
