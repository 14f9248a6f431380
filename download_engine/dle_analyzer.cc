/*
 * Measures the download speed and turns it into thread decisions. sampleDLEState picks the ring
 * slot and sampleDownloadSpeed fills it; calculateNextAction looks at the writer backlog first,
 * and only below the limit compares the averaged speed with that of the last valid decision. The
 * state left by one decision selects how the next reads the same change in speed, so one object
 * has to serve the whole run, with a sample taken before each decision.
 */
#include "download_engine/dle_analyzer.h"

#include <ctime>

#include "download_engine/dle_logger.h"

namespace {

constexpr char kPositive[] = "Positive Divergence";
constexpr char kNegative[] = "negative Divergence";
constexpr char kEqual[] = "Equal Divergence";

}  // namespace

const char* AdaptiveActionName(int32_t action) {
  switch (action) {
    case DAMP:
      return "DAMP";
    case EXCITE:
      return "EXCITE";
    case PROBE_EXCITE:
      return "PROBE_EXCITE";
    case PROBE_DAMP:
      return "PROBE_DAMP";
    default:
      return "NOP";
  }
}

int64_t DLEAnalyzerSource::nowSeconds() { return static_cast<int64_t>(time(nullptr)); }

DLEAnalyzer::DLEAnalyzer(DLEAnalyzerSource* measured) : source(measured) {}

void DLEAnalyzer::sampleDLEState() {
  // The position starts at the last slot, so the first sample lands in slot 0. Once eight samples
  // are in, each new one replaces the oldest.
  ringPosition = (ringPosition + 1) % kRingSize;
  if (sampleCount < kRingSize) ++sampleCount;
  sampleDownloadSpeed(sampleCount);
}

void DLEAnalyzer::sampleDownloadSpeed(int32_t count) {
  const uint64_t bytes = source->bytesReceivedInRun();
  const int64_t now = source->nowSeconds();
  uint64_t speed = 0;
  // The first sample only sets the baseline and records speed 0. A later sample within the same
  // second also records 0 but leaves the baseline alone, so its bytes count in the next sample
  // that has time to divide by.
  if (lastSampleTime == 0) {
    lastSampleTime = now;
    bytesAtLastSample = bytes;
  } else if (now != lastSampleTime) {
    const uint64_t elapsed = static_cast<uint64_t>(now > lastSampleTime ? now - lastSampleTime : lastSampleTime - now);
    // 3,000,000 bytes over 2 seconds give 1500.
    speed = (bytes - bytesAtLastSample) / elapsed / 1000;
    lastSampleTime = now;
    bytesAtLastSample = bytes;
  }
  const uint64_t n = count > 0 ? static_cast<uint64_t>(count) : 1;
  const int p = ringPosition;
  // Adds the new value and drops the one it replaces, so the ring needs no rescan. The unsigned
  // difference may wrap, but the sum still comes out right modulo 2^64.
  speedSum += speed - speedRing[p];
  speedRing[p] = speed;
  averageSpeed = speedSum / n;

  averageSum += averageSpeed - averageRing[p];
  averageSquareSum += averageSpeed * averageSpeed - averageRing[p] * averageRing[p];
  averageRing[p] = averageSpeed;
  averageMean = averageSum / n;
  averageSquareMean = averageSquareSum / n;
  // Unsigned on purpose: a negative difference from the integer divisions wraps and counts as unsteady.
  variance = averageSquareMean - averageMean * averageMean;
}

int32_t DLEAnalyzer::calculateNextAction(bool& valid) {
  valid = false;
  secondAction = NOP;
  if (source->pendingWriterJobs() >= kWriterBacklogLimit) {
    // The backlog overrides the speed. Setting the state to DAMP also makes the next speed
    // decision continue from a removal, while the previous average stays that of the last speed
    // decision.
    queueOk = false;
    state = DAMP;
    valid = true;
    return DAMP;
  }
  queueOk = true;
  const int32_t action = getActionWithRespectToDownloadSpeed(valid);
  valid = decisionValid;
  return valid ? action : NOP;
}

