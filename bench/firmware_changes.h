// The benchmark's firmware and its changes, shared by the index's chunk
// comparison (bench/index) and the adaptive download (bench/adaptive):
// kernel, program image and web resources of pseudo-random bytes, as
// compressed kernels and file-system images look to a chunker.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "package/format.h"
#include "package/package_index.h"

namespace benchfw {

using Bytes = std::vector<unsigned char>;

constexpr size_t kKernel = 3 << 20;
constexpr size_t kProgram = 24 << 20;
constexpr size_t kWeb = 6 << 20;
constexpr size_t kErased = 256 << 10; // flash past the image in its partition
constexpr size_t kImages = 3;
const uint32_t kRows[kImages] = {0, 1, 6}; // kernel, program, web

inline Bytes Random(size_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        memcpy(b.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return b;
}

struct Firmware {
    Bytes images[kImages];
};

struct Change {
    const char* name;
    Firmware next;
    uint64_t changed; // bytes that differ from the old firmware
};

inline Firmware OldFirmware()
{
    Firmware old;
    old.images[0] = Random(kKernel, 1);
    old.images[1] = Random(kProgram, 2);
    old.images[2] = Random(kWeb, 3);
    return old;
}

// The changes, each a whole new firmware; the header's bytes count as
// changed only where every image is new.
inline std::vector<Change> Changes(const Firmware& old)
{
    std::vector<Change> changes;
    changes.push_back({"identical", old, 0});
    {
        // 1 % of the program image in 4 KiB places, 4 KiB aligned, apart.
        Change c{"1% scattered 4 KiB", old, 0};
        std::mt19937_64 rng(5);
        size_t blocks = kProgram / 4096;
        std::vector<bool> used(blocks, false);
        size_t want = kProgram / 100 / 4096;
        for (size_t n = 0; n < want;) {
            size_t b = rng() % blocks;
            if (used[b]) continue;
            used[b] = true;
            Bytes fresh = Random(4096, 1000 + n);
            memcpy(c.next.images[1].data() + b * 4096, fresh.data(), 4096);
            c.changed += 4096;
            ++n;
        }
        changes.push_back(c);
    }
    {
        Change c{"16 KiB inserted at 64 KiB", old, 16384};
        Bytes ins = Random(16384, 7);
        c.next.images[1].insert(c.next.images[1].begin() + 65536, ins.begin(), ins.end());
        changes.push_back(c);
    }
    {
        // Not a multiple of any block size: what fixed-size chunks cannot follow.
        Change c{"1000 B inserted at 1 MiB", old, 1000};
        Bytes ins = Random(1000, 9);
        c.next.images[1].insert(c.next.images[1].begin() + (1 << 20), ins.begin(), ins.end());
        changes.push_back(c);
    }
    {
        Change c{"kernel replaced", old, kKernel};
        c.next.images[0] = Random(kKernel, 8);
        changes.push_back(c);
    }
    {
        Change c{"everything new", old, 0};
        for (size_t i = 0; i < kImages; ++i) c.next.images[i] = Random(old.images[i].size(), 20 + i);
        c.changed = kKernel + kProgram + kWeb + UPDATE_HEADER_SIZE;
        changes.push_back(c);
    }
    return changes;
}

// The device's search of a row's chunks in the partition that holds the old
// image: the image, then erased flash.
inline bool FindInPartition(const UpdatePackageIndex& index, const UpdateIndexSection& row, const Bytes& image,
                            const UpdateChunkFound& found, UpdateMatchStats* stats)
{
    size_t pos = 0;
    const size_t end = image.size() + kErased;
    return UPDATE_FindChunks(
        index, index.ChunksOf(row),
        [&](unsigned char* buf, size_t len) -> ssize_t {
            size_t n = std::min(len, end - pos);
            size_t fromImage = pos < image.size() ? std::min(n, image.size() - pos) : 0;
            memcpy(buf, image.data() + pos, fromImage);
            memset(buf + fromImage, 0xFF, n - fromImage);
            pos += n;
            return static_cast<ssize_t>(n);
        },
        found, stats);
}

} // namespace benchfw
