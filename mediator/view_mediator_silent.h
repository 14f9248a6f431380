// ViewMediatorSilent: the view mediator of a process without pages, the elevated child and a silent run. It owns
// no window: messages for the page go to the other process through the message gateway (packet 3, the from-view
// flag false), where that process's mediator shows them; page messages forwarded by the other process (packet 2)
// run through the common dispatcher. The other slots keep the base behaviour: no window to show, hide or quit,
// no sign-in screen, no proxy to set in a view, and empty localised texts (the analytics labels are empty here).
//
// Page messages that act on the user's session are not taken from the other process: opening links, files and
// the browser ("openurl", "openFileURL", "openUrlInBrowser", "searchPelisInBrowser", "learnMoreClicked"), the SMS
// request ("sendSMS") and the location chooser ("locationChangeClicked"). They belong to the interactive process,
// which runs them itself; arriving here they are dropped with a WARN (run as root they would open the user's files
// as root, and the chooser would wait for a main loop that waits for the channel).
//
// Thread rules: sendMessageToView from any thread; onMessageFromView on the gateway's reader. Ownership: the
// application context owns the mediator; the gateway is the context's.
#pragma once

#include <string>

#include "mediator/view_mediator_base.h"

class ViewMediatorSilent : public ViewMediatorBase {
 public:
  explicit ViewMediatorSilent(MediatorContext& context);
  ~ViewMediatorSilent() override;

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void onMessageFromView(const std::string& name, const std::string& data) override;
};
