/*
 * Erases a whole MTD character device, passing over bad blocks. The geometry is read first, then
 * one loop checks and erases a block at a time, so a failure part way exits with the earlier
 * blocks already erased.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/tools.h"

static_assert(MEMGETBADBLOCK == 0x40084d0b);

namespace {
// The product is 64-bit because start * 100 outgrows 32 bits beyond about 41 MiB: at 48 MiB of 64
// MiB it is 5033164800, which gives 75%.
void Progress(uint32_t eraseSize, uint32_t start, uint32_t size)
{
    // A device of size 0 has no blocks; its one line shows 0%.
    unsigned percent = size == 0 ? 0 : static_cast<unsigned>(static_cast<uint64_t>(start) * 100 / size);
    printf("\rErasing %u Kibyte @ %x - %2u%% complete.", eraseSize / 1024, start, percent);
    fflush(nullptr);
}
} // namespace

int TOOL_FlashEraseall(int argc, char* argv[])
{
    const char* path = argc > 1 ? argv[1] : nullptr;
    ToolFd dev(TOOL_OpenOrDie(path, O_RDWR | O_CLOEXEC));
    const int fd = dev.get();

    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        fprintf(stderr, "update: %s: not a char device\n", path);
        exit(1);
    }

    mtd_info_user info{};
    TOOL_IoctlOrDie(fd, MEMGETINFO, &info);
    erase_info_user erase{0, info.erasesize};
    const bool nand = info.type == MTD_NANDFLASH;
    bool checkBad = true;

    for (erase.start = 0; erase.start < info.size; erase.start += info.erasesize) {
        if (checkBad) {
            // The query takes a 64-bit offset, hence the widened copy of start. A result above 0
            // means a bad block, 0 a good one, below 0 a failed query.
            loff_t offset = erase.start;
            int r = ioctl(fd, MEMGETBADBLOCK, &offset);
            if (r > 0) {
                printf("update: \nSkipping bad block at 0x%08x\n", erase.start);
                fflush(stdout);
                continue;
            }
            if (r < 0) {
                if (errno != EOPNOTSUPP) {
                    fprintf(stderr, "update: MEMGETBADBLOCK error (error %s)\n", strerror(errno));
                    exit(1);
                }
                // NOR has no bad blocks; NAND without the query cannot be erased safely.
                checkBad = false;
                if (nand) {
                    fputs("update: bad block check not available\n", stderr);
                    exit(1);
                }
            }
        }
        Progress(info.erasesize, erase.start, info.size);
        TOOL_IoctlOrDie(fd, MEMERASE, &erase);
    }
    // With a size that is a multiple of the erase size, start now equals it and the line shows
    // 100%, even when the last blocks were skipped.
    Progress(info.erasesize, erase.start, info.size);
    putchar('\n');
    fflush(stdout);
    return 0;
}
