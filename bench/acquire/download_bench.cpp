// One -mycloud download of a URL into /tmp/Program.bin, timed, then the
// check after it (UPDATE_HashPackage, which takes what the download hashed
// as it wrote). Prints "bytes download_seconds check_seconds check_reads".
// With --check FILE, times that check alone over FILE ("check_seconds
// check_reads"), for a file another program fetched. Writes the device's
// fixed paths: it runs inside the recorder only (bench/acquire/run.sh
// starts it there).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquire/download.h"
#include "acquire/fetch.h"
#include "acquire/progress_files.h"
#include "base/owners.h"
#include "package/format.h"
#include "package/package_hashes.h"

namespace {

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The check's seconds and the reads it made; false when it failed.
bool Check(const char* path, double* seconds, unsigned* reads)
{
    unsigned before = UPDATE_PackagePassCount();
    auto start = std::chrono::steady_clock::now();
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    uint32_t crc = 0;
    unsigned char sha256[UPDATE_SHA256_SIZE];
    bool ok = fd && UPDATE_HashPackage(fd.get(), &crc, sha256) == 0;
    *seconds = Since(start);
    *reads = UPDATE_PackagePassCount() - before;
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--check") == 0) {
        double seconds = 0;
        unsigned reads = 0;
        if (!Check(argv[2], &seconds, &reads)) return 1;
        printf("%.3f %u\n", seconds, reads);
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: %s URL | --check FILE\n", argv[0]);
        return 2;
    }
    if (getenv("RECORDER_STATE") == nullptr) {
        fprintf(stderr, "run it inside sim/recorder: it writes /tmp/Program.bin\n");
        return 2;
    }
    for (const char* p : {UPDATE_PACKAGE_PATH, UPDATE_SIGNATURE_PATH, UPDATE_DOWNLOAD_STAT_PATH, UPDATE_RATE_PATH})
        unlink(p);
    UPDATE_ResetDownloadStat();
    auto start = std::chrono::steady_clock::now();
    int iRet = UPDATE_WebDownload(argv[1]);
    double seconds = Since(start);
    struct stat st {};
    if (iRet != 0 || stat(UPDATE_PACKAGE_PATH, &st) != 0) {
        fprintf(stderr, "download failed: %d\n", iRet);
        return 1;
    }
    double check = 0;
    unsigned reads = 0;
    if (!Check(UPDATE_PACKAGE_PATH, &check, &reads)) return 1;
    printf("%lld %.3f %.3f %u\n", static_cast<long long>(st.st_size), seconds, check, reads);
    return 0;
}
