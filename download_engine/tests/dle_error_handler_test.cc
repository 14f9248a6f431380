#include "download_engine/dle_error_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "download_engine/dle_file_util.h"
#include "download_engine/tests/engine_sandbox.h"
#include "platform/fakes/disk_space_fake.h"
#include "testsupport/test_files.h"

namespace {

InternalErrorPacket Packet(int32_t type, int64_t code = 0, const std::string& message = "") {
  InternalErrorPacket packet;
  packet.type = type;
  packet.code = code;
  packet.message = message;
  return packet;
}

class DLEErrorHandlerTest : public ::testing::Test {
 protected:
  enginetest::Sandbox sandbox;  // the engine log goes into a private folder
};

TEST_F(DLEErrorHandlerTest, EachTypeGivesItsPublicErrorActionAndResumability) {
  struct Row {
    const char* name;
    int32_t type;
    int64_t code;
    int32_t errorType;
    int32_t action;
    bool resumable;
  };
  const Row rows[] = {
      {"no error", 0, 0, ERROR_NONE, 7, true},
      {"file system, access denied", 1, 13, ERROR_WRITE_PERMISSION, 0, true},
      {"file system, unknown code", 1, 5, ERROR_FILE_HANDLING, 0, false},
      {"write permission", 2, 0, ERROR_WRITE_PERMISSION, 0, true},
      {"disk full", 3, 0, ERROR_OUTPUT_DISK_FULL, 0, true},
      {"not retried 4", 4, 0, ERROR_HTTP_FAILURE, 2, false},
      {"http not retried", 5, 500, ERROR_HTTP_FAILURE, 2, false},
      {"not found", 6, 404, ERROR_HTTP_INVALID_URL, 2, false},
      {"unreachable", 7, 0, ERROR_NETWORK_UNAVAILABLE, 1, true},
      {"connection", 8, 0, ERROR_SERVER_UNRESPONSIVE, 1, true},
      {"time-out", 9, 0, ERROR_SERVER_UNRESPONSIVE, 1, true},
      {"401", 10, 401, ERROR_CLIENT_AUTHENTICATION_REQUIRED, 2, false},
      {"407", 11, 407, ERROR_PROXY_AUTHENTICATION_REQUIRED, 0, true},
      {"intermittent 12", 12, 0, ERROR_HTTP_FAILURE, 1, true},
      {"back-off", 13, 503, ERROR_HTTP_FAILURE, 5, true},
      {"intermittent 14", 14, 0, ERROR_HTTP_FAILURE, 1, true},
      {"not retried 15", 15, 0, ERROR_HTTP_FAILURE, 2, false},
      {"dead connections", 16, 503, ERROR_SERVER_UNRESPONSIVE, 0, true},
      {"not retried 17", 17, 0, ERROR_HTTP_FAILURE, 2, false},
      {"segment validation", 18, 417, ERROR_DOWNLOAD_FILE_INVALID, 1, true},
      {"outside the table", 19, 0, ERROR_HTTP_FAILURE, 2, false},
      {"negative type", -3, 0, ERROR_HTTP_FAILURE, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DLEErrorHandler handler;
    EXPECT_EQ(handler.processErrorPacket(Packet(row.type, row.code, "message")), row.action);
    ErrorStruct error;
    handler.getLastErrorPacket(error);
    EXPECT_EQ(error.errorType, row.errorType);
    EXPECT_EQ(error.recoveryAction, row.action);
    EXPECT_EQ(error.isResumable, row.resumable);
    EXPECT_EQ(error.extendedErrorCode, row.code);
  }
}

TEST_F(DLEErrorHandlerTest, ThirteenthConnectionErrorPausesAndTheFourteenthCountsFromOne) {
  for (int32_t type : {8, 9, 12, 14}) {
    SCOPED_TRACE(type);
    DLEErrorHandler handler;
    for (int i = 1; i <= 12; ++i) ASSERT_EQ(handler.processErrorPacket(Packet(type)), 1) << i;
    EXPECT_EQ(handler.processErrorPacket(Packet(type)), 0);
    EXPECT_EQ(handler.countOf(type), 0);
    EXPECT_EQ(handler.processErrorPacket(Packet(type)), 1);
    EXPECT_EQ(handler.countOf(type), 1);
  }
}

TEST_F(DLEErrorHandlerTest, DeliveredDataClearsIntermittentCountsButNotServerUnreachable) {
  DLEErrorHandler handler;
  for (int i = 0; i < 12; ++i) {
    handler.processErrorPacket(Packet(8));
    handler.processErrorPacket(Packet(7));
  }
  handler.resetIntermitentErrors();
  EXPECT_EQ(handler.countOf(8), 0);
  EXPECT_EQ(handler.processErrorPacket(Packet(8)), 1);
  // The unreachable count survives the delivery: the 13th pauses, and so does every one after it.
  EXPECT_EQ(handler.processErrorPacket(Packet(7)), 0);
  EXPECT_EQ(handler.processErrorPacket(Packet(7)), 0);
  handler.resetErrorStates();
  EXPECT_EQ(handler.processErrorPacket(Packet(7)), 1);
}

TEST_F(DLEErrorHandlerTest, BackOffWaitsTenToFourteenThenThirtyToThirtyNineOrTheLongerRetryAfterThenPauses) {
  for (int run = 0; run < 40; ++run) {
    DLEErrorHandler handler;
    ErrorStruct error;
    ASSERT_EQ(handler.processErrorPacket(Packet(13)), 5);
    handler.getLastErrorPacket(error);
    EXPECT_GE(error.waitSeconds, 10);
    EXPECT_LE(error.waitSeconds, 14);
    ASSERT_EQ(handler.processErrorPacket(Packet(13)), 5);
    handler.getLastErrorPacket(error);
    EXPECT_GE(error.waitSeconds, 30);
    EXPECT_LE(error.waitSeconds, 39);
    EXPECT_EQ(handler.processErrorPacket(Packet(13)), 0);
  }
  DLEErrorHandler handler;
  InternalErrorPacket packet = Packet(13);
  packet.retryAfterSeconds = 50;
  handler.processErrorPacket(packet);
  ErrorStruct error;
  handler.getLastErrorPacket(error);
  EXPECT_EQ(error.waitSeconds, 50);
}

TEST_F(DLEErrorHandlerTest, ASegmentFailingValidationElevenTimesIsFatalWhileOthersAreUnaffected) {
  DLEErrorHandler handler;
  InternalErrorPacket three = Packet(18, 417);
  three.segmentIndex = 3;
  InternalErrorPacket four = Packet(18, 417);
  four.segmentIndex = 4;
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(handler.processErrorPacket(three), 1) << i;
    ASSERT_EQ(handler.processErrorPacket(four), 1) << i;
  }
  handler.resetErrorStates();  // per-segment counts survive it
  EXPECT_EQ(handler.processErrorPacket(three), 2);
  ErrorStruct error;
  handler.getLastErrorPacket(error);
  EXPECT_EQ(error.errorType, ERROR_DOWNLOAD_FILE_INVALID);
  EXPECT_TRUE(error.isResumable);
  EXPECT_EQ(handler.segmentCountOf(3), 0);
  EXPECT_EQ(handler.segmentCountOf(4), 10);
}

TEST_F(DLEErrorHandlerTest, PlatformCodesBecomePublicErrorsWithThePathWhereItHelps) {
  struct Row {
    const char* name;
    int64_t code;
    int32_t errorType;
    bool withPath;
    bool resumable;
  };
  const Row rows[] = {
      {"access denied", 13, ERROR_WRITE_PERMISSION, true, true},
      {"access denied, second form", 513, ERROR_WRITE_PERMISSION, true, true},
      {"bad path", 514, ERROR_BAD_PATH_NAME, true, true},
      {"disk full", 10020, ERROR_OUTPUT_DISK_FULL, true, true},
      {"unknown", 26, ERROR_FILE_HANDLING, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ErrorStruct error;
    error.recoveryAction = 3;
    DLEErrorHandler::getErrorPktFromPlatformErrorCodes(row.code, error, "/some/where");
    EXPECT_EQ(error.errorType, row.errorType);
    EXPECT_EQ(error.extendedErrorCode, row.code);
    EXPECT_EQ(error.recoveryAction, 0);
    EXPECT_EQ(error.isResumable, row.resumable);
    EXPECT_EQ(error.errorMessage.find("/some/where") != std::string::npos, row.withPath);
  }
}

// The public error a failed open of `path` ends in.
int32_t ErrorTypeOfFailedOpen(const std::string& path) {
  DleTimings timings;
  timings.fileOpenRetryDelay = std::chrono::milliseconds(0);
  DLEFileUtil file(timings);
  if (file.init(path)) return 1;
  ErrorStruct fileError = file.getLastError();
  ErrorStruct error;
  DLEErrorHandler::getErrorPktFromPlatformErrorCodes(fileError.extendedErrorCode, error, path);
  return error.errorType;
}

TEST_F(DLEErrorHandlerTest, RealFailuresEndInTheirPublicErrors) {
  const std::string folder = sandbox.Join("shared");
  std::filesystem::create_directories(folder);
  chmod(sandbox.folder().c_str(), 0755);
  chmod(folder.c_str(), 0755);
  const std::string readOnly = folder + "/read-only.bin";
  testsupport::WriteFile(readOnly, "data");
  chmod(readOnly.c_str(), 0444);
  if (geteuid() == 0) {
    // Root may write anything: the refusal is seen by an unprivileged child.
    EXPECT_EQ(testsupport::RunAsUser([&] { return -ErrorTypeOfFailedOpen(readOnly); }), -ERROR_WRITE_PERMISSION);
  } else {
    EXPECT_EQ(ErrorTypeOfFailedOpen(readOnly), ERROR_WRITE_PERMISSION);
  }
  EXPECT_EQ(ErrorTypeOfFailedOpen(folder + "/missing/file.bin"), ERROR_BAD_PATH_NAME);
  // A running executable cannot be opened for writing (ETXTBSY), which has no public error of its own.
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  DleTimings timings;
  timings.fileOpenRetryDelay = std::chrono::milliseconds(0);
  DLEFileUtil file(timings);
  ASSERT_FALSE(file.init(self));
  ErrorStruct error;
  DLEErrorHandler::getErrorPktFromPlatformErrorCodes(file.getLastError().extendedErrorCode, error, self);
  EXPECT_EQ(error.errorType, ERROR_FILE_HANDLING);
  EXPECT_EQ(error.errorMessage.find(self), std::string::npos);
}

TEST_F(DLEErrorHandlerTest, AFailureWithoutErrnoIsJudgedByTheFreeSpace) {
  platform::FakeDiskSpace disk;
  const std::string path = sandbox.Join("file.bin");
  disk.free = 100;
  EXPECT_EQ(DLEErrorHandler::mapMacExceptionIntoFileHandlePELKErrorCodes(path, "", 100), 10020);
  disk.free = 101;
  EXPECT_EQ(DLEErrorHandler::mapMacExceptionIntoFileHandlePELKErrorCodes(path, "", 100), 10030);
  disk.freeError = EIO;
  EXPECT_EQ(DLEErrorHandler::mapMacExceptionIntoFileHandlePELKErrorCodes(path, "", 100), 10030);
  EXPECT_EQ(DLEErrorHandler::fileErrorCode(ENOSPC, path, 100), 10020);
}

}  // namespace
