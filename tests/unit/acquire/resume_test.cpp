// The rule that decides whether the package's download goes on after an
// attempt, and after which pause, case by case, as the transfer applies it.
#include "acquire/resume.h"

#include <gtest/gtest.h>

namespace {

struct ResumeCase {
    const char* what;
    DownloadAttempt attempt; // result, status, announced, got, received, quiet ms
    int idleBefore;
    ResumeAction action;
    int idleAfter;
    long pauseMs;
};

constexpr ResumeAction kStop = ResumeAction::Stop;
constexpr ResumeAction kStall = ResumeAction::AfterStall;
constexpr ResumeAction kLost = ResumeAction::AfterLostLink;
constexpr ResumeAction kOver = ResumeAction::OutageOver;
constexpr long kBudget = UPDATE_RESUME_OUTAGE_BUDGET_MS;

TEST(DownloadResume, DecidedByResultBytesAndTheOutagesBudget)
{
    const ResumeCase cases[] = {
        {"whole package", {CURLE_OK, 200, 20000, 20000, 20000, 0}, 3, kStop, 0, 0},
        {"resumed rest arrives", {CURLE_OK, 206, 15000, 15000, 20000, 0}, 0, kStop, 0, 0},
        // The stall rule: bytes this attempt, and not all that was announced.
        {"stall after bytes", {CURLE_OPERATION_TIMEDOUT, 200, 20000, 5000, 5000, 30000}, 0, kStall, 0, 0},
        {"stall after bytes ends a run of lost attempts", {CURLE_OPERATION_TIMEDOUT, 206, 15000, 1, 5001, 30000}, 7,
         kStall, 0, 0},
        {"stall after bytes of an unknown length", {CURLE_OPERATION_TIMEDOUT, 200, -1, 5000, 5000, 30000}, 0, kStall,
         0, 0},
        {"stall once all announced bytes came", {CURLE_OPERATION_TIMEDOUT, 200, 5000, 5000, 5000, 30000}, 0, kStop, 0,
         0},
        {"stall before any byte", {CURLE_OPERATION_TIMEDOUT, 0, -1, 0, 0, 30000}, 0, kStop, 0, 0},
        // A connection made again that is not made within the stall limit.
        {"reconnect timed out", {CURLE_OPERATION_TIMEDOUT, 0, -1, 0, 5000, 30000}, 2, kStop, 2, 0},
        {"stall in an answer that brought no byte", {CURLE_OPERATION_TIMEDOUT, 206, 15000, 0, 5000, 30000}, 0, kStop,
         0, 0},
        // A cut after new bytes is resumed at once, whatever came before.
        {"cut", {CURLE_PARTIAL_FILE, 200, 20000, 5000, 5000, 0}, 4, kLost, 0, 0},
        {"cut with an unknown length", {CURLE_PARTIAL_FILE, 200, -1, 5000, 5000, 0}, 0, kLost, 0, 0},
        {"a byte after many idle attempts", {CURLE_PARTIAL_FILE, 206, 15000, 1, 5001, 0}, 9, kLost, 0, 0},
        {"redirect cut", {CURLE_PARTIAL_FILE, 302, 20000, 300, 300, 0}, 0, kLost, 0, 0},
        // Each kind of attempt that brought nothing, once bytes have arrived:
        // the first pause.
        {"reset while receiving", {CURLE_RECV_ERROR, 200, 20000, 0, 5000, 10}, 0, kLost, 1, 250},
        {"reset while sending", {CURLE_SEND_ERROR, 0, -1, 0, 5000, 10}, 0, kLost, 1, 250},
        {"answered with nothing", {CURLE_GOT_NOTHING, 0, -1, 0, 5000, 10}, 0, kLost, 1, 250},
        {"refused", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000, 10}, 0, kLost, 1, 250},
        {"handshake cut short", {CURLE_SSL_CONNECT_ERROR, 0, -1, 0, 5000, 10}, 0, kLost, 1, 250},
        // Pauses double with each attempt in a row without a byte, up to the
        // cap, and never past the budget's end.
        {"second in a row", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000, 300}, 1, kLost, 2, 500},
        {"fourth in a row", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000, 2000}, 3, kLost, 4, 2000},
        {"seventh in a row reaches the cap", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000, 20000}, 6, kLost, 7, 16000},
        {"many in a row stay at the cap", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000, 50000}, 40, kLost, 41, 16000},
        {"the pause ends with the budget", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000, kBudget - 3000}, 8, kLost, 9, 3000},
        {"budget spent", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000, kBudget}, 8, kOver, 9, 0},
        {"budget overrun by a connection", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000, kBudget + 5}, 3, kOver, 4, 0},
        // Nothing received yet: a lost connection ends the download.
        {"not made at all", {CURLE_COULDNT_CONNECT, 0, -1, 0, 0, 10}, 0, kStop, 1, 0},
        {"answered with nothing at first", {CURLE_GOT_NOTHING, 0, -1, 0, 0, 10}, 0, kStop, 1, 0},
        // An error page cut short is no package to resume.
        {"error page cut", {CURLE_PARTIAL_FILE, 404, 20000, 300, 300, 0}, 0, kStop, 0, 0},
        {"bad request cut", {CURLE_PARTIAL_FILE, 400, 20000, 300, 300, 0}, 0, kStop, 0, 0},
        {"server error cut", {CURLE_RECV_ERROR, 503, -1, 0, 5000, 10}, 0, kStop, 1, 0},
        {"lost after every announced byte", {CURLE_PARTIAL_FILE, 200, 5000, 5000, 5000, 0}, 0, kStop, 0, 0},
        // Other failures end it, and leave the count of lost attempts alone.
        {"refused range", {CURLE_RANGE_ERROR, 200, -1, 0, 5000, 10}, 3, kStop, 3, 0},
        {"package too large", {CURLE_FILESIZE_EXCEEDED, 200, -1, 0, 0, 10}, 0, kStop, 0, 0},
        {"write refused past the room", {CURLE_WRITE_ERROR, 200, -1, 9000, 9000, 0}, 2, kStop, 0, 0},
        {"name not resolved", {CURLE_COULDNT_RESOLVE_HOST, 0, -1, 0, 5000, 10}, 2, kStop, 2, 0},
    };
    for (const ResumeCase& c : cases) {
        int idle = c.idleBefore;
        long pause = -7;
        EXPECT_EQ(static_cast<int>(UPDATE_DecideResume(c.attempt, &idle, ResumeTimes{}, &pause)),
                  static_cast<int>(c.action))
            << c.what;
        EXPECT_EQ(idle, c.idleAfter) << c.what;
        EXPECT_EQ(pause, c.pauseMs) << c.what;
    }
}

TEST(DownloadResume, ShortenedTimesKeepTheSchedule)
{
    // What the download tests pass: the same doubling from their first pause,
    // bounded by their budget.
    const ResumeTimes times{100, 1000};
    EXPECT_EQ(UPDATE_OutagePause(1, 0, times), 100);
    EXPECT_EQ(UPDATE_OutagePause(3, 300, times), 400);
    EXPECT_EQ(UPDATE_OutagePause(4, 700, times), 300);
    EXPECT_EQ(UPDATE_OutagePause(4, 999, times), 1);
    EXPECT_EQ(UPDATE_OutagePause(4, 1000, times), -1);
    EXPECT_EQ(UPDATE_OutagePause(60, 0, ResumeTimes{}), UPDATE_RESUME_PAUSE_MAX_MS);
}

} // namespace
