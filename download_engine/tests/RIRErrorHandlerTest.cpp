/*
 * Checks how reported errors become one of the actions retry, wait and retry, pause or fatal, and
 * when repeated errors change that action. Packet() builds the input, processErrorPacket() counts
 * it and returns the action, and the stored ErrorStruct is read back afterwards. The counts live
 * in the handler, so a test that needs them at zero for each case creates a handler of its own.
 * The later tests cover the mapping of platform codes and the choice between a full disk and a
 * general file error, with stub functions in place of the real quota and free-space queries.
 */
#include "download_engine/RIRErrorHandler.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "download_engine/RIRFileUtil.h"
#include "support/FakeClock.h"
#include "support/Sandbox.h"

namespace {

// Whatever a test leaves out is 0: no server code, no Retry-After and segment 0. The message is
// fixed, so a test can check that it reaches the stored error unchanged.
InternalErrorPacket Packet(int32_t type, uint64_t code = 0, uint64_t retryAfter = 0, uint64_t segment = 0) {
  InternalErrorPacket p;
  p.type = type;
  p.code = code;
  p.retryAfterSeconds = retryAfter;
  p.message = "m";
  p.segmentIndex = segment;
  return p;
}

class RIRErrorHandlerTest : public ::testing::Test {
 protected:
  kivo::test::Sandbox sandbox;
  kivo::test::FakeClock clock;
  // GoogleTest builds a new fixture for each test, so the counts of one test do not reach the
  // next.
  RIRErrorHandler handler;

  // Returns a copy of the error stored by the latest packet; a further packet does not change a
  // copy taken earlier.
  ErrorStruct last() {
    ErrorStruct e;
    handler.getLastErrorPacket(e);
    return e;
  }
};

TEST_F(RIRErrorHandlerTest, FirstPacketOfEachCategory) {
  // The error type alone does not tell the action: -40 occurs with retry, wait and fatal. In this
  // table the fatal rows are exactly those that cannot be resumed. The unknown type 99 is treated
  // as a fatal -40 error.
  struct Case {
    int32_t type;
    int32_t errorType;
    ErrorAction action;
    bool resumable;
  } cases[] = {
      {ERROR_NONE, 0, ERROR_ACTION_NONE, true},
      {ERROR_ACCESS_DENIED, -20, ERROR_ACTION_PAUSE, true},
      {ERROR_DISK_FULL, -30, ERROR_ACTION_PAUSE, true},
      {4, -40, ERROR_ACTION_FATAL, false},
      {ERROR_HTTP_GENERIC, -40, ERROR_ACTION_FATAL, false},
      {ERROR_HTTP_NOT_FOUND, -4, ERROR_ACTION_FATAL, false},
      {ERROR_HTTP_SERVER_UNREACHABLE, -50, ERROR_ACTION_RETRY, true},
      {ERROR_HTTP_CONNECTION_ERR, -45, ERROR_ACTION_RETRY, true},
      {http_timeout_error, -45, ERROR_ACTION_RETRY, true},
      {ERROR_HTTP_AUTH_FAILED, -7, ERROR_ACTION_FATAL, false},
      {ERROR_HTTP_PROXY_AUTH, -8, ERROR_ACTION_PAUSE, true},
      {ERROR_HTTP_INTERMITTENT, -40, ERROR_ACTION_RETRY, true},
      {http_backoff_error, -40, ERROR_ACTION_WAIT_RETRY, true},
      {ERROR_HTTP_PARSE, -40, ERROR_ACTION_RETRY, true},
      {ERROR_HTTP_REDIRECT_LOOP, -40, ERROR_ACTION_FATAL, false},
      {ERROR_DEAD_CONNECTIONS, -45, ERROR_ACTION_PAUSE, true},
      {ERROR_HTTP_OTHER, -40, ERROR_ACTION_FATAL, false},
      {ERROR_SEGMENT_VALIDATION_FAILURE, -60, ERROR_ACTION_RETRY, true},
      {ERROR_STREAM_STATE, -40, ERROR_ACTION_FATAL, false},
      {ERROR_HTTP_RANGE_NOT_HONOURED, -45, ERROR_ACTION_RETRY, true},
      {99, -40, ERROR_ACTION_FATAL, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    // A new handler for each row keeps every packet the first of its kind; with a shared one,
    // earlier rows could use up the retries of later ones.
    RIRErrorHandler h;
    // 77 has no meaning of its own; it has to come back unchanged as the extended error code.
    EXPECT_EQ(h.processErrorPacket(Packet(k.type, 77)), k.action);
    ErrorStruct e;
    h.getLastErrorPacket(e);
    EXPECT_EQ(e.errorType, k.errorType);
    EXPECT_EQ(e.action, k.action);
    EXPECT_EQ(e.isResumable, k.resumable);
    EXPECT_EQ(e.extendedErrorCode, 77u);
    EXPECT_EQ(e.message, "m");
  }
}

TEST_F(RIRErrorHandlerTest, ConnectionTypeErrorsRetryTwelveTimesThenPauseAndStartAgain) {
  // Each type gets its own handler, so the twelve retries are counted from zero for each of the
  // four.
  for (int32_t type : {ERROR_HTTP_CONNECTION_ERR, http_timeout_error, ERROR_HTTP_INTERMITTENT, ERROR_HTTP_PARSE}) {
    SCOPED_TRACE(type);
    RIRErrorHandler h;
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(h.processErrorPacket(Packet(type)), ERROR_ACTION_RETRY) << i;
    // The thirteenth error pauses and also clears the count, which is why the fourteenth is
    // retried as if it were the first.
    EXPECT_EQ(h.processErrorPacket(Packet(type)), ERROR_ACTION_PAUSE);
    EXPECT_EQ(h.processErrorPacket(Packet(type)), ERROR_ACTION_RETRY);
  }
}

// A part answered with the whole file is no failing connection: however many come at once (a
// server short of capacity refuses a burst of them), each is retried; the manager's bounds on a
// download without progress end a server that never honours a range.
TEST_F(RIRErrorHandlerTest, RangesNotHonouredAreRetriedWithoutACountOfTheirOwn) {
  // A hundred is far beyond the twelve retries of a connection error, so a shared count would have
  // paused long before the end.
  for (int i = 1; i <= 100; ++i)
    ASSERT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_RANGE_NOT_HONOURED, 200)), ERROR_ACTION_RETRY) << i;
  // Nor do they use up the retries of the connection errors met between them.
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_CONNECTION_ERR)), ERROR_ACTION_RETRY);
  // The thirteenth connection error still pauses, so the hundred range errors have not raised the
  // limit either.
  EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_CONNECTION_ERR)), ERROR_ACTION_PAUSE);
}

