// The rule that decides whether the package's download goes on after an
// attempt, case by case, as the transfer applies it.
#include "acquire/resume.h"

#include <gtest/gtest.h>

namespace {

struct ResumeCase {
    const char* what;
    DownloadAttempt attempt; // result, status, announced, got, received
    int idleBefore;
    ResumeAction action;
    int idleAfter;
};

constexpr ResumeAction kStop = ResumeAction::Stop;
constexpr ResumeAction kStall = ResumeAction::AfterStall;
constexpr ResumeAction kLost = ResumeAction::AfterLostLink;
constexpr int kLimit = UPDATE_RESUME_IDLE_ATTEMPTS;

TEST(DownloadResume, DecidedByResultBytesAndLostAttempts)
{
    const ResumeCase cases[] = {
        {"whole package", {CURLE_OK, 200, 20000, 20000, 20000}, 3, kStop, 0},
        {"resumed rest arrives", {CURLE_OK, 206, 15000, 15000, 20000}, 0, kStop, 0},
        // The stall rule: bytes this attempt, and not all that was announced.
        {"stall after bytes", {CURLE_OPERATION_TIMEDOUT, 200, 20000, 5000, 5000}, 0, kStall, 0},
        {"stall after bytes ends a run of lost attempts", {CURLE_OPERATION_TIMEDOUT, 206, 15000, 1, 5001}, 7, kStall, 0},
        {"stall after bytes of an unknown length", {CURLE_OPERATION_TIMEDOUT, 200, -1, 5000, 5000}, 0, kStall, 0},
        {"stall once all announced bytes came", {CURLE_OPERATION_TIMEDOUT, 200, 5000, 5000, 5000}, 0, kStop, 0},
        {"stall before any byte", {CURLE_OPERATION_TIMEDOUT, 0, -1, 0, 0}, 0, kStop, 0},
        // A connection made again that is not made within the stall limit.
        {"reconnect timed out", {CURLE_OPERATION_TIMEDOUT, 0, -1, 0, 5000}, 2, kStop, 2},
        // Each kind of lost connection, once bytes have arrived.
        {"cut", {CURLE_PARTIAL_FILE, 200, 20000, 5000, 5000}, 4, kLost, 0},
        {"reset while receiving", {CURLE_RECV_ERROR, 200, 20000, 0, 5000}, 0, kLost, 1},
        {"reset while sending", {CURLE_SEND_ERROR, 0, -1, 0, 5000}, 0, kLost, 1},
        {"answered with nothing", {CURLE_GOT_NOTHING, 0, -1, 0, 5000}, 1, kLost, 2},
        {"not made again", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000}, 0, kLost, 1},
        {"handshake cut short", {CURLE_SSL_CONNECT_ERROR, 0, -1, 0, 5000}, 0, kLost, 1},
        {"cut with an unknown length", {CURLE_PARTIAL_FILE, 200, -1, 5000, 5000}, 0, kLost, 0},
        // At most kLimit lost attempts in a row may bring no byte.
        {"last idle attempt allowed", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000}, kLimit - 2, kLost, kLimit - 1},
        {"idle attempts used up", {CURLE_COULDNT_CONNECT, 0, -1, 0, 5000}, kLimit - 1, kStop, kLimit},
        {"a byte after many idle attempts", {CURLE_PARTIAL_FILE, 206, 15000, 1, 5001}, kLimit - 1, kLost, 0},
        // Nothing received yet: a lost connection ends the download.
        {"not made at all", {CURLE_COULDNT_CONNECT, 0, -1, 0, 0}, 0, kStop, 1},
        {"answered with nothing at first", {CURLE_GOT_NOTHING, 0, -1, 0, 0}, 0, kStop, 1},
        // An error page cut short is no package to resume.
        {"error page cut", {CURLE_PARTIAL_FILE, 404, 20000, 300, 300}, 0, kStop, 0},
        {"bad request cut", {CURLE_PARTIAL_FILE, 400, 20000, 300, 300}, 0, kStop, 0},
        {"server error cut", {CURLE_RECV_ERROR, 503, -1, 0, 5000}, 0, kStop, 1},
        {"redirect cut", {CURLE_PARTIAL_FILE, 302, 20000, 300, 300}, 0, kLost, 0},
        {"lost after every announced byte", {CURLE_PARTIAL_FILE, 200, 5000, 5000, 5000}, 0, kStop, 0},
        // Other failures end it, and leave the count of lost attempts alone.
        {"refused range", {CURLE_RANGE_ERROR, 200, -1, 0, 5000}, 3, kStop, 3},
        {"package too large", {CURLE_FILESIZE_EXCEEDED, 200, -1, 0, 0}, 0, kStop, 0},
        {"write refused past the room", {CURLE_WRITE_ERROR, 200, -1, 9000, 9000}, 2, kStop, 0},
        {"name not resolved", {CURLE_COULDNT_RESOLVE_HOST, 0, -1, 0, 5000}, 2, kStop, 2},
    };
    for (const ResumeCase& c : cases) {
        int idle = c.idleBefore;
        EXPECT_EQ(static_cast<int>(UPDATE_DecideResume(c.attempt, &idle)), static_cast<int>(c.action)) << c.what;
        EXPECT_EQ(idle, c.idleAfter) << c.what;
    }
}

} // namespace
