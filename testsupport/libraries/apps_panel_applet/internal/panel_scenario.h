// What the stand-in apps panel plays once the host's "ProcessCommandLine" starts a product install:
// "scenario.xml" in the applet's folder.
//
//   <scenario context="KBRC_1.0">                 what ${context} stands for in payloads (the host's sapCode_version)
//     <send name="UpdateUI" delayMilliseconds="0"> a message to the host, after the delay
//       <xmldata>...${context}...</xmldata>        its payload: the one child element, as text
//     </send>
//     <expect name="UserAction" timeoutMilliseconds="30000">   waits for the next message of that name the host
//       <on buttonClicked="primary">...steps...</on>             sent ("UserAction" or "proxyCredentialsUpdated",
//       <on componentMode="cancel">...steps...</on>              any of them without a name); the first <on> whose
//       <on>...steps...</on>                                     attributes all equal "//<attribute>" in its
//       <timeout>...steps...</timeout>                           payload runs; <timeout> when none came in time
//     </expect>
//     <repeat count="100">...steps...</repeat>     the steps, count times
//     <install product="LMDEMO" version="1.0.0" folder="Morva/Lumera Demo" root="">   installs the product below
//       <failed>...steps...</failed>                <root>/opt/<folder> (product_install.h; not as root: through
//     </install>                                   the install helper, below its own root); when it cannot, the
//                                                  <failed> steps run and the scenario ends
//     <end/>                                       the scenario ends here
//   </scenario>
//
// An expect that no branch matches ends the scenario. Unknown elements are skipped.
//
// Thread rules: read once, then only read. Ownership: plain values.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace apps_panel_stand_in {

inline constexpr char kScenarioFileName[] = "scenario.xml";
inline constexpr char kContextPlaceholder[] = "${context}";

struct Step;

struct Branch {
  std::map<std::string, std::string> match;  // XPath "//<name>" of the payload must equal the value
  std::vector<Step> steps;
};

struct Step {
  enum class Kind { kSend, kExpect, kRepeat, kInstall, kEnd };

  Kind kind = Kind::kEnd;
  std::string name;     // kSend: the message; kExpect: the awaited message ("" any)
  std::string payload;  // kSend
  int delayMilliseconds = 0;
  int timeoutMilliseconds = 30000;
  int count = 1;  // kRepeat
  std::vector<Step> steps;      // kRepeat
  std::vector<Branch> branches; // kExpect
  std::vector<Step> onTimeout;  // kExpect
  std::string product;          // kInstall: the product, its version, its folder below <root>/opt, the root
  std::string version;
  std::string folder;
  std::string root;
  std::vector<Step> onFailure;  // kInstall
};

struct Scenario {
  bool loaded = false;
  std::vector<Step> steps;
};

// The scenario in the file; not loaded when there is no such file or it does not parse.
Scenario ReadScenario(const std::string& path);

}  // namespace apps_panel_stand_in
