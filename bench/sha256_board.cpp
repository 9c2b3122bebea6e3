// The device's package check on the emulated ARM board, for one SHA-256
// file of src/package (bench/board_sha256.sh builds this program once per
// candidate and boots the board with both): SHA-256 alone, the package CRC
// alone, both over the same 256 KiB buffer (the check in memory), and the
// check as the updater makes it, read() of a package in the RAM file system
// through the page-aligned buffer with the CRC and SHA-256 beside. Each as
// nanoseconds per byte, best and median of the rounds; under
// qemu -icount shift=0 one nanosecond is one instruction.
//   sha256_board NAME [MiB] [rounds]
#include "package/crc_paths.h"
#include "package/format.h"
#include "package/page_buffer.h"
#include "package/sha256.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

double Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

} // namespace

int main(int argc, char** argv)
{
    const char* name = argc > 1 ? argv[1] : "sha256";
    const size_t mib = argc > 2 && atoi(argv[2]) > 0 ? static_cast<size_t>(atoi(argv[2])) : 16;
    const int rounds = argc > 3 && atoi(argv[3]) > 0 ? atoi(argv[3]) : 3;
    const size_t total = mib << 20;
    const char* path = "/tmp/sha256_board.bin";

    UpdatePageBuffer buf(UPDATE_CRC_BUFFER_SIZE);
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < buf.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        buf.data()[i] = static_cast<unsigned char>(x);
    }
    {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t done = 0; fd >= 0 && done < total; done += buf.size())
            if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return 1;
        if (fd < 0 || close(fd) != 0) return 1;
    }

    std::string digest;
    uint32_t crc = 0;
    auto shaOver = [&](bool withCrc) {
        UpdateSha256 sha;
        unsigned char d[UPDATE_SHA256_SIZE];
        uint32_t c = 0xFFFFFFFFu;
        for (size_t done = 0; done < total; done += buf.size()) {
            if (!sha.Update(buf.data(), buf.size())) abort();
            if (withCrc) c = UPDATE_PackageCrcStep(buf.data(), buf.size(), c);
        }
        if (!sha.Finish(d)) abort();
        digest = UPDATE_Sha256Hex(d);
        if (withCrc) crc = c;
    };
    struct Pass {
        const char* what;
        std::function<void()> run;
        std::vector<double> nsPerByte;
    };
    std::vector<Pass> passes = {
        {"sha256", [&] { shaOver(false); }, {}},
        {"crc", [&] {
             uint32_t c = 0xFFFFFFFFu;
             for (size_t done = 0; done < total; done += buf.size()) c = UPDATE_PackageCrcStep(buf.data(), buf.size(), c);
             crc = c;
         }, {}},
        {"crc+sha256", [&] { shaOver(true); }, {}},
        {"file crc+sha256", [&] {
             int fd = open(path, O_RDONLY);
             if (fd < 0) abort();
             UpdateSha256 sha;
             uint32_t c = 0xFFFFFFFFu;
             for (;;) {
                 ssize_t n = read(fd, buf.data(), buf.size());
                 if (n < 0) abort();
                 if (n == 0) break;
                 if (!sha.Update(buf.data(), static_cast<size_t>(n))) abort();
                 c = UPDATE_PackageCrcStep(buf.data(), static_cast<size_t>(n), c);
             }
             close(fd);
             unsigned char d[UPDATE_SHA256_SIZE];
             if (!sha.Finish(d)) abort();
             digest = UPDATE_Sha256Hex(d);
             crc = c;
         }, {}},
    };
    for (int r = 0; r < rounds; ++r)
        for (Pass& p : passes) {
            double t0 = Now();
            p.run();
            p.nsPerByte.push_back((Now() - t0) / static_cast<double>(total));
        }
    unlink(path);
    printf("sha256-board %s: library %s, %zu MiB, %d rounds, digest %s, crc %08x\n", name, UpdateSha256::Library(), mib,
           rounds, digest.c_str(), crc);
    for (Pass& p : passes) {
        std::sort(p.nsPerByte.begin(), p.nsPerByte.end());
        printf("sha256-board %s: %-16s best %7.2f  median %7.2f  ns/byte\n", name, p.what, p.nsPerByte.front(),
               p.nsPerByte[p.nsPerByte.size() / 2]);
    }
    return 0;
}
