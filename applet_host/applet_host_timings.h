// Every delay of the applet host's message manager, with the system's values; tests shorten them.
//
// Thread rules: a plain value, copied into its user at construction.
#pragma once

#include <chrono>

struct AppletHostTimings {
  // Once the apps panel is loaded, the host waits for its first answer: it reports each progress step from
  // firstPanelWaitStep to lastPanelWaitStep (percent) and then waits up to panelWaitStepDelay, ending as soon as
  // the panel answers.
  int firstPanelWaitStep = 5;
  int lastPanelWaitStep = 10;
  std::chrono::milliseconds panelWaitStepDelay{10000};
};
