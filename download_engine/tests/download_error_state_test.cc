/*
 * Exercises DownloadErrorState as a store of pending error packets that handleNextError works off
 * one type per call, until kNoError reports that none is left. It also checks the two ways pending
 * packets are discarded, and the calls that set the last error directly.
 */
#include "download_engine/download_error_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "download_engine/fakes/short_dle_timings.h"

namespace {

InternalErrorPacket Packet(int32_t type, int64_t code = 0) {
  InternalErrorPacket packet;
  packet.type = type;
  packet.code = code;
  return packet;
}

TEST(DownloadErrorStateTest, TheErrorStepTakesTheLowestPendingTypeAndRemovesItWhole) {
  DownloadErrorState state(dle_fakes::ShortDleTimings());
  state.addErrorPacket(Packet(INTERNAL_ERROR_HTTP_INTERMITTENT));
  state.addErrorPacket(Packet(INTERNAL_ERROR_TIMEOUT));
  state.addErrorPacket(Packet(INTERNAL_ERROR_TIMEOUT));
  // Taking min and max keeps the test independent of which constant has the smaller value.
  const int32_t lowest = std::min<int32_t>(INTERNAL_ERROR_HTTP_INTERMITTENT, INTERNAL_ERROR_TIMEOUT);
  const int32_t highest = std::max<int32_t>(INTERNAL_ERROR_HTTP_INTERMITTENT, INTERNAL_ERROR_TIMEOUT);
  std::vector<int32_t> types;
  // Three packets give two entries because both timeouts leave in one step; a type that stayed
  // pending would keep this loop from ending.
  for (;;) {
    ErrorStruct error;
    int32_t type = -1;
    if (state.handleNextError(error, type) == DLERecoveryAction::kNoError) break;
    types.push_back(type);
  }
  EXPECT_EQ(types, (std::vector<int32_t>{lowest, highest}));
}

TEST(DownloadErrorStateTest, DeliveredDataDropsOnlyThePendingIntermittentPackets) {
  DownloadErrorState state(dle_fakes::ShortDleTimings());
  for (int32_t type : {INTERNAL_ERROR_TIMEOUT, INTERNAL_ERROR_HTTP_UNPARSABLE, INTERNAL_ERROR_HTTP_INTERMITTENT,
                       INTERNAL_ERROR_CONNECTION, INTERNAL_ERROR_FILE_SYSTEM}) {
    state.addErrorPacket(Packet(type));
  }
  // Four of the five queued types go, leaving the file system error as the only one to handle.
  state.endIntermittentRun();
  ErrorStruct error;
  int32_t type = -1;
  EXPECT_NE(state.handleNextError(error, type), DLERecoveryAction::kNoError);
  EXPECT_EQ(type, INTERNAL_ERROR_FILE_SYSTEM);
  EXPECT_EQ(state.handleNextError(error, type), DLERecoveryAction::kNoError);
}

TEST(DownloadErrorStateTest, ANewRunStartsWithNoPendingPacketAndAPacketDecidedNowIsTheLastError) {
  DownloadErrorState state(dle_fakes::ShortDleTimings());
  state.addErrorPacket(Packet(INTERNAL_ERROR_FILE_SYSTEM));
  state.resetForRun();
  ErrorStruct error;
  int32_t type = -1;
  EXPECT_EQ(state.handleNextError(error, type), DLERecoveryAction::kNoError);

  state.processErrorNow(Packet(INTERNAL_ERROR_FILE_SYSTEM, 13));
  EXPECT_EQ(state.getLastError().extendedErrorCode, 13);
  // This replaces the error recorded just above, so the last error now carries the new type and
  // message.
  state.setPELKErrorState(ERROR_INVALID_CONFIGURATION, "target object is null", 0, true);
  EXPECT_EQ(state.getLastError().errorType, ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(state.getLastError().errorMessage, "target object is null");
}

}  // namespace
