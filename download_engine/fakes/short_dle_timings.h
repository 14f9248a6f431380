// The download engine's waits shortened for tests: every poll, sleep, retry pause and back-off in milliseconds (or
// none), the read slice at 50 ms. Limits keep the engine's values: stalls, idle times, the connect time-out, the
// wait for a response's head, tries and retry counts; a test about one of them sets it by name on the copy it gets,
// as it does for a wait it wants otherwise:
//
//   DleTimings timings = dle_fakes::ShortDleTimings();
//   timings.singleStreamStall = 300ms;
//   SetDleTimingsForTesting(timings);
//
// Thread rules: no state; any thread.
#pragma once

#include <chrono>

#include "download_engine/dle_timings.h"

namespace dle_fakes {

inline DleTimings ShortDleTimings() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  DleTimings t;
  t.readSleep = milliseconds(1);
  t.workerPoll = milliseconds(2);
  t.poolPoll = milliseconds(1);
  t.poolStartSpacing = milliseconds(0);
  t.jobStopPoll = milliseconds(1);
  t.fileOpenRetryDelay = milliseconds(1);
  t.fileCreateDelays[0] = t.fileCreateDelays[1] = t.fileCreateDelays[2] = milliseconds(0);
  t.fileExtendRetryStep = milliseconds(1);
  t.sizeRetrySleep = milliseconds(1);
  t.probeRetrySleep = milliseconds(1);
  t.pumpSlice = milliseconds(50);
  t.headSlicesPerCall = 200;  // a head still waits the engine's 10 s: a loaded machine answers a probe late
  t.droppedConnectionSleep = milliseconds(1);
  t.cancelWaitPoll = milliseconds(1);
  t.monitorTick = milliseconds(2);
  t.monitorPausedSleep = milliseconds(2);
  t.progressInterval = milliseconds(20);
  t.errorInterval = milliseconds(20);
  t.backoffFirst = seconds(0);
  t.backoffFirstSpread = 0;
  t.backoffLater = seconds(0);
  t.backoffLaterSpread = 0;
  t.clientPoll = milliseconds(1);
  return t;
}

}  // namespace dle_fakes
