// The -mycloud download: the package by HTTP or HTTPS into /tmp/Program.bin,
// resumed after a stall or a lost connection, with its signature beside it.
#pragma once
#include <cstddef>

#include "acquire/progress_files.h"
#include "acquire/resume.h"
#include "acquire/url.h"

// Seconds below one byte per second after which an attempt counts as stalled.
constexpr long UPDATE_LOW_SPEED_TIME = 30;

// The package may take the free space of the file system it is written to
// (/tmp, the device's RAM), as found when the download starts, less this
// margin, which stays for what the update writes there after it: the
// carried updater, the customisation archive and its files. The bytes of
// every attempt count. A package announced larger, or a body that grows past
// the limit, ends the download as a failed transfer (4).
constexpr long long UPDATE_DOWNLOAD_TMP_MARGIN = 32LL * 1024 * 1024;

// 0 when the package is in /tmp/Program.bin (also when it already was), 2
// when the server's answer was too small (or an HTTP error), 4 when the
// transfer failed, -1 for other failures, among them any option libcurl
// refuses (a failed set-up). After a download that ended with 0 the
// signature is fetched from the address with ".sig" on its path. Where the
// server names the package's version (ETag or Last-Modified), resumed
// attempts carry it, a package changed on the server is fetched again from 0
// (at most UPDATE_PACKAGE_RESTARTS_MAX times, then 4), and the signature is
// kept only when the version did not change until it had come.
// resumePauseMs and outageBudgetMs are the first pause and the budget of an
// outage (resume.h).
int UPDATE_WebDownload(const char* url, long lowSpeedTime = UPDATE_LOW_SPEED_TIME,
                       long resumePauseMs = UPDATE_RESUME_PAUSE_MS,
                       long outageBudgetMs = UPDATE_RESUME_OUTAGE_BUDGET_MS);

// The transfer of the download record's address into its file (both set
// with UPDATE_SetDownloadSource); the same results.
int UPDATE_DownloadFile(long lowSpeedTime = UPDATE_LOW_SPEED_TIME, long resumePauseMs = UPDATE_RESUME_PAUSE_MS,
                        long outageBudgetMs = UPDATE_RESUME_OUTAGE_BUDGET_MS);

// libcurl's progress callback. libcurl counts the bytes of the current
// attempt only; the callback adds those of the attempts before it, which
// transfer (the running transfer's, null outside one: none) holds, so the
// counts and the rate are the whole package's.
int UPDATE_DownloadProgress(void* transfer, double total, double received, double uploadTotal, double uploaded);

// Fetches the signature at url into path. 0, or -1 with no file left at path
// (the authenticity check then names the missing signature); a signature
// larger than UPDATE_SIGNATURE_MAX_SIZE is refused. A lost connection or a
// stall is tried again from the start, with the package's pauses and budget.
int UPDATE_DownloadSignature(const char* url, const char* path, long lowSpeedTime = UPDATE_LOW_SPEED_TIME,
                             long resumePauseMs = UPDATE_RESUME_PAUSE_MS,
                             long outageBudgetMs = UPDATE_RESUME_OUTAGE_BUDGET_MS);
