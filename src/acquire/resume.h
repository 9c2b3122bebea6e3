// When a download goes on after an attempt ends: the rule of a faulty
// network, kept apart from the transfer so that each case can be checked
// without a server.
#pragma once
#include <curl/curl.h>

// Once bytes have arrived, an attempt whose connection was lost (cut, reset,
// answered with nothing, or not made again) is followed by another from the
// bytes received so far, after this pause; at most UPDATE_RESUME_IDLE_ATTEMPTS
// such attempts in a row may bring no new byte. Each connection made again
// has the stall limit to be made; one that is not ends the download as a
// stall without bytes does (state 4).
constexpr long UPDATE_RESUME_PAUSE_MS = 2000;
constexpr int UPDATE_RESUME_IDLE_ATTEMPTS = 10;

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
};

enum class ResumeAction {
    Stop,         // the attempt's result is the download's
    AfterStall,   // at once, from the bytes received
    AfterLostLink // after the pause, from the bytes received
};

// What follows the attempt. *idle counts the lost connections in a row that
// brought no new byte; it is updated here.
ResumeAction UPDATE_DecideResume(const DownloadAttempt& attempt, int* idle);
