// Known environment blocks on the recorder's /dev/mtd2 and /dev/mtd7, and
// the check of what a rewrite left there.
#pragma once
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "custom/env.h"

namespace envblocks {

constexpr uint32_t kPartition = UPDATE_ENV_SIZE_OLD; // both partitions hold the larger block
constexpr const char* kDevices[2] = {"/dev/mtd2", "/dev/mtd7"};

// The variable area of each copy: a different pattern per copy, no zero
// runs, so a CRC over the wrong length or a shifted write shows.
inline std::vector<unsigned char> Pattern(int copy)
{
    std::vector<unsigned char> block(kPartition);
    uint32_t x = 0x9e3779b9u * static_cast<uint32_t>(copy + 1);
    for (auto& b : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x | 1);
    }
    return block;
}

inline uint32_t StoredCrc(const std::vector<unsigned char>& block)
{
    return block[0] | block[1] << 8 | block[2] << 16 | static_cast<uint32_t>(block[3]) << 24;
}

// The standard CRC-32 of each copy's pattern from offset 4 up to either
// length, computed once with Python's zlib.crc32.
inline uint32_t KnownCrc(int copy, uint32_t length)
{
    static_assert(UPDATE_ENV_SIZE_NEW == 0x20000 && UPDATE_ENV_SIZE_OLD == 0x80000);
    constexpr uint32_t kCrc[2][2] = {{0xfb2cd26fu, 0xf2c4f238u}, {0x1a776ce5u, 0xcd94d7d3u}};
    return kCrc[copy][length == UPDATE_ENV_SIZE_OLD ? 1 : 0];
}

inline void SetCrc(std::vector<unsigned char>& block, int copy, uint32_t length)
{
    uint32_t crc = KnownCrc(copy, length);
    for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(crc >> (8 * i));
}

// The whole partition; empty when it cannot be read.
inline std::vector<unsigned char> ReadCopy(int copy)
{
    std::vector<unsigned char> block(kPartition);
    int fd = open(kDevices[copy], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t got = pread(fd, block.data(), block.size(), 0);
    close(fd);
    if (got != static_cast<ssize_t>(block.size())) return {};
    return block;
}

// The copy's pattern with a CRC over length.
inline std::vector<unsigned char> Prepared(int copy, uint32_t length)
{
    std::vector<unsigned char> block = Pattern(copy);
    SetCrc(block, copy, length);
    return block;
}

// Erases the partition and writes Prepared(copy, length).
inline bool WriteCopy(int copy, uint32_t length)
{
    std::vector<unsigned char> block = Prepared(copy, length);
    int fd = open(kDevices[copy], O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    erase_info_user erase{0, kPartition};
    bool ok = ioctl(fd, MEMERASE, &erase) == 0 &&
              pwrite(fd, block.data(), block.size(), 0) == static_cast<ssize_t>(block.size());
    close(fd);
    return ok;
}

// A copy the boot loader can use: a CRC for one of the two lengths over the
// copy's own, unchanged variable area. Returns that length, or 0.
inline uint32_t ValidLength(int copy, const std::vector<unsigned char>& block)
{
    if (block.size() != kPartition) return 0;
    std::vector<unsigned char> pattern = Pattern(copy);
    for (uint32_t length : {UPDATE_ENV_SIZE_NEW, UPDATE_ENV_SIZE_OLD}) {
        if (StoredCrc(block) == KnownCrc(copy, length) && memcmp(block.data() + 4, pattern.data() + 4, length - 4) == 0)
            return length;
    }
    return 0;
}

} // namespace envblocks