TEST_F(RIRErrorHandlerTest, UnreachableServerKeepsPausingUntilCountersAreCleared) {
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_SERVER_UNREACHABLE)), ERROR_ACTION_RETRY);
  EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_SERVER_UNREACHABLE)), ERROR_ACTION_PAUSE);
  // Here the pause does not clear the count, unlike with connection errors: each further packet
  // pauses again.
  EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_SERVER_UNREACHABLE)), ERROR_ACTION_PAUSE);
  handler.resetIntermitentErrors();  // progress does not forgive an unreachable server
  EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_SERVER_UNREACHABLE)), ERROR_ACTION_PAUSE);
  // Clears the count that resetIntermitentErrors() leaves alone, so the next packet is the first
  // of twelve retries again.
  handler.resetErrorStates();
  EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_SERVER_UNREACHABLE)), ERROR_ACTION_RETRY);
}

TEST_F(RIRErrorHandlerTest, ProgressBetweenFailuresForgivesIntermittentErrors) {
  for (int round = 0; round < 5; ++round) {
    // Exactly twelve, the most that are retried in a row. Five rounds make 60 errors without a
    // pause, which works only because the count is cleared after each round.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_CONNECTION_ERR)), ERROR_ACTION_RETRY);
    handler.resetIntermitentErrors();
  }
  EXPECT_EQ(handler.categoryCount(ERROR_HTTP_CONNECTION_ERR), 0u);
  // Back-offs are not forgiven by progress.
  handler.processErrorPacket(Packet(http_backoff_error));
  handler.resetIntermitentErrors();
  EXPECT_EQ(handler.categoryCount(http_backoff_error), 1u);
}

