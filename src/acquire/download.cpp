#include "acquire/download.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <curl/curl.h>

#include "acquire/adaptive.h"
#include "acquire/curl_options.h"
#include "acquire/fetch.h"
#include "acquire/hash_thread.h"
#include "base/owners.h"
#include "base/private_file.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/runner.h"
#include "base/text.h"
#include "package/package_hashes.h"

// The download is built on the double-based progress callback and size
// infos, which every libcurl the device may carry serves.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The package may pass 2 GiB: file positions must be 64-bit also on the
// 32-bit device (_FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

namespace {
constexpr long long kMinPackageLength = 10240;
// A large receive buffer means fewer reads; the write pause comes once per
// buffer's worth of data, so it costs little.
constexpr long kReceiveBufferSize = 2L * 1024 * 1024;

void Pause(long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}


// libcurl reports counts as doubles, -1 for an unknown length.
long long ToInteger(double value)
{
    if (!std::isfinite(value)) return -1;
    if (value >= 9.0e18) return INT64_MAX;
    if (value <= -9.0e18) return INT64_MIN;
    return static_cast<long long>(value);
}

// What the write and progress callbacks of the running transfer share,
// handed to libcurl as their data pointers; the transfer's thread alone
// reads and writes it.
struct PackageTransfer {
    FILE* stream;
    // The package's CRC and SHA-256 taken as the download writes it, so that
    // the checks after the download need not read it again.
    HashingThread* hasher;
    // The bytes the stream may reach: the room of the file system it writes
    // to, less the margin. The file position counts the attempts before the
    // current one too.
    long long limit;
    bool limitReached = false;
    // Bytes of the attempts before the current one.
    long long attemptBase = 0;
};

// The free space of the file system that holds stream, less the margin;
// -1 when it cannot be learnt.
long long PackageRoom(FILE* stream)
{
    struct statvfs st {};
    if (fstatvfs(fileno(stream), &st) != 0) return -1;
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize) - UPDATE_DOWNLOAD_TMP_MARGIN;
}

// What libcurl may accept as the announced length of the next attempt: the
// rest of the room. Never 0, which would mean no limit; the write callback
// keeps the exact count.
curl_off_t AttemptLimit(const PackageTransfer& transfer, long long llReceived)
{
    long long rest = transfer.limit - llReceived;
    return static_cast<curl_off_t>(rest > 1 ? rest : 1);
}

struct SignatureSink {
    std::string body;
    bool tooLarge = false;
};

// Stops the transfer (a write error) at the first byte past the limit.
size_t CollectSignature(char* data, size_t size, size_t count, void* sink)
{
    auto* s = static_cast<SignatureSink*>(sink);
    size_t n = size * count;
    if (s->body.size() + n > UPDATE_SIGNATURE_MAX_SIZE) {
        s->tooLarge = true;
        return 0;
    }
    s->body.append(data, n);
    return n;
}

// The write callback of the package's transfer.
size_t WritePackage(char* data, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<PackageTransfer*>(context);
    // The stream was made unbuffered when it was opened, so every chunk goes
    // straight to the file.
    FILE* stream = transfer->stream;
    off_t before = ftello(stream);
    // A short count ends the transfer (a write error): a body without an
    // announced length must not fill /tmp either. Where the position is
    // unknown, so is the room left.
    if (before < 0 || static_cast<long long>(before) + static_cast<long long>(size * count) > transfer->limit) {
        transfer->limitReached = before >= 0;
        return 0;
    }
    size_t written = fwrite(data, size, count, stream);
    fflush(stream);
    // Bytes arrive in file order; a resumed attempt goes on where the last
    // stopped.
    transfer->hasher->Take(static_cast<uint64_t>(before), reinterpret_cast<unsigned char*>(data), written * size);
    // libcurl hands over at most 16 KiB a call whatever its receive buffer;
    // the pause comes once per receive buffer's worth of data, so it paces
    // the download without bounding it to 16 KiB a millisecond.
    off_t after = before + static_cast<off_t>(written * size);
    if (before / kReceiveBufferSize != after / kReceiveBufferSize) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return written;
}
} // namespace

int UPDATE_DownloadProgress(void* transfer, double total, double received, double /*uploadTotal*/,
                            double /*uploaded*/)
{
    long long base = transfer != nullptr ? static_cast<const PackageTransfer*>(transfer)->attemptBase : 0;
    UPDATE_CountDownload(total, received, base);
    UPDATE_WriteDownloadStat();
    return 0;
}

