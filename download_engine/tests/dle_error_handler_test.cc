/*
 * Checks how DLEErrorHandler turns an internal error packet into a recovery action and a public
 * ErrorStruct, and how repeated errors change that action. A packet goes in through
 * processErrorPacket, which returns the action, and getLastErrorPacket then gives the public error
 * for it. The counts live in the handler, so a test that must start from zero makes a new one. The
 * last tests cover the static mapping from platform codes to public errors, first with given
 * codes, then with real failed opens through DLEFileUtil, and finally with a faked amount of free
 * space.
 */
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

namespace Action = DLERecoveryAction;

// Leaves the segment index and the Retry-After value at their defaults; tests that need them set
// them on the returned packet.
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
    // For file system errors the code picks the public error: 13 becomes ERROR_WRITE_PERMISSION
    // and can be resumed, while 5 becomes ERROR_FILE_HANDLING and cannot.
    int64_t code;
    int32_t errorType;
    int32_t action;
    // Listed separately because it does not follow from the action: kPause goes with true for a
    // full disk and with false for an unknown file system code.
    bool resumable;
  };
  // The last two rows hold types the handler has no entry for, one of them negative. They must end
  // in the general HTTP failure, so a type cannot be used as an index without a range check.
  const Row rows[] = {
      {"no error", INTERNAL_ERROR_NONE, 0, ERROR_NONE, Action::kNoError, true},
      {"file system, access denied", INTERNAL_ERROR_FILE_SYSTEM, 13, ERROR_WRITE_PERMISSION, Action::kPause, true},
      {"file system, unknown code", INTERNAL_ERROR_FILE_SYSTEM, 5, ERROR_FILE_HANDLING, Action::kPause, false},
      {"write permission", INTERNAL_ERROR_WRITE_PERMISSION, 0, ERROR_WRITE_PERMISSION, Action::kPause, true},
      {"disk full", INTERNAL_ERROR_DISK_FULL, 0, ERROR_OUTPUT_DISK_FULL, Action::kPause, true},
      {"not retried 4", INTERNAL_ERROR_NOT_RETRIED, 0, ERROR_HTTP_FAILURE, Action::kFatalCheckServer, false},
      {"http not retried", INTERNAL_ERROR_HTTP_NOT_RETRIED, 500, ERROR_HTTP_FAILURE, Action::kFatalCheckServer, false},
      {"not found", INTERNAL_ERROR_NOT_FOUND, 404, ERROR_HTTP_INVALID_URL, Action::kFatalCheckServer, false},
      {"unreachable", INTERNAL_ERROR_SERVER_UNREACHABLE, 0, ERROR_NETWORK_UNAVAILABLE, Action::kRetry, true},
      {"connection", INTERNAL_ERROR_CONNECTION, 0, ERROR_SERVER_UNRESPONSIVE, Action::kRetry, true},
      {"time-out", INTERNAL_ERROR_TIMEOUT, 0, ERROR_SERVER_UNRESPONSIVE, Action::kRetry, true},
      {"401", INTERNAL_ERROR_HTTP_401, 401, ERROR_CLIENT_AUTHENTICATION_REQUIRED, Action::kFatalCheckServer, false},
      {"407", INTERNAL_ERROR_HTTP_407, 407, ERROR_PROXY_AUTHENTICATION_REQUIRED, Action::kPause, true},
      {"intermittent 12", INTERNAL_ERROR_HTTP_INTERMITTENT, 0, ERROR_HTTP_FAILURE, Action::kRetry, true},
      {"back-off", INTERNAL_ERROR_BACKOFF, 503, ERROR_HTTP_FAILURE, Action::kWaitThenResume, true},
      {"intermittent 14", INTERNAL_ERROR_HTTP_UNPARSABLE, 0, ERROR_HTTP_FAILURE, Action::kRetry, true},
      {"not retried 15", INTERNAL_ERROR_REDIRECT_LOOP, 0, ERROR_HTTP_FAILURE, Action::kFatalCheckServer, false},
      {"dead connections", INTERNAL_ERROR_DEAD_CONNECTIONS, 503, ERROR_SERVER_UNRESPONSIVE, Action::kPause, true},
      {"not retried 17", INTERNAL_ERROR_HTTP_OTHER, 0, ERROR_HTTP_FAILURE, Action::kFatalCheckServer, false},
      {"segment validation", INTERNAL_ERROR_SEGMENT_VALIDATION, 417, ERROR_DOWNLOAD_FILE_INVALID, Action::kRetry, true},
      {"outside the table", INTERNAL_ERROR_NOT_INITIALISED, 0, ERROR_HTTP_FAILURE, Action::kFatalCheckServer, false},
      {"negative type", -3, 0, ERROR_HTTP_FAILURE, Action::kFatalCheckServer, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new handler for each row makes every packet the first of its type. With shared counts,
    // rows of the same type would influence each other.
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
  for (int32_t type : {INTERNAL_ERROR_CONNECTION, INTERNAL_ERROR_TIMEOUT, INTERNAL_ERROR_HTTP_INTERMITTENT,
                       INTERNAL_ERROR_HTTP_UNPARSABLE}) {
    SCOPED_TRACE(type);
    DLEErrorHandler handler;
    // Twelve errors of one type are retried. ASSERT ends the test at the first wrong answer, since
    // the counts after it would mean nothing.
    for (int i = 1; i <= 12; ++i) ASSERT_EQ(handler.processErrorPacket(Packet(type)), Action::kRetry) << i;
    EXPECT_EQ(handler.processErrorPacket(Packet(type)), Action::kPause);
    // The error that pauses also clears its count, so a resumed download gets twelve fresh
    // retries: call 13 pauses and leaves 0, call 14 retries and leaves 1.
    EXPECT_EQ(handler.countOf(type), 0);
    EXPECT_EQ(handler.processErrorPacket(Packet(type)), Action::kRetry);
    EXPECT_EQ(handler.countOf(type), 1);
  }
}

TEST_F(DLEErrorHandlerTest, DeliveredDataClearsIntermittentCountsButNotServerUnreachable) {
  DLEErrorHandler handler;
  // Brings both counts to 12, one short of a pause, so that the next error of each type shows
  // whether its count was cleared.
  for (int i = 0; i < 12; ++i) {
    handler.processErrorPacket(Packet(INTERNAL_ERROR_CONNECTION));
    handler.processErrorPacket(Packet(INTERNAL_ERROR_SERVER_UNREACHABLE));
  }
  handler.resetIntermitentErrors();
  EXPECT_EQ(handler.countOf(INTERNAL_ERROR_CONNECTION), 0);
  // Without the reset this would be the thirteenth connection error and would pause.
  EXPECT_EQ(handler.processErrorPacket(Packet(INTERNAL_ERROR_CONNECTION)), Action::kRetry);
  // The unreachable count survives the delivery: the 13th pauses, and so does every one after it.
  EXPECT_EQ(handler.processErrorPacket(Packet(INTERNAL_ERROR_SERVER_UNREACHABLE)), Action::kPause);
  EXPECT_EQ(handler.processErrorPacket(Packet(INTERNAL_ERROR_SERVER_UNREACHABLE)), Action::kPause);
  // The full reset does clear the unreachable count, so the same error is retried again.
  handler.resetErrorStates();
  EXPECT_EQ(handler.processErrorPacket(Packet(INTERNAL_ERROR_SERVER_UNREACHABLE)), Action::kRetry);
}

TEST_F(DLEErrorHandlerTest, BackOffWaitsTenToFourteenThenThirtyToThirtyNineOrTheLongerRetryAfterThenPauses) {
  // The wait is known only as a range, so one run could miss a value outside it. Each run needs a
  // new handler because the third back-off in a row already pauses.
  for (int run = 0; run < 40; ++run) {
    DLEErrorHandler handler;
    ErrorStruct error;
    ASSERT_EQ(handler.processErrorPacket(Packet(INTERNAL_ERROR_BACKOFF)), Action::kWaitThenResume);
    handler.getLastErrorPacket(error);
    EXPECT_GE(error.waitSeconds, 10);
    EXPECT_LE(error.waitSeconds, 14);
    ASSERT_EQ(handler.processErrorPacket(Packet(INTERNAL_ERROR_BACKOFF)), Action::kWaitThenResume);
    handler.getLastErrorPacket(error);
    EXPECT_GE(error.waitSeconds, 30);
    EXPECT_LE(error.waitSeconds, 39);
    EXPECT_EQ(handler.processErrorPacket(Packet(INTERNAL_ERROR_BACKOFF)), Action::kPause);
  }
  DLEErrorHandler handler;
  InternalErrorPacket packet = Packet(INTERNAL_ERROR_BACKOFF);
  // 50 seconds is longer than the 10 to 14 of a first back-off, so the server's value is the one
  // reported.
  packet.retryAfterSeconds = 50;
  handler.processErrorPacket(packet);
  ErrorStruct error;
  handler.getLastErrorPacket(error);
  EXPECT_EQ(error.waitSeconds, 50);
}

TEST_F(DLEErrorHandlerTest, ASegmentFailingValidationElevenTimesIsFatalWhileOthersAreUnaffected) {
  DLEErrorHandler handler;
  InternalErrorPacket three = Packet(INTERNAL_ERROR_SEGMENT_VALIDATION, 417);
  three.segmentIndex = 3;
  InternalErrorPacket four = Packet(INTERNAL_ERROR_SEGMENT_VALIDATION, 417);
  four.segmentIndex = 4;
  // The two segments fail in turn, giving twenty failures of one type without a fatal result. The
  // limit must therefore be counted for each segment and not for the type.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(handler.processErrorPacket(three), Action::kRetry) << i;
    ASSERT_EQ(handler.processErrorPacket(four), Action::kRetry) << i;
  }
  handler.resetErrorStates();  // per-segment counts survive it
  // This is the eleventh failure of segment 3. Had the reset cleared its count, it would be the
  // first again and be retried.
  EXPECT_EQ(handler.processErrorPacket(three), Action::kFatalCheckServer);
  ErrorStruct error;
  handler.getLastErrorPacket(error);
  EXPECT_EQ(error.errorType, ERROR_DOWNLOAD_FILE_INVALID);
  // The action is fatal, yet the error still counts as resumable, as it does for a single failed
  // validation.
  EXPECT_TRUE(error.isResumable);
  // The fatal answer clears the count of the segment concerned; segment 4 keeps its ten.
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
  // 13 and 513 share one public error, but the extended code keeps the number that came in, so the
  // two can still be told apart.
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
    EXPECT_EQ(error.recoveryAction, Action::kPause);
    EXPECT_EQ(error.isResumable, row.resumable);
    // Compared with the flag in both directions: a missing path fails the first four rows, and a
    // path in the message fails the unknown one.
    EXPECT_EQ(error.errorMessage.find("/some/where") != std::string::npos, row.withPath);
  }
}

