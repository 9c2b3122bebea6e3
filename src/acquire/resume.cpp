#include "acquire/resume.h"

#include <cstdint>

bool UPDATE_ConnectionLost(CURLcode res)
{
    switch (res) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
        return true;
    default:
        return false;
    }
}

ResumeAction UPDATE_DecideResume(const DownloadAttempt& a, int* idle)
{
    // An unknown length (-1) is never the count of bytes received.
    const bool unfinished = static_cast<uint64_t>(a.announced) != static_cast<uint64_t>(a.got);
    const bool lostLink = UPDATE_ConnectionLost(a.result);
    if (a.got >= 1) {
        *idle = 0;
    } else if (lostLink) {
        ++*idle;
    }
    if (a.result == CURLE_OPERATION_TIMEDOUT && a.got >= 1 && unfinished) return ResumeAction::AfterStall;
    // An error page cut short is not resumed: the status ends it.
    if (lostLink && a.status < 400 && a.received >= 1 && unfinished && *idle < UPDATE_RESUME_IDLE_ATTEMPTS) {
        return ResumeAction::AfterLostLink;
    }
    return ResumeAction::Stop;
}
