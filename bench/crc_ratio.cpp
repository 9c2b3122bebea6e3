// The CRC paths of this build against the simple table, in memory, over one
// buffer of the CRC buffer's size, as the updater runs the CRC over its buffer
// right after read() filled it; a small program without other libraries so
// that it also runs as a static 32-bit ARM binary under qemu-arm
// (bench/armhf.sh). Only the CRC calls are timed, not the program's start.
#include "package/crc_paths.h"
#include "package/format.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<unsigned char> RandomBytes(size_t n)
{
    std::vector<unsigned char> data(n);
    uint32_t x = 2463534242u;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return data;
}

// Every path against the table for every short length at every start within
// eight bytes, so that the build under test (another processor, another
// compiler) is checked, not only the one the unit tests ran on.
bool Agrees(const PackageCrcPath& path, const std::vector<unsigned char>& data)
{
    for (size_t len = 0; len <= 600; ++len)
        for (size_t off = 0; off < 8; ++off) {
            uint32_t init = static_cast<uint32_t>(len * 2654435761u + off);
            uint32_t want = UPDATE_PackageCrcByTable(data.data() + off, len, init);
            if (path.step(data.data() + off, len, init) != want) {
                printf("%s differs from the table at length %zu, start %zu\n", path.name, len, off);
                return false;
            }
        }
    return true;
}

// The buffer's CRC taken again and again, chained, over `bytes` in all.
double Seconds(PackageCrcFunc step, const std::vector<unsigned char>& buf, size_t bytes, uint32_t* crc)
{
    auto t0 = std::chrono::steady_clock::now();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t done = 0; done < bytes; done += buf.size()) c = step(buf.data(), buf.size(), c);
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    *crc = c;
    return d.count();
}

} // namespace

int main(int argc, char** argv)
{
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 2;
    int rounds = argc > 2 ? atoi(argv[2]) : 300;
    if (mib == 0 || rounds <= 0) {
        fprintf(stderr, "usage: %s [MiB per round] [rounds]\n", argv[0]);
        return 2;
    }
    const size_t bytes = mib << 20;
    const std::vector<unsigned char> buf = RandomBytes(UPDATE_CRC_BUFFER_SIZE);
    size_t n = 0;
    const PackageCrcPath* list = UPDATE_ListPackageCrcPaths(&n);
    std::vector<PackageCrcPath> paths;
    for (size_t i = 0; i < n; ++i)
        if (list[i].available) paths.push_back(list[i]);
    int rc = 0;
    for (const auto& path : paths)
        if (!Agrees(path, buf)) rc = 1;

    // Short rounds alternate between the paths, so that a busy machine slows
    // all of them alike and each meets some quiet moments; the best round of
    // each counts. The medians show a busy machine, which slows the paths
    // that run many instructions at once more than the table.
    std::vector<std::vector<double>> times(paths.size());
    std::vector<uint32_t> crcs(paths.size(), 0);
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < paths.size(); ++i) times[i].push_back(Seconds(paths[i].step, buf, bytes, &crcs[i]));
    printf("%zu MiB a round over one %zu KiB buffer, %d rounds\n", mib, UPDATE_CRC_BUFFER_SIZE / 1024, rounds);
    printf("  %-10s %10s %8s %8s %8s  %s\n", "path", "best MB/s", "x table", "median", "x table", "crc");
    std::vector<double> best(paths.size());
    std::vector<double> median(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        std::vector<double> t = times[i];
        std::sort(t.begin(), t.end());
        best[i] = t.front();
        median[i] = t[t.size() / 2];
        printf("  %-10s %10.1f %8.2f %8.1f %8.2f  0x%08X%s\n", paths[i].name, static_cast<double>(bytes) / best[i] / 1e6,
               best[0] / best[i], static_cast<double>(bytes) / median[i] / 1e6, median[0] / median[i], crcs[i],
               crcs[i] == crcs[0] ? "" : " DIFFERS");
        if (crcs[i] != crcs[0]) rc = 1;
    }
    for (size_t i = 0; i < paths.size(); ++i)
        if (paths[i].step == UPDATE_PackageCrcByBraid) {
            double ratio = best[0] / best[i];
            printf("target: portable path speed / table speed %6.2f  (>= 4.00)  %s\n", ratio,
                   ratio >= 4.0 ? "met" : "NOT MET");
        }
    return rc;
}
