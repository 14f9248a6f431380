// MessageGatewayMac: obtaining root rights and starting the elevated copy of the installer, for
// MessageGateway::InitMessageGateway (message_gateway.h). The administrator's authorisation starts the privileged helper for this
// process, the helper is blessed (it answers), and it is asked to start the installer's own executable as root with
// "--pipename=", "--locale=" and, when given, "--test=". When the helper cannot do it, the copy is started through
// the elevation tool directly (platform/elevation.h), which asks the user a second time.
//
// Thread rules: called on the thread that runs InitMessageGateway; blocks while the prompt is shown and until the
// helper answers. No state of its own.
#pragma once

#include <string>
#include <vector>

class HelperToolCommunicator;
class WorkflowContext;

// What the operations work on: the message gateway's context, helper tool client and pipe name.
struct ElevatedChildGateway {
  WorkflowContext& context;
  HelperToolCommunicator& helperTool;
  std::string pipeName;
};

class MessageGatewayMac {
 public:
  // True when the elevated copy was started (by the helper or by the fallback).
  static bool launchElevatedChild(const ElevatedChildGateway& gateway);
  // True when the authorisation was granted and the helper blessed (an installer started as root).
  static bool authorizeAndBless(const ElevatedChildGateway& gateway);

  // The elevated copy's arguments, in order.
  static std::vector<std::string> elevatedChildArguments(const ElevatedChildGateway& gateway);
};
