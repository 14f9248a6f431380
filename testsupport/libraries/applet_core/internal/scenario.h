// What the stand-in core is told to do: "scenario.xml" beside the core (success defaults when it is absent).
//
//   <scenario>
//     <initialize result="1" delayMilliseconds="0"/>     what "initialize" answers, after how long
//     <replies kind="allocated"/>                          "allocated" (malloc'd, with a free function) or "static"
//     <applicationVersion>6.3.0.20</applicationVersion>   the reply to "GetCurrentApplicationVersion"
//     <loadApplet reply="notXml"/>                         "LoadApplet" fails: "notXml" or "noInstanceID"
//     <hostCall on="SetPersonGuid" targetType="Applet" targetAppletID="LMIM" sourceAppletID="AppsPanel_BL"
//               messageName="..." payload="..."/>        after a message of that name (or "initialize"), the core
//                                                          sends this to the host from a thread of its own
//   </scenario>
//
// Thread rules: read once by "initialize", then only read. Ownership: plain values.
#pragma once

#include <string>
#include <vector>

namespace applet_core_stand_in {

inline constexpr char kScenarioFileName[] = "scenario.xml";
inline constexpr char kOnInitialize[] = "initialize";

struct HostCall {
  std::string on;
  std::string targetType;
  std::string targetAppletID;
  std::string sourceAppletID;
  std::string messageName;
  std::string payload;
};

struct Scenario {
  enum class LoadReply { kLoad, kNotXml, kNoInstanceID };

  int initializeResult = 1;
  int initializeDelayMilliseconds = 0;
  bool staticReplies = false;
  std::string applicationVersion = "6.3.0.20";
  LoadReply loadReply = LoadReply::kLoad;
  std::vector<HostCall> hostCalls;
};

// The scenario in the file; the defaults when there is no such file or it does not parse.
Scenario ReadScenario(const std::string& path);

}  // namespace applet_core_stand_in
