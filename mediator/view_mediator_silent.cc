#include "mediator/view_mediator_silent.h"

#include "mediator/mediator_context.h"
#include "ui/ui_log.h"
#include "workflow/message_gateway.h"

namespace {

constexpr char kTag[] = "ViewMediatorSilent";
constexpr char kDropped[] = "Dropping %s from the other process: it runs in the user's own process.";

}  // namespace

ViewMediatorSilent::ViewMediatorSilent() = default;

ViewMediatorSilent::~ViewMediatorSilent() { finishBackgroundWork(); }

void ViewMediatorSilent::sendMessageToView(const std::string& name, const std::string& data) {
  MediatorContext* context = RegisteredMediatorContext();
  if (context == nullptr || context->gateway() == nullptr) return;
  context->gateway()->sendMessageToOtherViewMediator(name, data, false);
}

void ViewMediatorSilent::onMessageFromView(const std::string& name, const std::string& data) {
  if (actsOnUserSession(name)) {
    ui::UiLog(quil::QUIL_LOG_WARN, kTag, kDropped, name.c_str());
    return;
  }
  processMessageFromView(name, data);
}
