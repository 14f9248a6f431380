// DLEAnalyzer: the adaptive thread count's measurements and decisions. Once per adaptive step the manager takes a
// sample of the bytes received so far; the analyser keeps the speeds (1000 bytes per second, whole seconds) and
// their running averages in two rings of eight, and decides whether one more or one fewer downloader thread would
// help: it keeps adding threads while the speed grows, removes one when the speed falls, probes once up and once
// down after a steady spell, and always removes one when the writer falls behind (501 pending writer jobs).
//
// Thread rules: one analyser lives on the monitor thread for one run of the monitor loop. Ownership: the source
// is not owned.
#pragma once

#include <cstdint>
#include <string>

#include "download_engine/dle_records.h"

enum adaptiveAction : int32_t { DAMP = 0, NOP = 1, EXCITE = 2, PROBE_EXCITE = 3, PROBE_DAMP = 4 };

// The name of an action or state; any other value is "NOP".
const char* AdaptiveActionName(int32_t action);

// What the analyser measures and where its statistics go.
class DLEAnalyzerSource {
 public:
  virtual ~DLEAnalyzerSource() = default;
  // The download's bytes received in this run.
  virtual uint64_t bytesReceivedInRun() = 0;
  virtual uint64_t pendingWriterJobs() = 0;
  virtual void sendAnalyzerStatistics(const DLEAnalyzerStatistics& statistics) = 0;
  // Seconds since the epoch.
  virtual int64_t nowSeconds();
};

class DLEAnalyzer {
 public:
  static constexpr int kRingSize = 8;
  static constexpr uint64_t kWriterBacklogLimit = 501;

  explicit DLEAnalyzer(DLEAnalyzerSource* source);

  void sampleDLEState();
  void sampleDownloadSpeed(int32_t count);
  // An adaptive action; `valid` tells whether a decision was taken (else the action is NOP).
  int32_t calculateNextAction(bool& valid);
  int32_t getActionWithRespectToDownloadSpeed(bool& valid);
  void setLastAction(int32_t action) { state = action; }
  void sendAnalyticsData();

  int32_t getState() const { return state; }
  uint64_t currentAverage() const { return averageSpeed; }
  uint64_t previousAverage() const { return previousAverageSpeed; }
  uint64_t getVariance() const { return variance; }
  int32_t getStabilityCount() const { return stabilityCount; }
  const std::string& divergence() const { return divergenceLabel; }

 private:
  int32_t state = EXCITE;
  int32_t ringPosition = kRingSize - 1;
  int32_t sampleCount = 0;
  int32_t lastDecisionState = NOP;
  int32_t secondAction = NOP;
  bool queueOk = true;
  uint64_t speedRing[kRingSize] = {};
  uint64_t averageRing[kRingSize] = {};
  int64_t lastSampleTime = 0;
  std::string divergenceLabel;
  bool decisionValid = false;
  uint64_t bytesAtLastSample = 0;
  uint64_t speedSum = 0;
  uint64_t averageSpeed = 0;
  uint64_t averageSum = 0;
  uint64_t averageSquareSum = 0;
  uint64_t averageMean = 0;
  uint64_t averageSquareMean = 0;
  uint64_t variance = 0;
  uint64_t previousAverageSpeed = 0;
  int32_t stabilityCount = 0;
  int32_t lastProbe = PROBE_EXCITE;
  DLEAnalyzerSource* source;
};
