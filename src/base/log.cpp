/*
 * Formats a message once, then sends it to the log stream as a stamped record and, when asked, to
 * stdout as bare text. The stream and the clock are file-wide state: the open and close calls swap
 * the stream, and with none open a record skips the file and only the echo can show it.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
FILE* g_logStream = nullptr;
UpdateClock g_clock = nullptr;

std::string FormatMessage(const char* fmt, va_list ap)
{
    // Measuring uses up an argument list, so the first pass runs on a copy and leaves ap for the
    // second.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    // The extra byte takes vsnprintf's terminator and is cut off again below: "abc" gives n = 3, a
    // 4-byte buffer and a 3-byte text.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
    return text;
}
} // namespace

void UPDATE_LogRecord(int echo, const char* file, int line, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = FormatMessage(fmt, ap);
    va_end(ap);
    bool endsWithBreak = !msg.empty() && msg.back() == '\n';

    if (g_logStream != nullptr) {
        time_t now = g_clock != nullptr ? g_clock() : time(nullptr);
        struct tm tmNow {};
        localtime_r(&now, &tmNow);
        char date[32];
        char clock[32];
        snprintf(date, sizeof date, "%.4d-%.2d-%.2d", tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday);
        snprintf(clock, sizeof clock, "%.2d:%.2d:%.2d", tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
        char prefix[128];
        snprintf(prefix, sizeof prefix, "%s %s[%s %d]", date, clock, file, line);
        // One write per record, so that the stream's lock keeps records of the
        // two threads whole.
        std::string record = prefix + msg;
        if (!endsWithBreak) record += '\n';
        fwrite(record.data(), 1, record.size(), g_logStream);
        fflush(g_logStream);
    }
    if (echo) {
        fwrite(msg.data(), 1, msg.size(), stdout);
        if (!endsWithBreak) fputc('\n', stdout);
        fflush(stdout);
    }
}

void UPDATE_OpenLogAt(const char* path)
{
    // Without this a second open would lose the earlier stream unclosed.
    UPDATE_CloseLog();
    g_logStream = fopen(path, "a+e");
    if (g_logStream == nullptr) {
        printf("Open log file %s failed\n", path);
        fflush(stdout);
    }
}

void UPDATE_OpenLog()
{
    UPDATE_OpenLogAt(UPDATE_LOG_PATH);
}

void UPDATE_CloseLog()
{
    if (g_logStream != nullptr) {
        fclose(g_logStream);
        g_logStream = nullptr;
    }
}

bool UPDATE_LogIsOpen()
{
    return g_logStream != nullptr;
}

void UPDATE_SetLogClock(UpdateClock clock)
{
    g_clock = clock;
}
