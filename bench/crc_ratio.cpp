// The CRC paths of this build against the simple table, in memory, in pieces
// of the 256 KiB CRC buffer; a small program without other libraries so that
// it also runs as a static 32-bit ARM binary under qemu-arm (bench/armhf.sh).
#include "package/crc_paths.h"
#include "package/format.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

uint32_t Crc(PackageCrcFunc step, const std::vector<unsigned char>& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t off = 0; off < data.size(); off += UPDATE_CRC_BUFFER_SIZE) {
        size_t n = data.size() - off < UPDATE_CRC_BUFFER_SIZE ? data.size() - off : UPDATE_CRC_BUFFER_SIZE;
        crc = step(data.data() + off, n, crc);
    }
    return crc;
}

double Seconds(PackageCrcFunc step, const std::vector<unsigned char>& data, uint32_t* crc)
{
    auto t0 = std::chrono::steady_clock::now();
    *crc = Crc(step, data);
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return d.count();
}

} // namespace

int main(int argc, char** argv)
{
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 32;
    std::vector<unsigned char> data(mib << 20);
    uint32_t x = 2463534242u;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    size_t n = 0;
    const PackageCrcPath* paths = UPDATE_ListPackageCrcPaths(&n);
    // Rounds alternate between the paths so that a busy machine slows all of
    // them alike; the best round of each counts.
    constexpr int kRounds = 7;
    std::vector<double> best(n, 1e30);
    std::vector<uint32_t> crcs(n, 0);
    for (int round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < n; ++i) {
            if (!paths[i].available) continue;
            double t = Seconds(paths[i].step, data, &crcs[i]);
            if (t < best[i]) best[i] = t;
        }
    printf("%zu MiB in %zu KiB pieces, best of %d rounds\n", mib, UPDATE_CRC_BUFFER_SIZE / 1024, kRounds);
    printf("  %-10s %10s %10s  %s\n", "path", "MB/s", "x table", "crc");
    int rc = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!paths[i].available) continue;
        printf("  %-10s %10.1f %10.2f  0x%08X%s\n", paths[i].name, static_cast<double>(data.size()) / best[i] / 1e6,
               best[0] / best[i], crcs[i], crcs[i] == crcs[0] ? "" : " DIFFERS");
        if (crcs[i] != crcs[0]) rc = 1;
    }
    return rc;
}
