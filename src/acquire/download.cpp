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
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

using Clock = std::chrono::steady_clock;

void Pause(long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long long MsSince(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A validator longer than this is taken for none: it comes from the server
// and goes back to it in a header, never into a shell.
constexpr size_t kValidatorMax = 255;

// What tells one version of the package on the server from another: its
// strong ETag, else its Last-Modified date (a weak ETag cannot serve
// If-Range). Both empty: the server gives none.
struct Validator {
    std::string etag;
    std::string modified;
    bool empty() const { return etag.empty() && modified.empty(); }
    // What If-Range carries.
    const std::string& value() const { return etag.empty() ? modified : etag; }
    const char* kind() const { return etag.empty() ? "Last-Modified" : "ETag"; }
};

// Only validators of one kind compare; an answer without the kind kept
// shows no change.
bool VersionChanged(const Validator& kept, const Validator& answer)
{
    if (!kept.etag.empty() && !answer.etag.empty()) return kept.etag != answer.etag;
    if (!kept.modified.empty() && !answer.modified.empty()) return kept.modified != answer.modified;
    return false;
}

// The value of line when it is header name (any case), else false.
bool HeaderValue(std::string_view line, std::string_view name, std::string_view* value)
{
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    *value = v;
    return true;
}

// Printable and bounded, so that it can only ever be one header's value.
bool UsableValidator(std::string_view v)
{
    if (v.empty() || v.size() > kValidatorMax) return false;
    for (char c : v) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// The header callback's record of the answers to one transfer: each status
// line (a redirect's too) starts an answer afresh, so that what is left is
// the last answer's. For the package it also keeps the first answer's
// validator and notices an answer of another version.
struct AnswerHeaders {
    long status = 0;
    Validator validator;
    // The package's: whether the first answer was seen, and its validator.
    bool known = false;
    Validator kept;
    bool watch = false;   // compare every answer with kept
    bool changed = false; // an answer of another version, stopped before its body
};

size_t ReadHeader(char* data, size_t size, size_t count, void* context)
{
    auto* a = static_cast<AnswerHeaders*>(context);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string_view value;
    if (line.substr(0, 5) == "HTTP/") {
        a->status = 0;
        a->validator = Validator{};
        size_t sp = line.find(' ');
        for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9' && a->status < 1000; ++i) {
            a->status = a->status * 10 + (line[i] - '0');
        }
    } else if (HeaderValue(line, "etag", &value)) {
        if (value.substr(0, 1) == "\"" && UsableValidator(value)) a->validator.etag = value;
    } else if (HeaderValue(line, "last-modified", &value)) {
        if (UsableValidator(value)) a->validator.modified = value;
    } else if (line.empty() && a->watch && (a->status == 200 || a->status == 206)) {
        // The end of an answer with the package's bytes.
        if (!a->known) {
            a->known = true;
            a->kept = a->validator;
        } else if (VersionChanged(a->kept, a->validator)) {
            // Not one byte of another version joins the file.
            a->changed = true;
            return 0;
        }
    }
    return n;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;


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
    // When the last byte was written: an outage's budget counts from it.
    Clock::time_point lastByte = Clock::now();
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
    if (written > 0) transfer->lastByte = Clock::now();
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

namespace {

// What one download keeps across its transfers: the version of the package
// its bytes are of, and how often it started again from 0.
struct PackageVersion {
    Validator validator;
    int restarts = 0;
};

// The described end of a failed transfer: state 4 for the user interfaces,
// the partial package and the statistics removed.
void EndFailedDownload()
{
    UPDATE_SetDownloadState(UPDATE_DOWNLOAD_FAILED);
    UPDATE_WriteDownloadStat(UPDATE_FINAL_STAT_LOCK_WAIT_MS);
    UPDATE_RunShell("rm -rf /tmp/Program.bin /tmp/download_stat.log");
}

// A transfer that comes whole or not at all (the signature, the package's
// version): an attempt that lost its connection or stalled is made again
// from the start, with the outage's growing pauses, while the budget
// without an answer allows. again() clears what the failed attempt left.
CURLcode PerformWhole(CURL* h, CurlOptions& options, long lowSpeedTime, const ResumeTimes& times, const char* what,
                      const std::function<void()>& again)
{
    const Clock::time_point start = Clock::now();
    CURLcode res = curl_easy_perform(h);
    for (int idle = 1; UPDATE_ConnectionLost(res) || res == CURLE_OPERATION_TIMEDOUT; ++idle) {
        long pauseMs = UPDATE_OutagePause(idle, MsSince(start), times);
        if (pauseMs < 0) break;
        long lCode = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &lCode);
        UPDATE_LOG_FILE("%s attempt failed, err is %d/%d, fetched again in %ld ms", what, static_cast<int>(res),
                        static_cast<int>(lCode), pauseMs);
        Pause(pauseMs);
        if (!UPDATE_BoundCurlReconnect(options, lowSpeedTime, times.budgetMs - MsSince(start))) break;
        again();
        res = curl_easy_perform(h);
    }
    return res;
}

// The package into the download record's file. version->validator is the
// version the bytes are of (empty when the server gives no validator).
int DownloadPackage(long lowSpeedTime, const ResumeTimes& times, PackageVersion* version)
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

    AnswerHeaders headers;
    headers.watch = true;
    SlistPtr ifRange;
    CURL* h = curl.get();
    CurlOptions options(h);
    UPDATE_SetCurlTransfer(options, szUrl, WritePackage, &transfer, lowSpeedTime);
    UPDATE_CURL_SET(options, CURLOPT_NOPROGRESS, 0L);
    UPDATE_CURL_SET(options, CURLOPT_PROGRESSFUNCTION, UPDATE_DownloadProgress);
    UPDATE_CURL_SET(options, CURLOPT_PROGRESSDATA, static_cast<void*>(&transfer));
    UPDATE_SetCurlRedirectsWebOnly(options);
    UPDATE_CURL_SET(options, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    UPDATE_CURL_SET(options, CURLOPT_MAXFILESIZE_LARGE, AttemptLimit(transfer, 0));
    UPDATE_CURL_SET(options, CURLOPT_HEADERFUNCTION, ReadHeader);
    UPDATE_CURL_SET(options, CURLOPT_HEADERDATA, static_cast<void*>(&headers));

    // Each attempt after a stall or a lost connection asks for the rest: the
    // file stays open, so its position is already the number of bytes
    // received. It names the version those bytes are of (If-Range), so that
    // a server with another version answers with all of it instead of
    // splicing its tail to their head.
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
        if (headers.changed) {
            if (version->restarts >= UPDATE_PACKAGE_RESTARTS_MAX) {
                UPDATE_LOG("package at the address changed again after %d restarts, download stopped",
                           version->restarts);
                break;
            }
            ++version->restarts;
            UPDATE_LOG("package changed on the server (%s), downloaded again from 0, restart %d of %d",
                       headers.kept.kind(), version->restarts, UPDATE_PACKAGE_RESTARTS_MAX);
            // The hasher starts over with the bytes at offset 0.
            if (ftruncate(fileno(file.get()), 0) != 0 || fseeko(file.get(), 0, SEEK_SET) != 0) {
                UPDATE_LOG("Fail to empty %s, err:%s", stat.path, strerror(errno));
                break;
            }
            llReceived = 0;
            iIdle = 0;
            transfer.lastByte = Clock::now();
            headers.known = false;
            headers.changed = false;
            UPDATE_CURL_SET(options, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
            ifRange.reset();
            UPDATE_RestartDownloadCount();
            UPDATE_CURL_SET(options, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
            UPDATE_CURL_SET(options, CURLOPT_MAXFILESIZE_LARGE, AttemptLimit(transfer, 0));
            continue;
        }
        const long long quietMs = MsSince(transfer.lastByte);
        long pauseMs = 0;
        ResumeAction next =
            UPDATE_DecideResume({res, lCode, ToInteger(dAnnounced), llGot, llReceived, quietMs}, &iIdle, times, &pauseMs);
        if (next == ResumeAction::OutageOver) {
            UPDATE_LOG("no new byte for %lld ms, past the outage budget of %ld ms", quietMs, times.budgetMs);
        }
        if (next == ResumeAction::Stop || next == ResumeAction::OutageOver) break;
        if (next == ResumeAction::AfterLostLink) {
            UPDATE_LOG_FILE("connection lost after %lld bytes, resumed in %ld ms", llReceived, pauseMs);
            Pause(pauseMs);
        }
        UPDATE_CURL_SET(options, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(llReceived));
        // A resumed answer announces only the rest.
        UPDATE_CURL_SET(options, CURLOPT_MAXFILESIZE_LARGE, AttemptLimit(transfer, llReceived));
        if (headers.known && !headers.kept.empty() && !ifRange) {
            ifRange.reset(curl_slist_append(nullptr, ("If-Range: " + headers.kept.value()).c_str()));
            if (!ifRange) {
                UPDATE_LOG("NULL pointer");
                break;
            }
            UPDATE_CURL_SET(options, CURLOPT_HTTPHEADER, ifRange.get());
        }
        UPDATE_BoundCurlReconnect(options, lowSpeedTime, times.budgetMs - MsSince(transfer.lastByte));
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
        file.reset();
        EndFailedDownload();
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
    version->validator = headers.known ? headers.kept : Validator{};
    curl.reset();
    file.reset();
    hashing.Finish();
    if (state == UPDATE_DOWNLOAD_OK) UPDATE_KeepWrittenPackageHashes(stat.path, &hasher);
    return static_cast<int>(state);
}

size_t DiscardBody(char* /*data*/, size_t size, size_t count, void* /*sink*/)
{
    return size * count;
}

// The version the server has at url now (a HEAD request); false when it
// could not be learnt.
bool CurrentVersion(const char* url, long lowSpeedTime, const ResumeTimes& times, Validator* now)
{
    CurlPtr curl(curl_easy_init());
    if (!curl) return false;
    AnswerHeaders headers;
    CURL* h = curl.get();
    CurlOptions options(h);
    UPDATE_SetCurlTransfer(options, url, DiscardBody, nullptr, lowSpeedTime);
    UPDATE_SetCurlRedirectsWebOnly(options);
    UPDATE_CURL_SET(options, CURLOPT_NOBODY, 1L);
    UPDATE_CURL_SET(options, CURLOPT_FAILONERROR, 1L);
    UPDATE_CURL_SET(options, CURLOPT_HEADERFUNCTION, ReadHeader);
    UPDATE_CURL_SET(options, CURLOPT_HEADERDATA, static_cast<void*>(&headers));
    if (!options.ok()) {
        UPDATE_LOG_FILE("Fail to set curl option %s, err:%d", options.refused(), options.code());
        return false;
    }
    CURLcode res = PerformWhole(h, options, lowSpeedTime, times, "version check", [] {});
    if (res != CURLE_OK || headers.status != 200) {
        UPDATE_LOG_FILE("version check of the package failed, err is %d/%d", static_cast<int>(res),
                        static_cast<int>(headers.status));
        return false;
    }
    *now = headers.validator;
    return true;
}

} // namespace

int UPDATE_DownloadFile(long lowSpeedTime, long resumePauseMs, long outageBudgetMs)
{
    PackageVersion version;
    return DownloadPackage(lowSpeedTime, ResumeTimes{resumePauseMs, outageBudgetMs}, &version);
}

int UPDATE_WebDownload(const char* url, long lowSpeedTime, long resumePauseMs, long outageBudgetMs)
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
    if (UPDATE_AdaptiveDownload(url, lowSpeedTime, resumePauseMs, outageBudgetMs) == 0) return 0;
    const ResumeTimes times{resumePauseMs, outageBudgetMs};
    // The address as the record keeps it, which the package comes from.
    const DownloadStat stat = UPDATE_GetDownloadStat();
    const std::string sigUrl = UPDATE_SignatureUrl(stat.url);
    PackageVersion version;
    for (;;) {
        // A signature left from an earlier package must never pass for this one's.
        unlink(UPDATE_SIGNATURE_PATH);
        iRet = DownloadPackage(lowSpeedTime, times, &version);
        if (iRet != 0) return iRet;
        UPDATE_DownloadSignature(sigUrl.c_str(), UPDATE_SIGNATURE_PATH, lowSpeedTime, resumePauseMs, outageBudgetMs);
        // The signature pairs with the body only if the package's version
        // did not change from the body's answers to after the signature came:
        // a package and signature republished together (or the package
        // first) are then seen as the old pair or the new one, never mixed,
        // in whichever order the requests meet the republication. Without a
        // validator, or without an answer, the signature check decides alone.
        if (version.validator.empty()) return 0;
        Validator now;
        if (!CurrentVersion(stat.url, lowSpeedTime, times, &now)) return 0;
        if (!VersionChanged(version.validator, now)) return 0;
        if (version.restarts >= UPDATE_PACKAGE_RESTARTS_MAX) {
            unlink(UPDATE_SIGNATURE_PATH);
            EndFailedDownload();
            UPDATE_LOG("package at the address changed again after %d restarts, download stopped", version.restarts);
            return UPDATE_DOWNLOAD_FAILED;
        }
        ++version.restarts;
        UPDATE_LOG("package changed on the server (%s) while its signature was fetched, downloaded again from 0, "
                   "restart %d of %d",
                   version.validator.kind(), version.restarts, UPDATE_PACKAGE_RESTARTS_MAX);
        UPDATE_RestartDownloadCount();
    }
}

int UPDATE_DownloadSignature(const char* url, const char* path, long lowSpeedTime, long resumePauseMs,
                             long outageBudgetMs)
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
    CURLcode res = PerformWhole(h, options, lowSpeedTime, ResumeTimes{resumePauseMs, outageBudgetMs}, "signature",
                                [&sink] { sink.body.clear(); });
    long lCode = 0;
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
