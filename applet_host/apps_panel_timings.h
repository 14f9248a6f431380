// Every delay of the apps-panel host, with the system's values; tests shorten them.
//
// Thread rules: a plain value, copied into its user at construction.
#pragma once

#include <chrono>

struct AppsPanelTimings {
  // The extraction-progress thread sleeps this long per pass and moves the bar on after this many passes: one
  // percent about every 30 seconds while the panel extracts.
  std::chrono::milliseconds extractionPassDelay{10};
  int extractionPassesPerTick = 3000;
};
