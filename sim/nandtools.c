// Stand-ins for the device's NAND tools, one program under three names:
//
//   nandwrite -o|-p DEVICE -g FILE_OFFSET -l LENGTH -m FILE
//   nandwrite_mboot -g FILE_OFFSET -l LENGTH -m FILE      (into /dev/mtd1)
//   ubiupdatevol /dev/ubiX_Y --skip FILE_OFFSET -s LENGTH FILE
//
// The NAND writers program the simulated flash through the MTD requests,
// page by page from the start of the (erased) device, skipping bad blocks;
// the last page is padded with 0xFF. ubiupdatevol replaces the contents of
// the volume image flash/ubiX_Y.img of the state directory. Each call is
// recorded in $RECORDER_STATE/calls/<program> (its arguments, one line), and
// $RECORDER_STATE/<program>.status can dictate exit statuses: line k for the
// k-th call, the last line for every later one, 0 meaning "work as usual".
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "calls.h"

// Base name the program was started under. main sets it before anything else runs, because the
// messages, the call record, the status file name and the choice of argument syntax depend on it.
static const char* g_prog;

// Returns 1, so a caller can print and fail in one statement. The format must hold exactly one %s,
// which takes the second argument.
static int Die(const char* fmt, const char* what)
{
    fprintf(stderr, "%s: ", g_prog);
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\n");
    return 1;
}

// Records the call; returns its number, counted from 1.
static int RecordCall(char** args)
{
    const char* state = getenv("RECORDER_STATE");
    int call = state ? SimRecordCall(state, g_prog, (const char* const*)args) : 1;
    // Without a state directory, or when recording gives no positive number, the call counts as
    // the first one.
    return call > 0 ? call : 1;
}

static int DictatedStatus(int call)
{
    const char* state = getenv("RECORDER_STATE");
    if (!state)
        return 0;
    char path[PATH_MAX], line[64];
    snprintf(path, sizeof path, "%s/%s.status", state, g_prog);
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    int status = 0;
    for (int i = 1; i <= call && fgets(line, sizeof line, f); i++)
        status = atoi(line);
    fclose(f);
    return status;
}

static int ParseNumber(const char* text, unsigned long* out)
{
    char* end;
    errno = 0;
    *out = strtoul(text, &end, 0);
    // Base 0 takes 131072 and 0x20000 alike. An empty word or trailing characters, as in 12k, are
    // refused, but *out has been overwritten by then.
    return errno || end == text || *end ? -1 : 0;
}

// The byte range of the source file.
static unsigned char* ReadRange(const char* file, unsigned long offset, unsigned long length)
{
    int fd = open(file, O_RDONLY);
    if (fd < 0) {
        Die("can't open %s", file);
        return NULL;
    }
    // malloc(0) may return NULL, so one byte is requested for an empty range; NULL then means only
    // that memory ran out.
    unsigned char* data = malloc(length ? length : 1);
    ssize_t got = data ? pread(fd, data, length, (off_t)offset) : -1;
    close(fd);
    // A failed allocation, a failed read and a short read all end here, since got is then -1 or
    // below length. On success the caller owns the buffer and must free it.
    if (got != (ssize_t)length) {
        free(data);
        Die("%s is shorter than the range asked for", file);
        return NULL;
    }
    return data;
}

// Reads the whole source range before opening the device, so a bad file or range leaves the flash
// untouched. In the loop, done counts source bytes and at is the device position; the two drift
// apart once a bad block is skipped.
static int NandWrite(const char* device, unsigned long offset, unsigned long length, const char* file)
{
    unsigned char* data = ReadRange(file, offset, length);
    if (!data)
        return 1;
    int fd = open(device, O_RDWR | O_SYNC);
    if (fd < 0) {
        free(data);
        return Die("can't open %s", device);
    }
    struct mtd_info_user info;
    int rc = 0;
    if (ioctl(fd, MEMGETINFO, &info) != 0) {
        rc = Die("%s is not a MTD flash device", device);
        // Jumps past the declaration of page, which is fine because free(page) stands before the
        // label and only the descriptor and data are released after it.
        goto out;
    }
    unsigned char* page = malloc(info.writesize);
    if (!page) {
        rc = Die("%s", "out of memory");
        goto out;
    }
    uint64_t at = 0;
    for (unsigned long done = 0; done < length;) {
        // The bad block query is needed only on entering an erase block. With 0x20000-byte blocks
        // and 0x800-byte pages that is once in 64 pages.
        if (at % info.erasesize == 0) {
            long long block = (long long)at;
            // At the end of the device there is no block to ask about, so the query is left out
            // and the space check below reports the failure.
            int bad = at < info.size ? ioctl(fd, MEMGETBADBLOCK, &block) : 0;
            if (bad < 0) {
                rc = Die("MEMGETBADBLOCK on %s failed", device);
                break;
            }
            if (bad > 0) {
                fprintf(stderr, "%s: skipping bad block at 0x%08llx\n", g_prog, block);
                at += info.erasesize;
                // Starts over with done unchanged: the same data goes to the next good block, and
                // several bad blocks in a row are each tested.
                continue;
            }
        }
        if (at + info.writesize > info.size) {
            rc = Die("not enough space in %s", device);
            break;
        }
        // For a length of 5000 and 2048-byte pages, the third page gets n = 904 and the remaining
        // 1144 bytes keep the 0xFF fill.
        unsigned long n = length - done < info.writesize ? length - done : info.writesize;
        memset(page, 0xff, info.writesize);
        memcpy(page, data + done, n);
        // A short write counts as a failure too. Pages programmed before it stay on the device.
        if (pwrite(fd, page, info.writesize, (off_t)at) != (ssize_t)info.writesize) {
            fprintf(stderr, "%s: write at 0x%llx on %s failed: %s\n", g_prog, (unsigned long long)at, device,
                    strerror(errno));
            rc = 1;
            break;
        }
        done += n;
        at += info.writesize;
    }
    free(page);
out:
    close(fd);
    free(data);
    return rc;
}

