#include "download_engine/dle_analyzer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "download_engine/tests/engine_sandbox.h"

namespace {

// Samples a download whose speed the test sets, one sample per second of its own clock.
class SyntheticDownload : public DLEAnalyzerSource {
 public:
  uint64_t bytesReceivedInRun() override { return bytes; }
  uint64_t pendingWriterJobs() override { return writerJobs; }
  void sendAnalyzerStatistics(const DLEAnalyzerStatistics& statistics) override {
    sent.push_back(statistics.divergenceLabel);
  }
  int64_t nowSeconds() override { return now; }

  // One second at `speed` (1000 bytes per second units), then a sample.
  void second(DLEAnalyzer& analyzer, uint64_t speed) {
    ++now;
    bytes += speed * 1000;
    analyzer.sampleDLEState();
  }
  // Enough seconds at one speed that every speed and every average in the rings is that speed.
  void settle(DLEAnalyzer& analyzer, uint64_t speed) {
    for (int i = 0; i < 2 * DLEAnalyzer::kRingSize + 1; ++i) second(analyzer, speed);
  }

  uint64_t bytes = 0;
  int64_t now = 1000;
  uint64_t writerJobs = 0;
  std::vector<std::string> sent;
};

constexpr uint64_t kSpeed = 1000;

struct Transition {
  const char* name;
  int32_t from;
  uint64_t nextSpeed;
  int32_t action;
  int32_t state;
};

void PrintTo(const Transition& row, std::ostream* out) { *out << row.name; }

class AnalyzerTransitions : public ::testing::TestWithParam<Transition> {};

// From a steady speed decided once (so the previous average is that speed), the speed moves and the analyser
// decides again from the given state.
TEST_P(AnalyzerTransitions, DecidesFromStateAndDivergence) {
  enginetest::Sandbox sandbox;
  const Transition& row = GetParam();
  SyntheticDownload download;
  DLEAnalyzer analyzer(&download);
  download.settle(analyzer, kSpeed);
  bool valid = false;
  analyzer.calculateNextAction(valid);
  ASSERT_TRUE(valid);
  ASSERT_EQ(analyzer.previousAverage(), kSpeed);
  analyzer.setLastAction(row.from);
  download.settle(analyzer, row.nextSpeed);
  const int32_t action = analyzer.calculateNextAction(valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(action, row.action);
  EXPECT_EQ(analyzer.getState(), row.state);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnalyzerTransitions,
    ::testing::Values(Transition{"FasterWhileDamping", DAMP, 2 * kSpeed, DAMP, DAMP},
                      Transition{"FasterWhileSteady", NOP, 2 * kSpeed, EXCITE, EXCITE},
                      Transition{"FasterWhileExciting", EXCITE, 2 * kSpeed, EXCITE, EXCITE},
                      Transition{"FasterAfterProbeUp", PROBE_EXCITE, 2 * kSpeed, EXCITE, EXCITE},
                      Transition{"FasterAfterProbeDown", PROBE_DAMP, 2 * kSpeed, DAMP, DAMP},
                      Transition{"SlowerWhileDamping", DAMP, kSpeed / 2, EXCITE, EXCITE},
                      Transition{"SlowerWhileSteady", NOP, kSpeed / 2, DAMP, DAMP},
                      Transition{"SlowerWhileExciting", EXCITE, kSpeed / 2, DAMP, DAMP},
                      Transition{"SlowerAfterProbeUp", PROBE_EXCITE, kSpeed / 2, DAMP, NOP},
                      Transition{"SlowerAfterProbeDown", PROBE_DAMP, kSpeed / 2, EXCITE, NOP},
                      Transition{"SameWhileDamping", DAMP, kSpeed, DAMP, DAMP},
                      Transition{"SameWhileSteady", NOP, kSpeed, NOP, NOP},
                      Transition{"SameWhileExciting", EXCITE, kSpeed, NOP, NOP},
                      Transition{"SameAfterProbeUp", PROBE_EXCITE, kSpeed, DAMP, NOP},
                      Transition{"SameAfterProbeDown", PROBE_DAMP, kSpeed, DAMP, DAMP}),
    [](const ::testing::TestParamInfo<Transition>& info) { return std::string(info.param.name); });

TEST(DLEAnalyzer, SteadySpeedProbesDownFirstThenUpAlternately) {
  enginetest::Sandbox sandbox;
  SyntheticDownload download;
  DLEAnalyzer analyzer(&download);
  download.settle(analyzer, kSpeed);
  bool valid = false;
  EXPECT_EQ(analyzer.calculateNextAction(valid), EXCITE);  // from the start state a first speed adds a thread
  EXPECT_EQ(analyzer.calculateNextAction(valid), NOP);     // exciting, steady: steady
  EXPECT_EQ(analyzer.calculateNextAction(valid), NOP);     // stability count 1
  EXPECT_EQ(analyzer.calculateNextAction(valid), DAMP);    // count 2: the first probe goes down
  EXPECT_EQ(analyzer.getState(), PROBE_DAMP);
  analyzer.setLastAction(NOP);
  EXPECT_EQ(analyzer.calculateNextAction(valid), NOP);     // the probe started the count again
  EXPECT_EQ(analyzer.calculateNextAction(valid), EXCITE);  // the next one goes up  // the next one goes up
  EXPECT_EQ(analyzer.getState(), PROBE_EXCITE);
}

TEST(DLEAnalyzer, WriterBacklogRemovesAThreadWhateverTheSpeed) {
  enginetest::Sandbox sandbox;
  SyntheticDownload download;
  DLEAnalyzer analyzer(&download);
  download.second(analyzer, kSpeed);
  download.second(analyzer, 9 * kSpeed);  // far from steady
  bool valid = false;
  download.writerJobs = DLEAnalyzer::kWriterBacklogLimit - 1;
  EXPECT_EQ(analyzer.calculateNextAction(valid), NOP);
  EXPECT_FALSE(valid);
  download.writerJobs = DLEAnalyzer::kWriterBacklogLimit;
  EXPECT_EQ(analyzer.calculateNextAction(valid), DAMP);
  EXPECT_TRUE(valid);
  EXPECT_EQ(analyzer.getState(), DAMP);
}

TEST(DLEAnalyzer, UnsteadySpeedDecidesNothingAndKeepsItsState) {
  enginetest::Sandbox sandbox;
  SyntheticDownload download;
  DLEAnalyzer analyzer(&download);
  download.settle(analyzer, kSpeed);
  bool valid = false;
  analyzer.calculateNextAction(valid);
  const int32_t state = analyzer.getState();
  download.second(analyzer, 20 * kSpeed);
  EXPECT_EQ(analyzer.calculateNextAction(valid), NOP);
  EXPECT_FALSE(valid);
  EXPECT_EQ(analyzer.getState(), state);
  EXPECT_EQ(analyzer.previousAverage(), kSpeed);
}

TEST(DLEAnalyzer, SamplesInOneSecondCountAsNoSpeed) {
  enginetest::Sandbox sandbox;
  SyntheticDownload download;
  DLEAnalyzer analyzer(&download);
  download.second(analyzer, kSpeed);
  download.second(analyzer, kSpeed);
  const uint64_t oneSample = analyzer.currentAverage();
  download.bytes += kSpeed * 1000;
  analyzer.sampleDLEState();  // same second: speed 0 in the ring
  EXPECT_LT(analyzer.currentAverage(), oneSample);
}

}  // namespace
