#include "acquire/resume.h"

#include <algorithm>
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

long UPDATE_OutagePause(int idle, long long quietMs, const ResumeTimes& times)
{
    if (quietMs >= times.budgetMs) return -1;
    long long pause = std::max(times.firstPauseMs, 0L);
    for (int i = 1; i < idle && pause < UPDATE_RESUME_PAUSE_MAX_MS; ++i) pause *= 2;
    pause = std::min<long long>(pause, UPDATE_RESUME_PAUSE_MAX_MS);
    return static_cast<long>(std::min(pause, times.budgetMs - quietMs));
}

ResumeAction UPDATE_DecideResume(const DownloadAttempt& a, int* idle, const ResumeTimes& times, long* pauseMs)
{
    *pauseMs = 0;
    // An unknown length (-1) is never the count of bytes received.
    const bool unfinished = static_cast<uint64_t>(a.announced) != static_cast<uint64_t>(a.got);
    // A connection made again that is not made within its limit (a link gone
    // silent) is no lost connection: the reconnection's bound ends the
    // download, as the stall rule does.
    const bool lostLink = UPDATE_ConnectionLost(a.result);
    if (a.got >= 1) {
        *idle = 0;
    } else if (lostLink) {
        ++*idle;
    }
    if (a.result == CURLE_OPERATION_TIMEDOUT && a.got >= 1 && unfinished) return ResumeAction::AfterStall;
    // An error page cut short is not resumed: the status ends it.
    if (!lostLink || a.status >= 400 || a.received < 1 || !unfinished) return ResumeAction::Stop;
    if (*idle == 0) return ResumeAction::AfterLostLink;
    long pause = UPDATE_OutagePause(*idle, a.quietMs, times);
    if (pause < 0) return ResumeAction::OutageOver;
    *pauseMs = pause;
    return ResumeAction::AfterLostLink;
}
