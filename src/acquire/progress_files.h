// The two status files the device's user interfaces poll: the download
// statistics (/tmp/download_stat.log) and the overall progress rate
// (/tmp/update_rate.log), and the download record behind them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/names.h"


// Download state codes (the "Stat:" value).
enum : uint32_t {
    UPDATE_DOWNLOAD_OK = 0,
    UPDATE_DOWNLOAD_SETUP = 1,
    UPDATE_DOWNLOAD_TOO_SMALL = 2,
    UPDATE_DOWNLOAD_FAILED = 4,
};

// The rate value that tells the user interfaces the update failed.
constexpr unsigned UPDATE_RATE_FAILED = 101;

struct DownloadStat {
    double total;
    double received;
    uint32_t rate;
    uint32_t state;
    uint64_t fromFlash; // bytes an adaptive download took from the partitions
    char url[256];  // empty: no HTTP download was set up in this process
    char path[128];
    // Times the package was fetched again from 0 because it changed on the
    // server; the statistics line shows it as ",Restart:N" after the rate.
    uint32_t restarts;
};

// The process-wide record of the download, which only these functions touch.
// A copy of it.
DownloadStat UPDATE_GetDownloadStat();
// Back to the all-zero record of program start (no download set up); part of
// UPDATE_ResetProcessState.
void UPDATE_ResetDownloadStat();

// Resets the record to state 1 and writes the first statistics line.
int UPDATE_InitDownloadStat();
// The address and the file of the download set up, before any transfer
// starts; each cut to the record's size.
void UPDATE_SetDownloadSource(const char* url, const char* path);
void UPDATE_SetDownloadState(uint32_t state);
// The bytes of the package taken from the partitions so far (an adaptive
// download); while not 0 the statistics line ends in ",FromFlash:N".
void UPDATE_SetDownloadFromFlash(uint64_t bytes);
// A count of libcurl's for the current attempt, the bytes of the attempts
// before it (attemptBase) added: the record's state becomes 0, its counts and
// rate the whole package's. Until a resumed attempt's answer announces the
// rest (total 0 or less), the package keeps the length it had.
void UPDATE_CountDownload(double total, double received, long long attemptBase);
// The package is fetched again from byte 0: the counts and the rate start
// over, the restart is counted, and a statistics line shows it.
void UPDATE_RestartDownloadCount();
// How long the line of a download's final state waits for a reader's lock.
constexpr unsigned UPDATE_FINAL_STAT_LOCK_WAIT_MS = 3000;
// Writes the record's state and rate to the statistics file under an
// exclusive flock, then UPDATE_SetRate(0). 0 or -1. A progress line
// (lockWaitMs 0) is skipped while a reader holds the lock, the next one
// follows soon; the final state's line waits up to lockWaitMs for it, since
// every later rate is merged with what the file says.
int UPDATE_WriteDownloadStat(unsigned lockWaitMs = 0);
// Reads the statistics file back; no file reads as state 4, rate 0. An
// unreadable file leaves both outputs unchanged.
void UPDATE_ReadDownloadStat(uint32_t* rate, uint32_t* state);
// The parser of one statistics line; values not found read as 0.
void UPDATE_ParseDownloadStat(const char* text, size_t len, uint32_t* rate, uint32_t* state);
// Combines an installation percentage with the download: the mean of the two
// while the download is set up or went well, 101 (and the file removed) else.
void UPDATE_MergeDownloadRate(unsigned* percent);

// Publishes overall progress (0..100, or 101 for failure) to the rate file
// and to UpdateProgress.
void UPDATE_SetRate(unsigned percent);
// What the rate file shows now (any updater may have written it): 0..101,
// or -1 when it is missing, empty or holds anything else. written, when
// given, receives the file's modification time ({0, 0} without a file).
int UPDATE_ReadRate(timespec* written = nullptr);
// Rate 101 for the user interfaces, then errorCode for the watchdog.
void UPDATE_ReportFailure(int32_t errorCode);
