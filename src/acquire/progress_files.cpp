#include "acquire/progress_files.h"
#include "base/owners.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/progress.h"
#include "base/text.h"

namespace {
// Guards the record: the download's thread writes it, the worker's and the
// watchdog's read it.
std::mutex g_downloadMutex;
DownloadStat g_downloadStat{};

constexpr size_t kStatLineSize = 1000;
// The user interfaces only read these files; nobody else may write them.
constexpr mode_t kStatusFileMode = 0644;

// false (with the logged message) when the line does not fit its text.
bool FormatStatLine(char (&line)[kStatLineSize], uint32_t state, uint32_t rate, uint32_t restarts = 0,
                    uint64_t fromFlash = 0)
{
    // "DownladRate": the field name the user interfaces read, as it stands.
    // A restart and the bytes an adaptive download took from the partitions
    // go after it, so a reader of the two fields reads them as before.
    int n = snprintf(line, sizeof line, "Stat:%u,DownladRate:%u", state, rate);
    if (n >= 0 && restarts != 0 && static_cast<size_t>(n) < sizeof line) {
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), ",Restart:%u", restarts);
    }
    if (n >= 0 && fromFlash != 0 && static_cast<size_t>(n) < sizeof line) {
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), ",FromFlash:%llu",
                      static_cast<unsigned long long>(fromFlash));
    }
    if (n < 0 || static_cast<size_t>(n) > sizeof line - 1) {
        UPDATE_LOG("Invalid param, maxLen=%d, strLen=%d.", static_cast<int>(sizeof line - 1), n);
        return false;
    }
    return true;
}

// A decimal number as scanf's %u reads it: leading blanks, an optional sign,
// digits; false when there are no digits.
bool ParseUnsigned(const char*& p, const char* end, uint32_t* value)
{
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    uint32_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10u + static_cast<uint32_t>(*p - '0');
    *value = negative ? 0u - v : v;
    return true;
}

// The exclusive lock, waited for at most waitMs by polling: a blocking flock
// could not be bounded.
bool LockForWriting(int fd, unsigned waitMs)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (waitMs == 0 || errno != EWOULDBLOCK) return false;
    UPDATE_LOG_FILE("waiting for the lock of %s", UPDATE_DOWNLOAD_STAT_PATH);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return false;
    }
    return false;
}

bool MatchLiteral(const char*& p, const char* end, const char* literal)
{
    size_t n = strlen(literal);
    if (static_cast<size_t>(end - p) < n || memcmp(p, literal, n) != 0) return false;
    p += n;
    return true;
}
} // namespace

DownloadStat UPDATE_GetDownloadStat()
{
    std::lock_guard<std::mutex> lock(g_downloadMutex);
    return g_downloadStat;
}

void UPDATE_ResetDownloadStat()
{
    std::lock_guard<std::mutex> lock(g_downloadMutex);
    g_downloadStat = DownloadStat{};
}

void UPDATE_SetDownloadSource(const char* url, const char* path)
{
    std::lock_guard<std::mutex> lock(g_downloadMutex);
    UPDATE_CopyText(g_downloadStat.url, url);
    UPDATE_CopyText(g_downloadStat.path, path);
}

void UPDATE_SetDownloadFromFlash(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(g_downloadMutex);
    g_downloadStat.fromFlash = bytes;
}

void UPDATE_SetDownloadState(uint32_t state)
{
    std::lock_guard<std::mutex> lock(g_downloadMutex);
    g_downloadStat.state = state;
}

void UPDATE_CountDownload(double total, double received, long long attemptBase)
{
    std::lock_guard<std::mutex> lock(g_downloadMutex);
    DownloadStat& stat = g_downloadStat;
    stat.state = UPDATE_DOWNLOAD_OK;
    if (attemptBase > 0) {
        double base = static_cast<double>(attemptBase);
        total = total > 0 ? total + base : stat.total;
        received += base;
    }
    stat.total = total;
    stat.received = received;
    uint32_t rate = 0;
    if (total > 0) {
        double percent = received * 100 / total;
        if (percent >= 100) {
            rate = 100;
        } else if (percent > 0) {
            rate = static_cast<uint32_t>(percent);
        }
    }
    stat.rate = rate;
}

int UPDATE_InitDownloadStat()
{
    {
        std::lock_guard<std::mutex> lock(g_downloadMutex);
        DownloadStat& stat = g_downloadStat;
        stat.total = 0;
        stat.received = 0;
        stat.rate = 0;
        stat.state = UPDATE_DOWNLOAD_SETUP;
        stat.fromFlash = 0;
        stat.url[0] = '\0';
        stat.path[0] = '\0';
        stat.restarts = 0;
    }
    char line[kStatLineSize];
    if (!FormatStatLine(line, UPDATE_DOWNLOAD_SETUP, 0)) return -1;

    UniqueFd fd(open(UPDATE_DOWNLOAD_STAT_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, kStatusFileMode));
    if (fd.get() < 0) {
        UPDATE_LOG("failed to open");
        return -1;
    }
    if (!UPDATE_WriteAll(fd.get(), line, strlen(line))) {
        UPDATE_LOG("failed to write");
        return -1;
    }
    return 0;
}

void UPDATE_RestartDownloadCount()
{
    {
        std::lock_guard<std::mutex> lock(g_downloadMutex);
        DownloadStat& stat = g_downloadStat;
        stat.state = UPDATE_DOWNLOAD_OK;
        stat.total = 0;
        stat.received = 0;
        stat.rate = 0;
        ++stat.restarts;
    }
    UPDATE_WriteDownloadStat();
}

