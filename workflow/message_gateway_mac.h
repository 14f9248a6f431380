// MessageGatewayMac: obtaining root rights and starting the elevated copy of the installer, for
// MessageGateway::InitMessageGateway (message_gateway.h). The administrator's authorisation starts the privileged helper for this
// process, the helper is blessed (it answers), and it is asked to start the installer's own executable as root with
// "--pipename=", "--locale=" and, when given, "--test=". When the helper cannot do it, the copy is started through
// the elevation tool directly (platform/elevation.h), which asks the user a second time. That start is not yet the
// administrator's answer: the answer is that the copy connects, which only the gateway sees, or that the tool's run
// ends first (dismissed, refused, or the copy ended); the gateway waits for it and has fallbackAnswered log it.
//
// Thread rules: called on the thread that runs InitMessageGateway; blocks while the prompt is shown and until the
// helper answers. No state of its own.
#pragma once

#include <string>
#include <vector>

#include "platform/elevation.h"

class HelperToolCommunicator;
class WorkflowContext;

// The elevated copy's command line, in this order (the test flags only when this process was given them).
inline constexpr char kPipeNameArgument[] = "--pipename=";
inline constexpr char kLocaleArgument[] = "--locale=";
inline constexpr char kTestArgument[] = "--test=";
// The product installer library the ESD installer carries beside itself ("resources/MorvaHARN.so"), handed to the
// helper as the one file to place where the elevated copy looks for it.
inline constexpr char kEsdResourcesFolder[] = "resources";
inline constexpr char kHarnLibraryName[] = "MorvaHARN.so";

// What the operations work on: the message gateway's context, helper tool client and pipe name.
struct ElevatedChildGateway {
  WorkflowContext& context;
  HelperToolCommunicator& helperTool;
  std::string pipeName;
};

// What came of launchElevatedChild.
struct ElevatedChildStart {
  bool started = false;             // the helper started the copy, or the elevation tool was started for it
  bool awaitsAnswer = false;        // started through the elevation tool: the administrator's answer is to come
  platform::PrivilegedRun toolRun;  // that start, when it awaits its answer
  platform::ElevationOutcome failure;  // when not started: the status and cause of the refusal
};

class MessageGatewayMac {
 public:
  // Starts the elevated copy (by the helper or by the fallback).
  static ElevatedChildStart launchElevatedChild(const ElevatedChildGateway& gateway);
  // The fallback's answer once the gateway knows it: true when the copy connected; otherwise the outcome of the
  // tool's run (which has then ended, or not connected in time) goes into `start.failure`. Logs either way.
  static bool fallbackAnswered(const ElevatedChildGateway& gateway, bool connected, ElevatedChildStart& start);
  // True when the authorisation was granted and the helper blessed (an installer started as root).
  static bool authorizeAndBless(const ElevatedChildGateway& gateway);

  // The elevated copy's arguments, in order.
  static std::vector<std::string> elevatedChildArguments(const ElevatedChildGateway& gateway);
};
