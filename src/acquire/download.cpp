#include "acquire/download.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "acquire/fetch.h"
#include "base/owners.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/runner.h"
#include "base/text.h"

// The download is built on the double-based progress callback and size
// infos, which every libcurl the device may carry serves.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {
constexpr long long kMinPackageLength = 10240;
// A large receive buffer means fewer reads; the write pause comes once per
// buffer's worth of data, so it costs little.
constexpr long kReceiveBufferSize = 2L * 1024 * 1024;
const char kProgressData[] = "*";


struct CurlCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

// libcurl reports counts as doubles, -1 for an unknown length.
long long ToInteger(double value)
{
    if (!std::isfinite(value)) return -1;
    if (value >= 9.0e18) return INT64_MAX;
    if (value <= -9.0e18) return INT64_MIN;
    return static_cast<long long>(value);
}

void SetState(DownloadStat& stat, uint32_t state)
{
    std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
    stat.state = state;
}

// Where the part after "scheme://" begins (0 without a scheme).
size_t HostStart(const std::string& url)
{
    size_t scheme = url.find("://");
    return scheme == std::string::npos ? 0 : scheme + 3;
}

size_t CollectSignature(char* data, size_t size, size_t count, void* sink)
{
    auto* body = static_cast<std::string*>(sink);
    size_t n = size * count;
    if (body->size() + n > UPDATE_SIGNATURE_MAX_SIZE) return 0;
    body->append(data, n);
    return n;
}
} // namespace

size_t UPDATE_DownloadWrite(char* data, size_t size, size_t count, void* file)
{
    // The stream was made unbuffered when it was opened, so every chunk goes
    // straight to the file.
    auto* stream = static_cast<FILE*>(file);
    off_t before = ftello(stream);
    size_t written = fwrite(data, size, count, stream);
    fflush(stream);
    // libcurl hands over at most 16 KiB a call whatever its receive buffer;
    // the pause comes once per receive buffer's worth of data, so it paces
    // the download without bounding it to 16 KiB a millisecond.
    off_t after = before + static_cast<off_t>(written * size);
    if (before < 0 || before / kReceiveBufferSize != after / kReceiveBufferSize) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return written;
}

int UPDATE_DownloadProgress(void* /*ignored*/, double total, double received, double /*uploadTotal*/,
                            double /*uploaded*/)
{
    {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        DownloadStat& stat = UPDATE_DownloadStatRecord();
        stat.state = UPDATE_DOWNLOAD_OK;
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
    UPDATE_WriteDownloadStat();
    return 0;
}

namespace {
// The download address comes from outside: it may name only a web server,
// also after a redirect, never a local file or another protocol.
void LimitToWeb(CURL* h)
{
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}
} // namespace

int UPDATE_DownloadFile(DownloadStat& stat, long lowSpeedTime)
{
    FilePtr file(fopen(stat.path, "w+be"));
    if (!file) {
        UPDATE_LOG("Fail to open file");
        return -1;
    }
    setvbuf(file.get(), nullptr, _IONBF, 0);
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        file.reset();
        UPDATE_LOG("NULL pointer");
        return -1;
    }
    char szUrl[256];
    UPDATE_CopyText(szUrl, stat.url);

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, szUrl);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, UPDATE_DownloadWrite);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, file.get());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_PROGRESSFUNCTION, UPDATE_DownloadProgress);
    curl_easy_setopt(h, CURLOPT_PROGRESSDATA, const_cast<char*>(kProgressData));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    LimitToWeb(h);

    // Each attempt after a stall asks for the rest: the file stays open, so
    // its position is already the number of bytes received.
    long long llReceived = 0;
    long long llOffset = 0; // where the last attempt started
    CURLcode res;
    long lCode = 0;
    for (;;) {
        llOffset = llReceived;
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
        // The large form: a long holds only 2 GiB on the 32-bit device.
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(llReceived));
        bool again = res == CURLE_OPERATION_TIMEDOUT && llGot >= 1 &&
                     static_cast<uint64_t>(ToInteger(dAnnounced)) != static_cast<uint64_t>(llGot);
        if (!again) break;
    }

    if (res != CURLE_OK) {
        curl.reset();
        SetState(stat, UPDATE_DOWNLOAD_FAILED);
        file.reset();
        UPDATE_WriteDownloadStat();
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
        SetState(stat, state);
    } else {
        state = UPDATE_DOWNLOAD_TOO_SMALL;
        SetState(stat, state);
        UPDATE_WriteDownloadStat();
        UPDATE_LOG("File too small, maybe no file on website.");
    }
    curl.reset();
    file.reset();
    return static_cast<int>(state);
}

int UPDATE_WebDownload(const char* url, long lowSpeedTime)
{
    if (access(UPDATE_PACKAGE_PATH, F_OK) == 0) return 0;

    DownloadStat& stat = UPDATE_DownloadStatRecord();
    int iRet = UPDATE_InitDownloadStat(stat);
    if (iRet != 0) {
        UPDATE_LOG("failed to init download stat");
        return iRet;
    }
    {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        UPDATE_CopyText(stat.url, url);
        UPDATE_CopyText(stat.path, UPDATE_PACKAGE_PATH);
    }
    // A signature left from an earlier package must never pass for this one's.
    unlink(UPDATE_SIGNATURE_PATH);
    iRet = UPDATE_DownloadFile(stat, lowSpeedTime);
    if (iRet == 0) UPDATE_DownloadSignature(UPDATE_SignatureUrl(stat.url).c_str(), UPDATE_SIGNATURE_PATH, lowSpeedTime);
    return iRet;
}

std::string UPDATE_SignatureUrl(const char* url)
{
    std::string text = url != nullptr ? url : "";
    size_t cut = text.find_first_of("?#", HostStart(text));
    if (cut == std::string::npos) cut = text.size();
    text.insert(cut, ".sig");
    return text;
}

std::string UPDATE_RedactUrl(const char* url)
{
    std::string text = url != nullptr ? url : "";
    size_t hostStart = HostStart(text);
    size_t hostEnd = text.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = text.size();
    size_t at = text.rfind('@', hostEnd);
    if (at != std::string::npos && at >= hostStart && at < hostEnd) {
        text.replace(hostStart, at - hostStart, UPDATE_PASSWORD_MASK);
    }
    size_t query = text.find('?', hostStart);
    if (query != std::string::npos) text.replace(query + 1, std::string::npos, UPDATE_PASSWORD_MASK);
    return text;
}

int UPDATE_DownloadSignature(const char* url, const char* path, long lowSpeedTime)
{
    unlink(path);
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        UPDATE_LOG_FILE("NULL pointer");
        return -1;
    }
    std::string body;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectSignature);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    // An error page must not be taken for a signature.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    LimitToWeb(h);
    CURLcode res = curl_easy_perform(h);
    long lCode = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &lCode);
    if (res != CURLE_OK || body.empty()) {
        UPDATE_LOG_FILE("no signature file at %s, err is %d/%d", UPDATE_RedactUrl(url).c_str(),
                        static_cast<int>(res), static_cast<int>(lCode));
        return -1;
    }
    bool ok;
    {
        UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ok = fd.get() >= 0 && UPDATE_WriteAll(fd.get(), body.data(), body.size()) && fd.reset() == 0;
    }
    if (!ok) {
        UPDATE_LOG_FILE("failed to write %s", path);
        unlink(path);
        return -1;
    }
    return 0;
}
