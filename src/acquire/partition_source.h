// What a partition holds, read in the order its writer laid the image down:
// on NAND the writer (nandwrite -p, nandwrite_mboot) fills erase blocks from
// the partition's start and passes over bad ones, so the reader passes over
// the same blocks and the image's bytes come out in order. NOR partitions,
// UBI volumes and plain files have no bad blocks and are read straight.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "base/owners.h"

class UpdatePartitionSource {
public:
    // Opens device for reading, at most limit bytes of its content.
    // false with the reason (no such device, a NAND that cannot say which
    // blocks are bad, a failed query).
    bool Open(const char* device, uint64_t limit, std::string* why);
    // The next bytes in order: how many were put into buf, 0 at the end of
    // the device or the limit, -1 on a read or query error (why() says).
    ssize_t Read(unsigned char* buf, size_t len);
    const std::string& why() const { return m_why; }
    uint64_t badBlocks() const { return m_badBlocks; }
    uint64_t delivered() const { return m_delivered; }

private:
    // Moves m_pos past bad blocks at an erase block's start; false on error.
    bool SkipBadBlocks();

    UniqueFd m_fd;
    std::string m_why;
    uint64_t m_size = 0;      // 0: unknown (a volume or file), read to its end
    uint32_t m_eraseSize = 0; // 0: no bad blocks to look for
    uint64_t m_pos = 0;       // in the device
    uint64_t m_limit = 0;
    uint64_t m_delivered = 0;
    uint64_t m_badBlocks = 0;
};
