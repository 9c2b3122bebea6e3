// Reads an MTD device back through the kernel, the way the NAND writer lays
// an image down: from the device's start, good erase blocks only.
//
//   board-mtdread cmp DEVICE FILE   the good blocks hold FILE, and the rest
//                                   of its last erase block is erased
//   board-mtdread erased DEVICE     every good block is erased (all 0xFF)
//
// One line says what was found; exit 0 when it holds, 1 otherwise.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Walks the device one erase block at a time with two offsets: one passes over the device, the
// other over the image and only for good blocks, so a bad block moves the rest of the image on to
// the next good one. The image is read into memory whole before the walk. Each good block is
// compared with its slice of the image, and what lies behind the slice must be erased; in erased
// mode the slice is empty, so that check covers the whole block. Failed calls end with status 2
// through Fail, apart from the 1 for contents that do not match.
static int Fail(const char* what, const char* name)
{
    fprintf(stderr, "board-mtdread: %s %s: %s\n", what, name, strerror(errno));
    return 2;
}

// An empty range counts as erased, so a block that the image fills completely passes.
static int IsErased(const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0xff)
            return 0;
    return 1;
}

int main(int argc, char* argv[])
{
    int cmp = argc == 4 && strcmp(argv[1], "cmp") == 0;
    if (!cmp && !(argc == 3 && strcmp(argv[1], "erased") == 0)) {
        fprintf(stderr, "usage: board-mtdread cmp DEVICE FILE | erased DEVICE\n");
        return 2;
    }
    const char* device = argv[2];
    int fd = open(device, O_RDONLY);
    struct mtd_info_user info;
    if (fd < 0)
        return Fail("open", device);
    if (ioctl(fd, MEMGETINFO, &info) != 0)
        return Fail("MEMGETINFO", device);
    unsigned char* image = NULL;
    size_t length = 0;
    if (cmp) {
        int in = open(argv[3], O_RDONLY);
        struct stat st;
        if (in < 0 || fstat(in, &st) != 0)
            return Fail("open", argv[3]);
        length = (size_t)st.st_size;
        // malloc(0) may return NULL, which the next check would take for a failure; an empty file
        // therefore gets one byte.
        image = malloc(length ? length : 1);
        if (!image || read(in, image, length) != (ssize_t)length)
            return Fail("read", argv[3]);
        close(in);
    }
    unsigned char* block = malloc(info.erasesize);
    if (!block)
        return Fail("malloc", device);
    size_t done = 0;
    unsigned bad = 0, good = 0;
    char skipped[256] = "";
    for (uint64_t at = 0; at < info.size; at += info.erasesize) {
        // Stops once the image is used up. With an empty image the walk still goes on to the first
        // good block, which must be erased.
        if (cmp && done >= length && done != 0)
            break;
        long long where = (long long)at;
        int isBad = ioctl(fd, MEMGETBADBLOCK, &where);
        if (isBad < 0)
            return Fail("MEMGETBADBLOCK", device);
        // The image offset stays where it is, so the same slice is expected in the next good
        // block.
        if (isBad) {
            bad++;
            size_t n = strlen(skipped);
            // The list is cut when the buffer is full; its length stays below the buffer size, so
            // the space passed here is at least one byte.
            snprintf(skipped + n, sizeof skipped - n, " 0x%llx", (unsigned long long)at);
            continue;
        }
        good++;
        if (pread(fd, block, info.erasesize, (off_t)at) != (ssize_t)info.erasesize)
            return Fail("read", device);
        size_t n = 0;
        if (cmp) {
            // With 131072-byte blocks, a 300000-byte image gives slices of 131072, 131072 and
            // 37856 bytes, and the last 93216 bytes of the third block must be 0xFF.
            n = length - done < info.erasesize ? length - done : info.erasesize;
            if (memcmp(block, image + done, n) != 0) {
                size_t i = 0;
                // Needs no bound, as memcmp has just found a difference within the slice.
                while (block[i] == image[done + i])
                    i++;
                printf("%s differs from %s at byte %zu of the image (device offset 0x%llx)\n", device, argv[3],
                       done + i, (unsigned long long)(at + i));
                return 1;
            }
            done += n;
        }
        if (!IsErased(block + n, info.erasesize - n)) {
            printf("%s: block at 0x%llx is not erased after %zu bytes\n", device, (unsigned long long)at, n);
            return 1;
        }
        if (cmp && length == 0)
            break;
    }
    // The device ended before the image did, for instance because bad blocks took up the room.
    if (cmp && done < length) {
        printf("%s: only %zu of the %zu bytes of %s fit\n", device, done, length, argv[3]);
        return 1;
    }
    if (cmp)
        printf("%s holds %s: %zu bytes in %u good blocks, rest of the last block erased; bad blocks skipped:%s\n",
               device, argv[3], length, good, bad ? skipped : " none");
    else
        printf("%s erased: %u good blocks, bad blocks:%s\n", device, good, bad ? skipped : " none");
    return 0;
}
