// One -mycloud download of a URL into /tmp/Program.bin, timed. Prints
// "bytes seconds" on one line. Writes the device's fixed paths: it runs
// inside the recorder only (bench/acquire/run.sh starts it there).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "acquire/download.h"
#include "acquire/fetch.h"
#include "acquire/progress_files.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s URL\n", argv[0]);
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
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct stat st {};
    if (iRet != 0 || stat(UPDATE_PACKAGE_PATH, &st) != 0) {
        fprintf(stderr, "download failed: %d\n", iRet);
        return 1;
    }
    printf("%lld %.3f\n", static_cast<long long>(st.st_size), seconds);
    return 0;
}