TEST_F(RIRErrorHandlerTest, BackOffWaitsTwiceThenPauses) {
  // Only the value modulo 1000 is used, so the clock moves by 0, 1 and 777 seconds. The waits are
  // checked as ranges, which have to hold at each of these times.
  for (uint64_t seconds : {1800000000ull, 1800000001ull, 1800000777ull}) {
    RIRErrorHandler h;
    clock.advanceSeconds(seconds % 1000);
    EXPECT_EQ(h.processErrorPacket(Packet(http_backoff_error)), ERROR_ACTION_WAIT_RETRY);
    ErrorStruct e;
    h.getLastErrorPacket(e);
    EXPECT_GE(e.retryAfterSeconds, 10u);
    EXPECT_LE(e.retryAfterSeconds, 14u);
    // The second back-off in a row waits longer than the first: 30 to 39 seconds instead of 10 to
    // 14.
    EXPECT_EQ(h.processErrorPacket(Packet(http_backoff_error)), ERROR_ACTION_WAIT_RETRY);
    h.getLastErrorPacket(e);
    EXPECT_GE(e.retryAfterSeconds, 30u);
    EXPECT_LE(e.retryAfterSeconds, 39u);
    // The third back-off pauses and clears the count, so the fourth waits again instead of
    // pausing.
    EXPECT_EQ(h.processErrorPacket(Packet(http_backoff_error)), ERROR_ACTION_PAUSE);
    h.getLastErrorPacket(e);
    EXPECT_EQ(e.errorType, -40);
    EXPECT_EQ(h.processErrorPacket(Packet(http_backoff_error)), ERROR_ACTION_WAIT_RETRY) << "the count starts again";
  }
  // A longer Retry-After from the server wins.
  RIRErrorHandler h;
  // The first back-off alone would wait 14 seconds at most, so the 50 asked for by the server is
  // stored. It is not cut to 39 here; that limit belongs to retryAfterWaitSeconds().
  h.processErrorPacket(Packet(http_backoff_error, 503, 50));
  ErrorStruct e;
  h.getLastErrorPacket(e);
  EXPECT_EQ(e.retryAfterSeconds, 50u);
}

// A download in segments asks again for a part its busy server answered with a Retry-After once
// that wait is over, but never waits longer than the back-off table does at its longest.
TEST(RIRErrorHandlerRetryAfter, AWaitAskedForIsHonouredUpToTheLongestBackOff) {
  // The same 39 is the upper end of the second back-off's range. If the back-off times change,
  // this constant has to follow.
  EXPECT_EQ(RIRErrorHandler::kLongestBackoffSeconds, 39u);
  // Values up to 39 pass unchanged, including 0, which means no wait. 40 is the first to be cut,
  // and the largest 64-bit value must give 39 too instead of overflowing.
  const struct {
    uint64_t asked;
    uint64_t waited;
  } cases[] = {{0, 0}, {2, 2}, {38, 38}, {39, 39}, {40, 39}, {3600, 39}, {UINT64_MAX, 39}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(RIRErrorHandler::retryAfterWaitSeconds(c.asked), c.waited);
  }
}

TEST_F(RIRErrorHandlerTest, SegmentValidationFailuresAreCountedPerSegment) {
  // The two segments alternate, so twenty failures arrive in all but only ten for each. With one
  // common count the loop would not get through with retries alone.
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 3)), ERROR_ACTION_RETRY);
    EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 4)), ERROR_ACTION_RETRY);
  }
  EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 3)), ERROR_ACTION_FATAL);
  EXPECT_EQ(last().errorType, -60);
  // Fatal but still resumable, unlike the fatal errors a first packet can cause.
  EXPECT_TRUE(last().isResumable);
  // The fatal result removes the count of this segment, while segment 4 keeps its ten.
  EXPECT_EQ(handler.segmentCount(3), 0u);
  handler.resetErrorStates();  // per-segment counters stay
  EXPECT_EQ(handler.segmentCount(4), 10u);
  // The eleventh failure of segment 4 is fatal, which shows that the reset in between did not give
  // it new retries.
  EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 4)), ERROR_ACTION_FATAL);
}