int32_t DLEAnalyzer::getActionWithRespectToDownloadSpeed(bool& valid) {
  const uint64_t limit = static_cast<uint64_t>(static_cast<double>(averageMean) * 0.1);
  // Compares squares to avoid a root: the speed is steady when its deviation is at most a tenth of
  // the mean. A mean of 1000 gives limit 100 and accepts a variance up to 10000.
  decisionValid = variance <= limit * limit;
  valid = decisionValid;
  if (!decisionValid) return NOP;

  const double factor = (state == PROBE_EXCITE || state == PROBE_DAMP) ? 0.05 : 0.1;
  // The dead band around the previous average, halved after a probe so that a smaller effect
  // shows. With previous 1000 it is 100: 1101 is growth, 899 a fall, and 900 to 1100 equal; after
  // a probe the band is 50.
  const uint64_t delta = static_cast<uint64_t>(static_cast<double>(previousAverageSpeed) * factor);
  const uint64_t current = averageSpeed;
  const uint64_t previous = previousAverageSpeed;
  int32_t action = NOP;
  int32_t next = state;
  if (previous + delta < current) {
    divergenceLabel = kPositive;
    stabilityCount = 0;
    // Growth confirms the last direction: if removing a thread helped, another is removed,
    // otherwise one is added.
    action = next = (state == DAMP || state == PROBE_DAMP) ? DAMP : EXCITE;
  } else if (current + delta < previous) {
    divergenceLabel = kNegative;
    stabilityCount = 0;
    // Both tables are indexed by state, in the order DAMP, NOP, EXCITE, PROBE_EXCITE, PROBE_DAMP.
    // A fall reverses the last move, and a failed probe returns to NOP.
    static constexpr int32_t kActions[] = {EXCITE, DAMP, DAMP, DAMP, EXCITE};
    static constexpr int32_t kStates[] = {EXCITE, DAMP, DAMP, NOP, NOP};
    // setLastAction accepts any number, so a state outside the tables is read as NOP.
    const int32_t s = (state >= DAMP && state <= PROBE_DAMP) ? state : NOP;
    action = kActions[s];
    next = kStates[s];
  } else {
    divergenceLabel = kEqual;
    if (state == NOP) {
      ++stabilityCount;
      dleLogger::getCurrentLogger()->trace("the stability count is %d", stabilityCount);
    } else {
      stabilityCount = 0;
    }
    switch (state) {
      case DAMP:
      case PROBE_DAMP:
        next = DAMP;
        action = DAMP;
        break;
      case NOP:
        // Two equal decisions in a row in NOP are needed before a probe. lastProbe then alternates
        // the direction; it starts as PROBE_EXCITE, so the first probe is downwards.
        if (stabilityCount < 2) {
          next = NOP;
          action = NOP;
        } else if (lastProbe != PROBE_EXCITE) {
          next = lastProbe = PROBE_EXCITE;
          action = EXCITE;
          dleLogger::getCurrentLogger()->trace("probe exciting the system - %d", stabilityCount);
          stabilityCount = 0;
        } else {
          next = lastProbe = PROBE_DAMP;
          action = DAMP;
          dleLogger::getCurrentLogger()->trace("probe damping the system - %d", stabilityCount);
          stabilityCount = 0;
        }
        break;
      case EXCITE:
        next = NOP;
        action = NOP;
        break;
      case PROBE_EXCITE:
        next = NOP;
        // The extra thread brought no gain, so it is taken away again.
        action = DAMP;
        break;
      default:
        next = NOP;
        action = NOP;
        break;
    }
  }
  // Reached only by valid decisions, so a change that builds up over unsteady samples is still
  // measured from the last steady average.
  previousAverageSpeed = current;
  state = next;
  lastDecisionState = next;
  return action;
}

void DLEAnalyzer::sendAnalyticsData() {
  DLEAnalyzerStatistics statistics;
  statistics.currentAverage = averageSpeed;
  statistics.previousAverage = previousAverageSpeed;
  statistics.variance = variance;
  statistics.lastDecisionState = AdaptiveActionName(lastDecisionState);
  statistics.secondAction = AdaptiveActionName(secondAction);
  statistics.queueOk = AdaptiveActionName(queueOk ? NOP : DAMP);
  statistics.divergenceLabel = divergenceLabel.c_str();
  statistics.decisionValid = decisionValid;
  source->sendAnalyzerStatistics(statistics);
}
