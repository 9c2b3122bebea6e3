/*
 * Copies a range of a file to an MTD flash device in three phases: erase the blocks, write the
 * data in chunks, then read both sides again and compare. Options, buffers, both descriptors and
 * the erase size are settled before the first erase, so a fault in these leaves the flash
 * untouched. A later failure exits at once and leaves it erased or partly written.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/tools.h"

static_assert(MEMGETINFO == 0x80204d01 && MEMERASE == 0x40084d02);

namespace {
constexpr size_t kChunk = 8192;

void Usage(const char* name)
{
    fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", name);
    exit(1);
}

// Called before a step is done, so a copy of 20000 bytes shows 0, 8 and 16 of 19 and ends at 84%.
// A total of 0 occurs when less than 1024 bytes are copied.
void Progress(const char* label, unsigned long count, unsigned long total)
{
    uint32_t percent = total == 0 ? 0 : static_cast<uint32_t>(count) * 100u / static_cast<uint32_t>(total);
    printf("\r%s: %lu/%lu (%u%%) ", label, count, total, percent);
    fflush(nullptr);
}

void EndOfPhase()
{
    putchar('\n');
    fflush(stdout);
}
} // namespace

FlashcpOptions TOOL_ParseFlashcpOptions(int argc, char* argv[])
{
    FlashcpOptions opts{};
    optind = 0; // full reset: the entry routine may run more than once per process
    int c;
    // The leading ':' keeps getopt from printing its own messages and makes it return ':' for a
    // missing argument, which lands in the default case along with -h and unknown options.
    while ((c = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (c) {
        case 'g':
            // Base 0 lets the prefix choose the number system: 0x10 is 16, 010 is 8, 10 is ten.
            opts.fileOffset = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
            break;
        case 'l':
            opts.fileLength = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
            break;
        case 'o':
            opts.flashOffset = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
            break;
        default:
            Usage(argv[0]);
        }
    }
    if (optind < argc) opts.source = argv[optind];
    if (optind + 1 < argc) opts.device = argv[optind + 1];
    return opts;
}

int TOOL_Flashcp(int argc, char* argv[])
{
    std::vector<unsigned char> fileBuf = TOOL_AllocOrDie(kChunk);
    std::vector<unsigned char> flashBuf = TOOL_AllocOrDie(kChunk);

    FlashcpOptions opts = TOOL_ParseFlashcpOptions(argc, argv);
    const char* device = opts.device != nullptr ? opts.device : "";

    ToolFd file(TOOL_OpenOrDie(opts.source, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    (void)fstat(file.get(), &st);
    // Opened for reading too, since the second pass reads the flash back.
    ToolFd dev(TOOL_OpenOrDie(opts.device, O_RDWR | O_SYNC | O_CLOEXEC));
    const int fileFd = file.get();
    const int devFd = dev.get();

    mtd_info_user info{};
    if (ioctl(devFd, MEMGETINFO, &info) < 0) {
        fprintf(stderr, "update: %s is not a MTD flash device\n", device);
        exit(1);
    }

    // An empty file gives length 0: no block is erased and neither pass copies anything. With
    // 65536-byte blocks a length of 100000 gives (65536 + 99999) / 65536 = 2 blocks.
    uint32_t length = opts.fileLength != 0 ? opts.fileLength : static_cast<uint32_t>(st.st_size);

    // Whole erase blocks, a partial last block counting as one.
    uint32_t blocks = (info.erasesize + length - 1) / info.erasesize;
    // Erasing goes by whole blocks, so whatever the last block held behind the copied range is
    // lost.
    erase_info_user erase{opts.flashOffset, info.erasesize};
    for (uint32_t i = 1; i <= blocks; ++i) {
        Progress("Erasing block", i, blocks);
        errno = 0;
        if (ioctl(devFd, MEMERASE, &erase) < 0) {
            fprintf(stderr, "update: erase error at 0x%llx on %s (error %s)\n",
                    static_cast<unsigned long long>(erase.start), device, strerror(errno));
            exit(1);
        }
        erase.start += info.erasesize;
    }
    EndOfPhase();

    // Pass 1 writes everything before pass 2 verifies. Both descriptors are rewound each time
    // because the first pass leaves them at the end of the range.
    for (int pass = 1; pass <= 2; ++pass) {
        TOOL_SeekOrDie(fileFd, opts.fileOffset);
        TOOL_SeekOrDie(devFd, opts.flashOffset);
        uint32_t done = 0;
        size_t chunk = kChunk;
        for (;;) {
            uint32_t remaining = length - done;
            if (remaining == 0) break;
            // Shrinks for the last chunk alone: 20000 bytes go as 8192, 8192 and 3616. As chunk
            // never exceeds remaining, done cannot pass length and the unsigned subtraction cannot
            // wrap.
            if (remaining < chunk) chunk = remaining;
            Progress(pass == 1 ? "Writing kb" : "Verifying kb", done / 1024, length / 1024);
            TOOL_ReadExact(fileFd, fileBuf.data(), chunk);
            if (pass == 1) {
                // A short write need not set errno, so it is cleared lest the message show an
                // older error. The offset printed there counts from the start of the copy, not of
                // the flash.
                errno = 0;
                ssize_t written = TOOL_WriteFull(devFd, fileBuf.data(), chunk);
                if (written != static_cast<ssize_t>(chunk)) {
                    fprintf(stderr, "update: write error at 0x%lx on %s, write returned %d (error %s)\n",
                            static_cast<unsigned long>(done), device, static_cast<int>(written), strerror(errno));
                    exit(1);
                }
            } else {
                TOOL_ReadExact(devFd, flashBuf.data(), chunk);
                if (memcmp(fileBuf.data(), flashBuf.data(), chunk) != 0) {
                    fprintf(stderr, "update: verification mismatch at 0x%lx\n", static_cast<unsigned long>(done));
                    exit(1);
                }
            }
            done += static_cast<uint32_t>(chunk);
        }
        EndOfPhase();
    }
    return 0;
}