// The source range is read first because opening the image with "w" empties it; a bad range
// therefore leaves the old contents alone.
static int UbiUpdateVol(const char* volume, unsigned long offset, unsigned long length, const char* file)
{
    const char* state = getenv("RECORDER_STATE");
    // The part after the last slash names the image, so /dev/ubi0_3 becomes flash/ubi0_3.img.
    const char* name = strrchr(volume, '/') ? strrchr(volume, '/') + 1 : volume;
    if (!state || strncmp(name, "ubi", 3) != 0)
        return Die("%s is not a UBI volume", volume);
    unsigned char* data = ReadRange(file, offset, length);
    if (!data)
        return 1;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/flash", state);
    // The result is ignored since the directory usually exists already; if it can't be made, the
    // fopen below fails.
    mkdir(path, 0755);
    snprintf(path, sizeof path, "%s/flash/%s.img", state, name);
    FILE* f = fopen(path, "w");
    int rc = !f || fwrite(data, 1, length, f) != length;
    // Buffered data may reach the file only in fclose, so its result decides success as well.
    if (f && fclose(f) != 0)
        rc = 1;
    free(data);
    return rc ? Die("can't write %s", path) : 0;
}

int main(int argc, char* argv[])
{
    g_prog = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    int call = RecordCall(argv + 1);
    int status = DictatedStatus(call);
    // A dictated failure ends the program before its arguments are looked at, but after the call
    // was recorded.
    if (status)
        return status;

    int ubi = strcmp(g_prog, "ubiupdatevol") == 0;
    // Presetting the device also closes the -o and -p branch below, so nandwrite_mboot refuses
    // these options as unexpected arguments.
    const char* device = strcmp(g_prog, "nandwrite_mboot") == 0 ? "/dev/mtd1" : NULL;
    const char* file = NULL;
    unsigned long offset = 0, length = 0;
    // Kept apart from length because an explicit length of 0 is accepted, while a missing one
    // leads to the usage message. The offset may be left out and is then 0.
    int haveLength = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // An option standing last has no value, matches no branch that needs one and ends up as an
        // unexpected argument.
        int hasValue = i + 1 < argc;
        if (!ubi && (strcmp(a, "-o") == 0 || strcmp(a, "-p") == 0) && hasValue && !device) {
            device = argv[++i];
        } else if ((strcmp(a, ubi ? "--skip" : "-g") == 0) && hasValue) {
            if (ParseNumber(argv[++i], &offset) != 0)
                return Die("bad offset %s", argv[i]);
        } else if ((strcmp(a, ubi ? "-s" : "-l") == 0) && hasValue) {
            if (ParseNumber(argv[++i], &length) != 0)
                return Die("bad length %s", argv[i]);
            haveLength = 1;
        } else if (!ubi && strcmp(a, "-m") == 0 && hasValue) {
            file = argv[++i];
        } else if (ubi && a[0] != '-' && !device) {
            // For ubiupdatevol the first plain word is the volume and the second the file; a third
            // one is refused.
            device = a;
        } else if (ubi && a[0] != '-' && !file) {
            file = a;
        } else {
            return Die("unexpected argument %s", a);
        }
    }
    if (!device || !file || !haveLength) {
        fprintf(stderr, "usage: %s\n",
                ubi ? "ubiupdatevol VOLUME --skip OFFSET -s LENGTH FILE"
                    : strcmp(g_prog, "nandwrite_mboot") == 0 ? "nandwrite_mboot -g OFFSET -l LENGTH -m FILE"
                                                             : "nandwrite -o|-p DEVICE -g OFFSET -l LENGTH -m FILE");
        return 1;
    }
    return ubi ? UbiUpdateVol(device, offset, length, file) : NandWrite(device, offset, length, file);
}