TEST_F(RIRErrorHandlerTest, PlatformCodesMapByMeaning) {
  // The codes fall into four groups: denied access, an unusable path, a full disk and everything
  // else. 10020 and 10030 are codes of the engine itself, which go through the same mapping as
  // errno values. Only the last group leaves the path out of its message and cannot be resumed.
  struct Case {
    uint64_t code;
    int32_t errorType;
    const char* message;
    bool resumable;
  } cases[] = {
      {EACCES, -20, "Access is denied to read or write the file (or directory) at the given location: /p", true},
      {EPERM, -20, "Access is denied to read or write the file (or directory) at the given location: /p", true},
      {EROFS, -20, "Access is denied to read or write the file (or directory) at the given location: /p", true},
      {ENAMETOOLONG, -80, "The path used is invalid or unavailable and hence operation is not permitted at this path:/p", true},
      {ENOTDIR, -80, "The path used is invalid or unavailable and hence operation is not permitted at this path:/p", true},
      {ELOOP, -80, "The path used is invalid or unavailable and hence operation is not permitted at this path:/p", true},
      {ENOSPC, -30, "The disk is full to create file at:/p", true},
      {EDQUOT, -30, "The disk is full to create file at:/p", true},
      {10020, -30, "The disk is full to create file at:/p", true},
      {10030, -70, "There is some error in handling the file system.", false},
      {ENOENT, -70, "There is some error in handling the file system.", false},
      {EIO, -70, "There is some error in handling the file system.", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    ErrorStruct e;
    // A value the mapping would not produce, so the check for 0 below proves that the field is
    // overwritten.
    e.action = 9;
    RIRErrorHandler::getErrorPktFromPlatformErrorCodes(k.code, e, "/p");
    EXPECT_EQ(e.errorType, k.errorType);
    EXPECT_EQ(e.message, k.message);
    EXPECT_EQ(e.isResumable, k.resumable);
    EXPECT_EQ(e.extendedErrorCode, k.code);
    EXPECT_EQ(e.action, 0);
  }
  // A file-system packet is mapped without a path and pauses.
  EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_FILE_SYSTEM, ENOSPC)), ERROR_ACTION_PAUSE);
  EXPECT_EQ(last().errorType, -30);
  // The action and the resumable flag are independent here: the packet pauses although its error
  // is marked as not resumable.
  EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_FILE_SYSTEM, 2)), ERROR_ACTION_PAUSE);
  EXPECT_EQ(last().errorType, -70);
  EXPECT_FALSE(last().isResumable);
}

// A quota query answers through its return value: 0 for no quota, 1 for a quota with the remaining
// bytes in `available`, and -1 for a failed query.
int NoQuota(const std::string&, uint64_t& available) {
  available = 0;
  return 0;
}
int SmallQuota(const std::string&, uint64_t& available) {
  available = 100;
  return 1;
}
// Leaves `available` untouched, so a caller must look at the return value before it uses the
// number.
int BrokenQuota(const std::string&, uint64_t&) { return -1; }
bool FreeThousand(const std::string&, uint64_t& free) {
  free = 1000;
  return true;
}
// A failed free-space query: it returns false and leaves `free` unset.
bool NoFreeSpaceAnswer(const std::string&, uint64_t&) { return false; }

TEST_F(RIRErrorHandlerTest, FileFailuresBecomeDiskFullOnlyWhenRoomIsMissing) {
  // Room counts as missing as soon as the bytes needed reach the bytes available: 1000 of 1000
  // free, or 100 of a quota of 100, give 10020, while 99 gives 10030. A failed query never counts
  // as a full disk. That holds for the quota query even when the free space is too small, as in
  // the row with 5000 bytes against 1000 free.
  struct Case {
    rirUtilities::QuotaQuery quota;
    rirUtilities::FreeSpaceQuery space;
    uint64_t bytes;
    uint64_t code;
  } cases[] = {
      {NoQuota, FreeThousand, 10, 10030},
      {NoQuota, FreeThousand, 1000, 10020},
      {SmallQuota, FreeThousand, 100, 10020},
      {SmallQuota, FreeThousand, 99, 10030},
      {BrokenQuota, FreeThousand, 5000, 10030},
      {NoQuota, NoFreeSpaceAnswer, 5000, 10030},
  };
  for (const auto& k : cases) {
    rirUtilities::setQuotaQueryForTesting(k.quota);
    rirUtilities::setFreeSpaceQueryForTesting(k.space);
    // The path and the text are the same for each row, so only the two answers and the byte count
    // can change the code.
    EXPECT_EQ(RIRErrorHandler::mapMacExceptionIntoFileHandleZEZErrorCodes("/x", "ignored", k.bytes), k.code)
        << k.bytes;
  }
  // The queries stay set beyond the end of this test; without these two calls, later tests in the
  // same process would still get the stubs' answers.
  rirUtilities::setQuotaQueryForTesting(nullptr);
  rirUtilities::setFreeSpaceQueryForTesting(nullptr);
}

TEST(RIRErrorHandlerFatal, FatalCategories) {
  // Compares every value from 0 to 20, so a category that becomes fatal by mistake fails as surely
  // as one that stops being fatal.
  for (int32_t c = 0; c <= 20; ++c)
    EXPECT_EQ(RIRErrorHandler::IsErrorCategoryFatal(c), c == 4 || c == 5 || c == 6 || c == 10) << c;
}

}  // namespace