int UPDATE_DownloadFile(long lowSpeedTime, long resumePauseMs)
{
    const DownloadStat stat = UPDATE_GetDownloadStat();
    // A file of this process's own: nothing planted under the name is written through.
    int fd = UPDATE_CreatePrivateFile(stat.path, 0600);
    FilePtr file(fd >= 0 ? fdopen(fd, "w+b") : nullptr);
    if (fd >= 0 && !file) close(fd);
    if (!file) {
        UPDATE_LOG("Fail to open file");
        return -1;
    }
    setvbuf(file.get(), nullptr, _IONBF, 0);
    // Measured with the file emptied, so the room is what the package may take.
    const long long llRoom = PackageRoom(file.get());
    if (llRoom < 0) {
        file.reset();
        UPDATE_LOG("Fail to measure the room for %s, err:%s", stat.path, strerror(errno));
        return -1;
    }
    UpdatePackageHasher hasher;
    HashingThread hashing(&hasher);
    PackageTransfer transfer{file.get(), &hashing, llRoom};
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        file.reset();
        UPDATE_LOG("NULL pointer");
        return -1;
    }
    char szUrl[256];
    UPDATE_CopyText(szUrl, stat.url);

    CURL* h = curl.get();
    CurlOptions options(h);
    UPDATE_SetCurlTransfer(options, szUrl, WritePackage, &transfer, lowSpeedTime);
    UPDATE_CURL_SET(options, CURLOPT_NOPROGRESS, 0L);
    UPDATE_CURL_SET(options, CURLOPT_PROGRESSFUNCTION, UPDATE_DownloadProgress);
    UPDATE_CURL_SET(options, CURLOPT_PROGRESSDATA, static_cast<void*>(&transfer));
    UPDATE_SetCurlRedirectsWebOnly(options);
    UPDATE_CURL_SET(options, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    UPDATE_CURL_SET(options, CURLOPT_MAXFILESIZE_LARGE, AttemptLimit(transfer, 0));

    // Each attempt after a stall or a lost connection asks for the rest: the
    // file stays open, so its position is already the number of bytes
    // received.
    long long llReceived = 0;
    long long llOffset = 0; // where the last attempt started
    int iIdle = 0;          // lost connections in a row without a new byte
    CURLcode res = CURLE_OK;
    long lCode = 0;
    while (options.ok()) {
        llOffset = llReceived;
        transfer.attemptBase = llOffset;
        res = curl_easy_perform(h);
        lCode = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &lCode);
        if (res != CURLE_OK || lCode != 200) {
            UPDATE_LOG("Http breakpoint transmission fails. err is %d/%d", static_cast<int>(res),
                       static_cast<int>(lCode));
        }
        double dAnnounced = 0;
        double dGot = 0;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dAnnounced);
        curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD, &dGot);
        long long llGot = ToInteger(dGot);
        llReceived += llGot;
        ResumeAction next = UPDATE_DecideResume({res, lCode, ToInteger(dAnnounced), llGot, llReceived}, &iIdle);
        if (next == ResumeAction::Stop) break;
        if (next == ResumeAction::AfterLostLink) {
            UPDATE_LOG_FILE("connection lost after %lld bytes, resumed in %ld ms", llReceived, resumePauseMs);
            Pause(resumePauseMs);
        }
        UPDATE_CURL_SET(options, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(llReceived));
        // A resumed answer announces only the rest.
        UPDATE_CURL_SET(options, CURLOPT_MAXFILESIZE_LARGE, AttemptLimit(transfer, llReceived));
        UPDATE_BoundCurlReconnect(options, lowSpeedTime);
    }
    if (!options.ok()) {
        curl.reset();
        file.reset();
        UPDATE_LOG("Fail to set curl option %s, err:%d", options.refused(), options.code());
        return -1;
    }

    if (res != CURLE_OK) {
        if (res == CURLE_FILESIZE_EXCEEDED || transfer.limitReached) {
            UPDATE_LOG("package larger than the %lld bytes /tmp can take, download stopped", llRoom);
        }
        curl.reset();
        UPDATE_SetDownloadState(UPDATE_DOWNLOAD_FAILED);
        file.reset();
        UPDATE_WriteDownloadStat(UPDATE_FINAL_STAT_LOCK_WAIT_MS);
        UPDATE_RunShell("rm -rf /tmp/Program.bin /tmp/download_stat.log");
        UPDATE_LOG("Fail to call curl_easy_perform, err:%d", static_cast<int>(res));
        return UPDATE_DOWNLOAD_FAILED;
    }

    double dLength = 0;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
    // A resumed attempt announces only the rest: the package is what came
    // before it plus that. An error page is no package, however long.
    long long llLength = ToInteger(dLength);
    long long llWhole = llLength < 0 ? llLength : llOffset + llLength;
    uint32_t state;
    if (llWhole >= kMinPackageLength && lCode < 400) {
        state = UPDATE_DOWNLOAD_OK;
        UPDATE_SetDownloadState(state);
        // Also the good end is written: a progress line skipped for a reader
        // must not stay the last word, or every later rate is merged with it.
        UPDATE_WriteDownloadStat(UPDATE_FINAL_STAT_LOCK_WAIT_MS);
    } else {
        state = UPDATE_DOWNLOAD_TOO_SMALL;
        UPDATE_SetDownloadState(state);
        UPDATE_WriteDownloadStat(UPDATE_FINAL_STAT_LOCK_WAIT_MS);
        UPDATE_LOG("File too small, maybe no file on website.");
    }
    curl.reset();
    file.reset();
    hashing.Finish();
    if (state == UPDATE_DOWNLOAD_OK) UPDATE_KeepWrittenPackageHashes(stat.path, &hasher);
    return static_cast<int>(state);
}

