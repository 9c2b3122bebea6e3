// When a download goes on after an attempt ends: the rule of a faulty
// network, kept apart from the transfer so that each case can be checked
// without a server.
#pragma once
#include <curl/curl.h>

// Once bytes have arrived, an attempt whose connection was lost (cut, reset,
// answered with nothing, or not made again) is followed by another from the
// bytes received so far. After an attempt that brought new bytes it follows
// at once: a server or proxy that closes every few hundred KiB costs only
// the new connection. Attempts in a row without a new byte wait first, from
// UPDATE_RESUME_PAUSE_MS doubling up to UPDATE_RESUME_PAUSE_MAX_MS, for as
// long as UPDATE_RESUME_OUTAGE_BUDGET_MS without a new byte allows: a
// server away for a minute (a slow restart, a reboot) is ridden out, one away
// for longer ends the download (state 4). Each connection made again has the
// stall limit to be made, and never more than the budget's rest; one that is
// not made ends the download as a stall without bytes does.
constexpr long UPDATE_RESUME_PAUSE_MS = 250;
constexpr long UPDATE_RESUME_PAUSE_MAX_MS = 16000;
constexpr long UPDATE_RESUME_OUTAGE_BUDGET_MS = 120000;

// A package that changes on the server while it is downloaded is fetched
// again from byte 0 at most this many times in one download.
constexpr int UPDATE_PACKAGE_RESTARTS_MAX = 2;

// The attempt ended because its connection was cut or reset, brought no
// answer, or could not be made (a TLS handshake cut short included).
bool UPDATE_ConnectionLost(CURLcode res);

// How one attempt of the package's transfer ended.
struct DownloadAttempt {
    CURLcode result;
    long status;         // the HTTP status, 0 without an answer
    long long announced; // the length the answer announced, -1 when none
    long long got;       // the bytes of this attempt
    long long received;  // the bytes of every attempt, this one included
    long long quietMs;   // since the last new byte, at the attempt's end
};

// The download's pauses; the program uses the defaults, tests shorten them.
struct ResumeTimes {
    long firstPauseMs = UPDATE_RESUME_PAUSE_MS;
    long budgetMs = UPDATE_RESUME_OUTAGE_BUDGET_MS;
};

enum class ResumeAction {
    Stop,          // the attempt's result is the download's
    AfterStall,    // at once, from the bytes received
    AfterLostLink, // after the pause, from the bytes received
    OutageOver     // lost again, and the budget without a new byte is spent
};

// The pause before attempt idle + 1 when idle attempts in a row (at least
// one) brought nothing and the last byte came quietMs ago; never past the
// budget's end. -1 when the budget is spent.
long UPDATE_OutagePause(int idle, long long quietMs, const ResumeTimes& times);

// What follows the attempt, and after which pause (*pauseMs, 0 for at
// once). *idle counts the lost connections in a row that brought no new
// byte; it is updated here.
ResumeAction UPDATE_DecideResume(const DownloadAttempt& attempt, int* idle, const ResumeTimes& times, long* pauseMs);