int UPDATE_WriteDownloadStat(unsigned lockWaitMs)
{
    uint32_t state;
    uint32_t rate;
    uint32_t restarts;
    uint64_t fromFlash;
    {
        std::lock_guard<std::mutex> lock(g_downloadMutex);
        state = g_downloadStat.state;
        rate = g_downloadStat.rate;
        restarts = g_downloadStat.restarts;
        fromFlash = g_downloadStat.fromFlash;
    }
    char line[kStatLineSize];
    if (!FormatStatLine(line, state, rate, restarts, fromFlash)) return -1;

    {
        // No O_TRUNC: the content is replaced only once the lock is held, so a
        // reader that locks never sees an empty file.
        UniqueFd fd(open(UPDATE_DOWNLOAD_STAT_PATH, O_WRONLY | O_CREAT | O_SYNC | O_CLOEXEC, kStatusFileMode));
        if (fd.get() < 0) {
            UPDATE_LOG("failed to open");
            return -1;
        }
        if (LockForWriting(fd.get(), lockWaitMs)) {
            size_t len = strlen(line);
            bool ok = ftruncate(fd.get(), 0) == 0 && UPDATE_WriteAll(fd.get(), line, len);
            if (!ok) {
                UPDATE_LOG("failed to write");
                flock(fd.get(), LOCK_UN);
                return -1;
            }
            flock(fd.get(), LOCK_UN);
        } else if (lockWaitMs > 0) {
            UPDATE_LOG_FILE("failed to lock %s, %s not written", UPDATE_DOWNLOAD_STAT_PATH, line);
            return -1;
        }
    }
    UPDATE_SetRate(0);
    return 0;
}

void UPDATE_ParseDownloadStat(const char* text, size_t len, uint32_t* rate, uint32_t* state)
{
    uint32_t s = 0;
    uint32_t r = 0;
    const char* p = text;
    const char* end = text + len;
    // The field name as the device writes and reads it ("Downlad").
    if (MatchLiteral(p, end, "Stat:") && ParseUnsigned(p, end, &s) && MatchLiteral(p, end, ",DownladRate:")) {
        ParseUnsigned(p, end, &r);
    }
    *state = s;
    *rate = r;
}

void UPDATE_ReadDownloadStat(uint32_t* rate, uint32_t* state)
{
    struct stat st {};
    if (stat(UPDATE_DOWNLOAD_STAT_PATH, &st) != 0 && errno == ENOENT) {
        *state = UPDATE_DOWNLOAD_FAILED;
        *rate = 0;
        return;
    }
    UniqueFd fd(open(UPDATE_DOWNLOAD_STAT_PATH, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        UPDATE_LOG("failed to open");
        return;
    }
    char text[kStatLineSize];
    ssize_t n = UPDATE_ReadFull(fd.get(), text, sizeof text);
    UPDATE_ParseDownloadStat(text, n > 0 ? static_cast<size_t>(n) : 0, rate, state);
}

void UPDATE_MergeDownloadRate(unsigned* percent)
{
    uint32_t rate = 0;
    uint32_t state = 5;
    UPDATE_ReadDownloadStat(&rate, &state);
    if (state == UPDATE_DOWNLOAD_OK || state == UPDATE_DOWNLOAD_SETUP) {
        // A damaged file must not push the sum past 100, which the watchdog
        // would take for a finished update.
        uint64_t downloaded = rate > 100 ? 100 : rate;
        *percent = static_cast<unsigned>((static_cast<uint64_t>(*percent) + downloaded) / 2);
        return;
    }
    UPDATE_LOG("Download failed err is[%u]", state);
    unlink(UPDATE_DOWNLOAD_STAT_PATH);
    *percent = UPDATE_RATE_FAILED;
}

namespace {
void WriteRateFile(unsigned percent)
{
    UniqueFd fd(open(UPDATE_RATE_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStatusFileMode));
    if (fd.get() < 0) {
        UPDATE_LOG_FILE("failed to open %s fd %d ", UPDATE_RATE_PATH, fd.get());
    } else {
        char digits[16];
        int n = snprintf(digits, sizeof digits, "%u", percent);
        UPDATE_WriteAll(fd.get(), digits, static_cast<size_t>(n));
    }
}
} // namespace

void UPDATE_SetRate(unsigned percent)
{
    bool downloading;
    {
        std::lock_guard<std::mutex> lock(g_downloadMutex);
        downloading = g_downloadStat.url[0] != '\0';
    }
    if (percent <= 100 && downloading) UPDATE_MergeDownloadRate(&percent);

    WriteRateFile(percent);
    if (percent == UPDATE_RATE_FAILED) {
        UPDATE_SetProgress(-1, 0, 0);
    } else {
        UPDATE_SetProgress(0, static_cast<int32_t>(percent), 0);
    }
}

int UPDATE_ReadRate(timespec* written)
{
    if (written != nullptr) *written = timespec{0, 0};
    // Polled by the watchdog: whatever lies there must not block it.
    UniqueFd fd(open(UPDATE_RATE_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (written != nullptr) *written = st.st_mtim;
    char digits[8];
    ssize_t n = UPDATE_ReadFull(fd.get(), digits, sizeof digits);
    if (n <= 0 || n > 3) return -1;
    int value = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        value = value * 10 + (digits[i] - '0');
    }
    return value <= static_cast<int>(UPDATE_RATE_FAILED) ? value : -1;
}

void UPDATE_ReportFailure(int32_t errorCode)
{
    // The rate writer's own -1 is left out: a watchdog polling between it
    // and the given code would end the run with the wrong one.
    WriteRateFile(UPDATE_RATE_FAILED);
    UPDATE_SetProgress(errorCode != 0 ? errorCode : -1, 0, 0);
}