int UPDATE_WebDownload(const char* url, long lowSpeedTime, long resumePauseMs)
{
    if (access(UPDATE_PACKAGE_PATH, F_OK) == 0) return 0;

    int iRet = UPDATE_InitDownloadStat();
    if (iRet != 0) {
        UPDATE_LOG("failed to init download stat");
        return iRet;
    }
    UPDATE_SetDownloadSource(url, UPDATE_PACKAGE_PATH);
    // A signature left from an earlier package must never pass for this one's.
    unlink(UPDATE_SIGNATURE_PATH);
    // What the flash already holds first; on any doubt the whole package.
    if (UPDATE_AdaptiveDownload(url, lowSpeedTime, resumePauseMs) == 0) return 0;
    iRet = UPDATE_DownloadFile(lowSpeedTime, resumePauseMs);
    if (iRet == 0) {
        // The address as the record keeps it, which the package came from.
        const DownloadStat stat = UPDATE_GetDownloadStat();
        UPDATE_DownloadSignature(UPDATE_SignatureUrl(stat.url).c_str(), UPDATE_SIGNATURE_PATH, lowSpeedTime,
                                 resumePauseMs);
    }
    return iRet;
}

int UPDATE_DownloadSignature(const char* url, const char* path, long lowSpeedTime, long resumePauseMs)
{
    unlink(path);
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        UPDATE_LOG_FILE("NULL pointer");
        return -1;
    }
    SignatureSink sink;
    CURL* h = curl.get();
    CurlOptions options(h);
    UPDATE_SetCurlTransfer(options, url, CollectSignature, &sink, lowSpeedTime);
    UPDATE_SetCurlRedirectsWebOnly(options);
    // An error page must not be taken for a signature.
    UPDATE_CURL_SET(options, CURLOPT_FAILONERROR, 1L);
    if (!options.ok()) {
        UPDATE_LOG_FILE("Fail to set curl option %s, err:%d", options.refused(), options.code());
        return -1;
    }
    // The signature comes whole or not at all, so a stalled attempt is taken
    // again from the start like a lost one: it has received nothing that
    // counts, and a connection the server dropped while the link was down
    // looks just like it.
    CURLcode res = curl_easy_perform(h);
    long lCode = 0;
    for (int i = 1; (UPDATE_ConnectionLost(res) || res == CURLE_OPERATION_TIMEDOUT) && i < UPDATE_RESUME_IDLE_ATTEMPTS &&
                    UPDATE_BoundCurlReconnect(options, lowSpeedTime);
         ++i) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &lCode);
        UPDATE_LOG_FILE("signature attempt failed, err is %d/%d, fetched again in %ld ms", static_cast<int>(res),
                        static_cast<int>(lCode), resumePauseMs);
        Pause(resumePauseMs);
        sink.body.clear();
        res = curl_easy_perform(h);
    }
    lCode = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &lCode);
    if (sink.tooLarge) {
        UPDATE_LOG("signature at %s larger than %zu bytes, refused", UPDATE_RedactUrl(url).c_str(),
                   UPDATE_SIGNATURE_MAX_SIZE);
        return -1;
    }
    if (res != CURLE_OK || sink.body.empty()) {
        UPDATE_LOG_FILE("no signature file at %s, err is %d/%d", UPDATE_RedactUrl(url).c_str(),
                        static_cast<int>(res), static_cast<int>(lCode));
        return -1;
    }
    bool ok;
    {
        UniqueFd fd(UPDATE_CreatePrivateFile(path, 0600));
        ok = fd.get() >= 0 && UPDATE_WriteAll(fd.get(), sink.body.data(), sink.body.size()) && fd.reset() == 0;
    }
    if (!ok) {
        UPDATE_LOG_FILE("failed to write %s", path);
        unlink(path);
        return -1;
    }
    return 0;
}