// The public error a failed open of `path` ends in.
int32_t ErrorTypeOfFailedOpen(const std::string& path) {
  DleTimings timings;
  // A failing open is tried again after a delay; zero keeps these expected failures quick.
  timings.fileOpenRetryDelay = std::chrono::milliseconds(0);
  DLEFileUtil file(timings);
  // An open that succeeds, which the callers do not expect, gives 1 in place of a public error.
  if (file.init(path)) return 1;
  ErrorStruct fileError = file.getLastError();
  ErrorStruct error;
  // The file object reports a platform code in extendedErrorCode, and this second step makes the
  // public error from it.
  DLEErrorHandler::getErrorPktFromPlatformErrorCodes(fileError.extendedErrorCode, error, path);
  return error.errorType;
}

TEST_F(DLEErrorHandlerTest, RealFailuresEndInTheirPublicErrors) {
  const std::string folder = sandbox.Join("shared");
  std::filesystem::create_directories(folder);
  // The child that runs without root rights must be able to pass through both folders. Otherwise
  // the open would fail because of a folder and not because of the file's own mode.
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
  // readlink adds no terminating NUL. The array starts as zeros and one byte is held back, so
  // `self` ends properly whatever the length.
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
  // Free space equal to the size asked for counts as full: 100 free for 100 gives 10020, and 101
  // free gives the general 10030.
  EXPECT_EQ(DLEErrorHandler::mapMacExceptionIntoFileHandlePELKErrorCodes(path, "", 100), 10020);
  disk.free = 101;
  EXPECT_EQ(DLEErrorHandler::mapMacExceptionIntoFileHandlePELKErrorCodes(path, "", 100), 10030);
  // When the free space cannot be read, the failure is not put down to a full disk.
  disk.freeError = EIO;
  EXPECT_EQ(DLEErrorHandler::mapMacExceptionIntoFileHandlePELKErrorCodes(path, "", 100), 10030);
  // With a real errno the free space does not matter: ENOSPC gives 10020 although the fake still
  // holds 101 and a read error.
  EXPECT_EQ(DLEErrorHandler::fileErrorCode(ENOSPC, path, 100), 10020);
}

}  // namespace
