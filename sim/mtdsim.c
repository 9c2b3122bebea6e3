// The simulated MTD flash of the recorder: a library that /etc/ld.so.preload
// loads into every process of the device. It makes /dev/mtdN behave like the
// kernel's MTD character devices and /dev/hal_nvram like the settings driver;
// every other file is left to the C library.
//
// /proc is the kernel's; the device's own entries of it (board_type,
// cmdline, mtd, nvram, rmc/test ...) are files in /run/recorder/proc that
// the path-taking calls below show as /proc/NAME.
//
// The flash of each chip is one file in the state directory,
// flash/<chip>.img, erased (0xFF) at first use. /dev/mtdN is a window onto
// its chip at the partition's offset. A descriptor of /dev/mtdN is a
// descriptor of the hard link flash/.by-device/mtdN of the chip image, its
// file position absolute on the chip: so it keeps its meaning when shared
// through fork, dup or exec, and a process recognises inherited ones by
// their link name. Everything shared (flash, operation counters, faults)
// lives in files, never in process memory.
//
// The plain and the "64" entry points are each defined here under their own
// name; the build's 64-bit file offsets would make the C library's headers
// rename the plain ones to the "64" names.
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Fixed table sizes: chips or devices beyond them are ignored while the profile is read, and
// further bad blocks are dropped. MAX_MTDS also fixes the layout of struct Counters, which is
// shared through a file.
#define MAX_CHIPS 4
#define MAX_MTDS 64
#define MAX_BAD 256
#define MAX_FDS 4096

// The settings driver's request that stores an item.
#define REQ_NVRAM_SET 0x40615UL
// The kernel's internal ENOTSUPP, which a NAND unlock lets through.
#define KERNEL_ENOTSUPP 524

// Layout of the argument of the settings request, 64 + 1024 = 1088 bytes. It has to match what the
// calling programs pass, so neither the order nor the sizes may change.
struct NvramItem {
    char name[64];
    char value[1024];
};

// Geometry of one flash chip, in bytes. nand selects the programming rules in DeviceWrite, and
// badQueryUnsupported makes MEMGETBADBLOCK fail with EOPNOTSUPP even on NAND.
struct Chip {
    char name[32];
    int nand;
    int badQueryUnsupported;
    uint32_t size, erasesize, writesize, oobsize;
};

// One /dev/mtdN as a window onto a chip. After LoadConfig, present guarantees that chip is a valid
// index, that its erasesize is nonzero and that offset + size stays within the chip; the device
// operations divide and add without checking again.
struct Mtd {
    int present;
    int chip;
    uint32_t offset, size;
};

// The offset is stored rounded down to the start of its erase block, so IsBad can compare for
// equality.
struct BadBlock {
    int chip;
    uint32_t offset; // on the chip
};

struct BadList {
    int n;
    struct BadBlock e[MAX_BAD];
};

// Operation counters shared by the device's processes (a mapped file).
struct Counters {
    // The fields start at zero because ftruncate fills a new file with zeros. With 64 devices the
    // structure takes 4 + 2 * 64 * 4 = 516 bytes. total counts writes and erases of all devices
    // together and drives the simulated power cut.
    uint32_t total;
    uint32_t erase[MAX_MTDS];
    uint32_t write[MAX_MTDS];
};

// Filled once by LoadConfig and only read afterwards, so the operations use it without a lock.
// While loaded is 0, no device is simulated and opens go to the C library.
static struct {
    int loaded;
    char state[PATH_MAX - 256]; // room for the names below it
    struct Chip chips[MAX_CHIPS];
    int nchips;
    struct Mtd mtds[MAX_MTDS];
    struct BadList bad; // the profile's
} g_cfg;

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
// Keeps the threads of one process apart during a flash change; LockFlash adds a file lock against
// other processes.
static pthread_mutex_t g_flashLock = PTHREAD_MUTEX_INITIALIZER;
static struct Counters* g_counters;

// Per descriptor: 0 untracked, else kind | access mode << 8 | device << 16.
enum { KIND_MTD = 1, KIND_NVRAM = 2 };
// For example, mtd3 opened with O_WRONLY is stored as 1 | 1 << 8 | 3 << 16, which is 0x30101.
static int g_fds[MAX_FDS];

// Gives 0 for an untracked descriptor and for one outside the table. The mode and device accessors
// index without a check and rely on this having returned nonzero first.
static int TrackedKind(int fd)
{
    return fd >= 0 && fd < MAX_FDS ? __atomic_load_n(&g_fds[fd], __ATOMIC_RELAXED) & 0xff : 0;
}
static int TrackedMode(int fd)
{
    return (__atomic_load_n(&g_fds[fd], __ATOMIC_RELAXED) >> 8) & 0xff;
}
static int TrackedDevice(int fd)
{
    return __atomic_load_n(&g_fds[fd], __ATOMIC_RELAXED) >> 16;
}
// Takes the complete open flags and keeps just the access bits, so that higher flag bits cannot
// corrupt the device number stored above them.
static void Track(int fd, int kind, int mode, int dev)
{
    if (fd >= 0 && fd < MAX_FDS)
        __atomic_store_n(&g_fds[fd], kind | (mode & O_ACCMODE) << 8 | dev << 16, __ATOMIC_RELAXED);
}
static void Untrack(int fd)
{
    if (fd >= 0 && fd < MAX_FDS)
        __atomic_store_n(&g_fds[fd], 0, __ATOMIC_RELAXED);
}
// Also overwrites the target when the source is untracked: dup2 of a plain file onto a former
// device number has to erase the device entry.
static void TrackCopy(int from, int to)
{
    if (to >= 0 && to < MAX_FDS)
        __atomic_store_n(&g_fds[to], from >= 0 && from < MAX_FDS ? g_fds[from] : 0, __ATOMIC_RELAXED);
}

// Joins setting errno and returning -1, so that refusals in the device operations fit in one
// statement.
static int Fail(int err)
{
    errno = err;
    return -1;
}

// ---- The C library's own functions ----------------------------------------

#define REAL(name, type)                                                                           \
    static type Real_##name(void)                                                                  \
    {                                                                                              \
        static type fn;                                                                            \
        if (!fn)                                                                                   \
            fn = (type)dlsym(RTLD_NEXT, #name);                                                    \
        return fn;                                                                                 \
    }

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenatFn)(int, const char*, int, ...);
typedef int (*Open2Fn)(const char*, int);
typedef int (*Openat2Fn)(int, const char*, int);
typedef FILE* (*FopenFn)(const char*, const char*);
typedef FILE* (*FdopenFn)(int, const char*);
typedef int (*CloseFn)(int);
typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef off_t (*LseekFn)(int, off_t, int);
typedef int (*IoctlFn)(int, unsigned long, ...);
typedef int (*FstatFn)(int, struct stat*);
typedef int (*Fstat64Fn)(int, struct stat64*);
typedef int (*FstatatFn)(int, const char*, struct stat*, int);
typedef int (*Fstatat64Fn)(int, const char*, struct stat64*, int);
typedef int (*FxstatFn)(int, int, struct stat*);
typedef int (*Fxstat64Fn)(int, int, struct stat64*);
typedef int (*FxstatatFn)(int, int, const char*, struct stat*, int);
typedef int (*Fxstatat64Fn)(int, int, const char*, struct stat64*, int);
typedef int (*StatxFn)(int, const char*, int, unsigned, struct statx*);
typedef int (*DupFn)(int);
typedef int (*Dup2Fn)(int, int);
typedef int (*Dup3Fn)(int, int, int);
typedef int (*FcntlFn)(int, int, ...);
typedef ssize_t (*CopyRangeFn)(int, off_t*, int, off_t*, size_t, unsigned);
typedef ssize_t (*SendfileFn)(int, int, off_t*, size_t);
typedef int (*StatFn)(const char*, struct stat*);
typedef int (*Stat64Fn)(const char*, struct stat64*);
typedef int (*XstatFn)(int, const char*, struct stat*);
typedef int (*Xstat64Fn)(int, const char*, struct stat64*);
typedef int (*AccessFn)(const char*, int);
typedef int (*FaccessatFn)(int, const char*, int, int);
typedef DIR* (*OpendirFn)(const char*);
typedef int (*PathFn)(const char*);
typedef int (*PathModeFn)(const char*, mode_t);
typedef int (*UnlinkatFn)(int, const char*, int);
typedef int (*RenameFn)(const char*, const char*);
typedef int (*TruncateFn)(const char*, off_t);

// Generates one lazily resolved accessor per function. RTLD_NEXT skips this library's own
// definition, so a wrapper can call the C library without calling itself. The plain and "64" names
// are looked up separately, and a missing symbol yields NULL.
REAL(open, OpenFn)
REAL(open64, OpenFn)
REAL(openat, OpenatFn)
REAL(openat64, OpenatFn)
REAL(__open_2, Open2Fn)
REAL(__open64_2, Open2Fn)
REAL(__openat_2, Openat2Fn)
REAL(__openat64_2, Openat2Fn)
REAL(fopen, FopenFn)
REAL(fopen64, FopenFn)
REAL(fdopen, FdopenFn)
REAL(close, CloseFn)
REAL(read, ReadFn)
REAL(write, WriteFn)
REAL(pread, PreadFn)
REAL(pread64, PreadFn)
REAL(pwrite, PwriteFn)
REAL(pwrite64, PwriteFn)
REAL(lseek, LseekFn)
REAL(lseek64, LseekFn)
REAL(ioctl, IoctlFn)
REAL(fstat, FstatFn)
REAL(fstat64, Fstat64Fn)
REAL(fstatat, FstatatFn)
REAL(fstatat64, Fstatat64Fn)
REAL(__fxstat, FxstatFn)
REAL(__fxstat64, Fxstat64Fn)
REAL(__fxstatat, FxstatatFn)
REAL(__fxstatat64, Fxstatat64Fn)
REAL(statx, StatxFn)
REAL(dup, DupFn)
REAL(dup2, Dup2Fn)
REAL(dup3, Dup3Fn)
REAL(fcntl, FcntlFn)
REAL(fcntl64, FcntlFn)
REAL(copy_file_range, CopyRangeFn)
REAL(sendfile, SendfileFn)
REAL(sendfile64, SendfileFn)
REAL(stat, StatFn)
REAL(stat64, Stat64Fn)
REAL(lstat, StatFn)
REAL(lstat64, Stat64Fn)
REAL(__xstat, XstatFn)
REAL(__xstat64, Xstat64Fn)
REAL(__lxstat, XstatFn)
REAL(__lxstat64, Xstat64Fn)
REAL(access, AccessFn)
REAL(faccessat, FaccessatFn)
REAL(opendir, OpendirFn)
REAL(unlink, PathFn)
REAL(remove, PathFn)
REAL(rmdir, PathFn)
REAL(unlinkat, UnlinkatFn)
REAL(mkdir, PathModeFn)
REAL(chmod, PathModeFn)
REAL(creat, PathModeFn)
REAL(rename, RenameFn)
REAL(truncate, TruncateFn)

// Internal file work goes straight to the kernel, never through the
// interposed functions.
static int SysOpen(const char* path, int flags, int mode)
{
    // O_CLOEXEC is always added: descriptors the simulation opens for itself must not leak into
    // programs that the process executes.
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
}
static int SysClose(int fd)
{
    return (int)syscall(SYS_close, fd);
}
static ssize_t SysPread(int fd, void* buf, size_t n, off_t off)
{
    // The positioned calls leave the file position alone. That matters for device descriptors,
    // whose position belongs to the program and may be shared with other processes.
    return syscall(SYS_pread64, fd, buf, n, off);
}
static ssize_t SysPwrite(int fd, const void* buf, size_t n, off_t off)
{
    return syscall(SYS_pwrite64, fd, buf, n, off);
}
static off_t SysLseek(int fd, off_t off, int whence)
{
    return (off_t)syscall(SYS_lseek, fd, off, whence);
}

// ---- Configuration --------------------------------------------------------

static int ParseNumber(const char* text, uint32_t* out)
{
    char* end;
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0. The whole text must be a
    // number: "0x20000" gives 131072, while "64K" is refused at the K. On failure *out keeps its
    // old value, so a malformed size in the profile leaves the field as it was.
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || end == text || *end || v > UINT32_MAX)
        return -1;
    *out = (uint32_t)v;
    return 0;
}

static int FindChip(const char* name)
{
    for (int i = 0; i < g_cfg.nchips; i++)
        if (strcmp(g_cfg.chips[i].name, name) == 0)
            return i;
    return -1;
}

// Accepts "mtd3" as well as "/dev/mtd3" and returns -1 for anything else. The digit test rules out
// names such as "mtdblock0", and because ParseNumber allows no trailing text, "mtd3ro" is refused
// too. The result is below MAX_MTDS and can index the tables, but the device need not be present.
static int DeviceNumber(const char* name)
{
    uint32_t n;
    if (strncmp(name, "/dev/", 5) == 0)
        name += 5;
    if (strncmp(name, "mtd", 3) != 0 || name[3] < '0' || name[3] > '9' || ParseNumber(name + 3, &n) != 0 ||
        n >= MAX_MTDS)
        return -1;
    return (int)n;
}

// "badblock WHERE OFFSET": WHERE is a chip (offset on the chip) or a device
// (offset in the device).
static void AddBadBlock(struct BadList* list, const char* where, const char* offset)
{
    uint32_t off;
    if (list->n >= MAX_BAD || ParseNumber(offset, &off) != 0)
        return;
    // A chip name wins over a device name. Both must already be known, so in the profile a
    // badblock line has to follow the chip and mtd lines it refers to.
    int chip = FindChip(where);
    int dev = DeviceNumber(where);
    if (chip < 0 && dev >= 0 && g_cfg.mtds[dev].present) {
        chip = g_cfg.mtds[dev].chip;
        off += g_cfg.mtds[dev].offset;
    }
    if (chip < 0)
        return;
    // Rounds down to the erase block. With a device at chip offset 0x100000, an erase size of
    // 0x20000 and a given offset of 0x21000, the sum 0x121000 becomes 0x120000.
    off -= off % g_cfg.chips[chip].erasesize;
    list->e[list->n].chip = chip;
    list->e[list->n].offset = off;
    list->n++;
}

static void ParseLine(char* line)
{
    char* words[16];
    int n = 0;
    // strtok writes NULs into the line and keeps hidden state; that is acceptable here because
    // LoadConfig runs once under pthread_once. Words after the sixteenth are ignored.
    for (char* tok = strtok(line, " \t\r\n"); tok && n < 16; tok = strtok(NULL, " \t\r\n"))
        words[n++] = tok;
    if (n < 2)
        return;
    if (strcmp(words[0], "chip") == 0) {
        // A second line for the same chip name updates the existing entry, and keys it does not
        // mention keep their values. A new chip is dropped if the table is full or its name does
        // not fit.
        int c = FindChip(words[1]);
        if (c < 0) {
            if (g_cfg.nchips >= MAX_CHIPS || strlen(words[1]) >= sizeof g_cfg.chips[0].name)
                return;
            c = g_cfg.nchips++;
            strcpy(g_cfg.chips[c].name, words[1]);
        }
        struct Chip* chip = &g_cfg.chips[c];
        for (int i = 2; i < n; i++) {
            // Splits key=value in place: the '=' becomes the end of the key and eq moves on to the
            // value. Words without '=' and unknown keys are skipped.
            char* eq = strchr(words[i], '=');
            if (!eq)
                continue;
            *eq++ = '\0';
            if (strcmp(words[i], "type") == 0)
                chip->nand = strcmp(eq, "nand") == 0;
            else if (strcmp(words[i], "size") == 0)
                ParseNumber(eq, &chip->size);
            else if (strcmp(words[i], "erasesize") == 0)
                ParseNumber(eq, &chip->erasesize);
            else if (strcmp(words[i], "writesize") == 0)
                ParseNumber(eq, &chip->writesize);
            else if (strcmp(words[i], "oobsize") == 0)
                ParseNumber(eq, &chip->oobsize);
            else if (strcmp(words[i], "badblock-query") == 0)
                chip->badQueryUnsupported = strcmp(eq, "unsupported") == 0;
        }
    } else if (strcmp(words[0], "mtd") == 0 && n >= 3) {
        uint32_t num;
        if (ParseNumber(words[1], &num) != 0 || num >= MAX_MTDS)
            return;
        // Starts as present but without a chip. The chip name is resolved at once, so its line
        // must come earlier; a device whose chip is unknown is not stored. The word after the
        // number is not read, and the keys begin with the fourth word.
        struct Mtd m = {1, -1, 0, 0};
        for (int i = 3; i < n; i++) {
            char* eq = strchr(words[i], '=');
            if (!eq)
                continue;
            *eq++ = '\0';
            if (strcmp(words[i], "chip") == 0)
                m.chip = FindChip(eq);
            else if (strcmp(words[i], "offset") == 0)
                ParseNumber(eq, &m.offset);
            else if (strcmp(words[i], "size") == 0)
                ParseNumber(eq, &m.size);
        }
        if (m.chip >= 0)
            g_cfg.mtds[num] = m;
    } else if (strcmp(words[0], "badblock") == 0 && n >= 3) {
        AddBadBlock(&g_cfg.bad, words[1], words[2]);
    }
}

// Reads a small file of the state directory; returns its length or -1.
static ssize_t ReadStateFile(const char* name, char* buf, size_t size)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", g_cfg.state, name);
    int fd = SysOpen(path, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    // One read of at most size - 1 bytes, so there is room for the NUL and a longer file is cut.
    // An empty file returns 0, which callers treat like a missing one by testing for <= 0.
    ssize_t len = SysPread(fd, buf, size - 1, 0);
    SysClose(fd);
    if (len < 0)
        return -1;
    buf[len] = '\0';
    return len;
}

static void LoadConfig(void)
{
    // The state directory is the target of this link; the environment variable is consulted only
    // if the link cannot be read. Every early return leaves loaded at 0, which turns the
    // simulation off for the process.
    ssize_t n = readlink("/run/recorder/state", g_cfg.state, sizeof g_cfg.state - 1);
    if (n <= 0) {
        const char* env = getenv("RECORDER_STATE");
        if (!env || strlen(env) >= sizeof g_cfg.state)
            return;
        strcpy(g_cfg.state, env);
    } else {
        g_cfg.state[n] = '\0';
    }
    int fd = SysOpen("/run/recorder/profile.conf", O_RDONLY, 0);
    if (fd < 0)
        return;
    static char text[65536];
    ssize_t len = SysPread(fd, text, sizeof text - 1, 0);
    SysClose(fd);
    if (len <= 0)
        return;
    text[len] = '\0';
    // Lines in order; the bodies of "file PATH <<TAG" blocks are skipped.
    char tag[64] = "";
    // Cuts the text into lines in place. A line such as "file /etc/x <<END" sets tag to "END", and
    // the lines after it are skipped until one equals the tag exactly. Without this, a file body
    // containing a word like "mtd" could change the configuration.
    for (char* line = text; line && *line;) {
        char* next = strchr(line, '\n');
        if (next)
            *next++ = '\0';
        if (tag[0]) {
            if (strcmp(line, tag) == 0)
                tag[0] = '\0';
        } else if (strncmp(line, "file", 4) == 0 && strstr(line, "<<")) {
            snprintf(tag, sizeof tag, "%s", strstr(line, "<<") + 2);
            tag[strcspn(tag, " \t\r")] = '\0';
        } else {
            ParseLine(line);
        }
        line = next;
    }
    // Establishes the guarantees of struct Mtd, once all chip sizes are known. The offset is
    // compared first so that the subtraction cannot wrap: on a chip of 0x800000 bytes, a device at
    // 0x700000 with size 0x200000 exceeds the remaining 0x100000 and is withdrawn.
    for (int i = 0; i < MAX_MTDS; i++) {
        struct Mtd* m = &g_cfg.mtds[i];
        if (m->present && (!g_cfg.chips[m->chip].erasesize || m->offset > g_cfg.chips[m->chip].size ||
                           m->size > g_cfg.chips[m->chip].size - m->offset))
            m->present = 0;
    }
    g_cfg.loaded = 1;
}

// Must be called before g_cfg is used. pthread_once makes concurrent first callers wait until the
// configuration is complete, and a failed load is not tried again.
static int Loaded(void)
{
    pthread_once(&g_once, LoadConfig);
    return g_cfg.loaded;
}

// ---- The device's /proc entries ---------------------------------------------

static const char kDeviceProc[] = "/run/recorder/proc";
static pthread_once_t g_procOnce = PTHREAD_ONCE_INIT;
// Top-level names below /proc that are redirected. Six of the 32 slots go to the fixed list; the
// directory fills the rest, and names that do not fit a slot are skipped. A name present in both
// sources is stored twice, which does not affect the lookup.
static char g_procNames[32][64];
static int g_nprocNames;

// The device's entries: those the launcher wrote, and always the usual ones,
// so that a test may remove one and write it again.
static void LoadProcNames(void)
{
    static const char* const usual[] = {"board_type", "uboot_rev", "cmdline", "mtd", "nvram", "rmc"};
    for (size_t i = 0; i < sizeof usual / sizeof usual[0]; i++)
        strcpy(g_procNames[g_nprocNames++], usual[i]);
    DIR* dir = Real_opendir()(kDeviceProc);
    if (!dir)
        return;
    for (struct dirent* e; (e = readdir(dir)) && g_nprocNames < 32;) {
        if (e->d_name[0] != '.' && strlen(e->d_name) < sizeof g_procNames[0])
            strcpy(g_procNames[g_nprocNames++], e->d_name);
    }
    closedir(dir);
}

// The path to use for PATH: a device entry of /proc goes to its file in
// /run/recorder/proc, every other path stays as it is.
static const char* ProcPath(int dirfd, const char* path, char* buf, size_t n)
{
    if (!path || strncmp(path, "/proc/", 6) != 0 || (dirfd != AT_FDCWD && path[0] != '/'))
        return path;
    // Only the first component decides. For /proc/rmc/test the rest is "rmc/test" and the length
    // is 3; that matches "rmc", and the result is /run/recorder/proc/rmc/test. Names that start
    // with a digit are process directories and stay with the kernel.
    const char* rest = path + 6;
    size_t len = strcspn(rest, "/");
    if (len == 0 || len >= sizeof g_procNames[0] || (rest[0] >= '0' && rest[0] <= '9'))
        return path;
    // The names are read once per process, so a new kind of entry that appears later is not
    // redirected in a process that has already looked.
    pthread_once(&g_procOnce, LoadProcNames);
    for (int i = 0; i < g_nprocNames; i++) {
        // The length must match as well, otherwise a shorter name would be accepted as the prefix
        // of an entry.
        if (strlen(g_procNames[i]) == len && strncmp(g_procNames[i], rest, len) == 0) {
            snprintf(buf, n, "%s/%s", kDeviceProc, rest);
            return buf;
        }
    }
    return path;
}

// ---- The flash files ------------------------------------------------------

static void StatePath(char* out, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static void StatePath(char* out, size_t n, const char* fmt, ...)
{
    // Meant for buffers of PATH_MAX bytes. The state path is at most PATH_MAX - 257 characters
    // long, so at least 256 bytes remain after the slash and the remaining size cannot wrap.
    int len = snprintf(out, n, "%s/", g_cfg.state);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out + len, n - (size_t)len, fmt, ap);
    va_end(ap);
}

// Creates or extends the chip image with erased bytes and links the device
// to it; one process at a time.
static int EnsureFlash(int dev)
{
    char byDevice[PATH_MAX], image[PATH_MAX], path[PATH_MAX];
    StatePath(byDevice, sizeof byDevice, "flash/.by-device/mtd%d", dev);
    // The link is created last, after the image has reached its full size. Its existence therefore
    // means that nothing is left to do, and the usual case needs no lock.
    if (access(byDevice, F_OK) == 0)
        return 0;
    const struct Chip* chip = &g_cfg.chips[g_cfg.mtds[dev].chip];
    StatePath(path, sizeof path, "flash");
    mkdir(path, 0755);
    StatePath(path, sizeof path, "flash/.by-device");
    mkdir(path, 0755);
    StatePath(path, sizeof path, "flash/.lock");
    // The lock file lets one process fill the image while others wait. A process that waited finds
    // the size complete and the link in place, and treats both as success.
    int lock = SysOpen(path, O_RDWR | O_CREAT, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        int err = errno;
        if (lock >= 0)
            SysClose(lock);
        return Fail(err);
    }
    int rc = 0;
    StatePath(image, sizeof image, "flash/%s.img", chip->name);
    int fd = SysOpen(image, O_RDWR | O_CREAT, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        rc = -1;
    } else if ((uint64_t)st.st_size < chip->size) {
        static const size_t kChunk = 1 << 20;
        char* ff = malloc(kChunk);
        if (!ff) {
            rc = Fail(ENOMEM);
        } else {
            memset(ff, 0xff, kChunk);
            for (uint64_t at = (uint64_t)st.st_size; at < chip->size && rc == 0;) {
                size_t n = chip->size - at < kChunk ? (size_t)(chip->size - at) : kChunk;
                if (SysPwrite(fd, ff, n, (off_t)at) != (ssize_t)n)
                    rc = -1;
                at += n;
            }
            free(ff);
        }
    }
    // The cause of a failure is saved before the closes below can change errno.
    int err = errno;
    if (fd >= 0)
        SysClose(fd);
    // A hard link shares the image's data but has a name of its own, which shows the device number
    // in /proc/self/fd. EEXIST means that the link is already there and is no error.
    if (rc == 0 && link(image, byDevice) != 0 && errno != EEXIST) {
        err = errno;
        rc = -1;
    }
    SysClose(lock);
    errno = err;
    return rc;
}

// Returns the shared counters, or NULL if they cannot be mapped; the operations then run
// uncounted. The file lies in the flash directory, which EnsureFlash creates when a device is
// first opened. Setting the size again does not disturb existing counts.
static struct Counters* Counters(void)
{
    if (g_counters)
        return g_counters;
    char path[PATH_MAX];
    StatePath(path, sizeof path, "flash/.ops");
    int fd = SysOpen(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return NULL;
    struct Counters* c = NULL;
    if (ftruncate(fd, sizeof(struct Counters)) == 0) {
        void* map = mmap(NULL, sizeof(struct Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED)
            c = map;
    }
    SysClose(fd);
    if (c && __atomic_exchange_n(&g_counters, c, __ATOMIC_ACQ_REL))
        munmap(c, sizeof(struct Counters));
    return g_counters;
}

// "fail-erase" / "fail-write": lines "DEVICE N"; the Nth such operation of
// DEVICE (counted from the device's start) fails with EIO.
static int FaultDue(const char* file, int dev, uint32_t count)
{
    char text[4096];
    if (ReadStateFile(file, text, sizeof text) <= 0)
        return 0;
    // strtok_r is needed here because operations run in any thread. With the line "mtd3 2", the
    // second write or erase of mtd3 fails and the third works again, since the count must be
    // equal. Lines that do not parse are skipped.
    for (char* save = NULL, *line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char name[64];
        unsigned n;
        if (sscanf(line, "%63s %u", name, &n) == 2 && DeviceNumber(name) == dev && n == count)
            return 1;
    }
    return 0;
}

// Every process of the device dies at once, as when the power goes.
static void CutPower(uint32_t after)
{
    char path[PATH_MAX], line[128];
    StatePath(path, sizeof path, "power-cut");
    // The record is written before anything is killed, because PID 1 looks for this file when it
    // chooses the exit status.
    int fd = SysOpen(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        int len = snprintf(line, sizeof line, "after %u flash operations\n", after);
        if (SysPwrite(fd, line, (size_t)len, 0) < 0) {
        }
        SysClose(fd);
    }
    // On Linux, kill(-1) spares the caller and PID 1. The caller therefore survives long enough to
    // signal PID 1, then waits to be killed itself and never returns into the program.
    kill(-1, SIGKILL);
    kill(1, SIGPWR);
    for (;;)
        pause();
}

static void OperationDone(void)
{
    struct Counters* c = Counters();
    if (!c)
        return;
    // Called after the operation has finished and its locks are released. With "3" in
    // power-cut-after, the third operation is complete in the image before the power goes. The
    // comparison is >= because the counter lives in a file and may already be past the limit.
    uint32_t total = __atomic_add_fetch(&c->total, 1, __ATOMIC_SEQ_CST);
    char text[64];
    uint32_t limit;
    if (ReadStateFile("power-cut-after", text, sizeof text) > 0) {
        text[strcspn(text, " \t\r\n")] = '\0';
        if (ParseNumber(text, &limit) == 0 && total >= limit)
            CutPower(total);
    }
}

// The profile's bad blocks and those of "badblocks" in the state directory
// (lines "WHERE OFFSET" as in the profile), read for each operation so that
// a test can add some while the device runs.
static void LoadBadList(struct BadList* list)
{
    *list = g_cfg.bad;
    char text[16384];
    if (ReadStateFile("badblocks", text, sizeof text) <= 0)
        return;
    for (char* save = NULL, *line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        // Lines here have no leading "badblock" word. AddBadBlock resolves names and rounds
        // offsets as it does for the profile, and ignores entries beyond MAX_BAD.
        char where[64], offset[64];
        if (line[0] != '#' && sscanf(line, "%63s %63s", where, offset) == 2)
            AddBadBlock(list, where, offset);
    }
}

static int IsBad(const struct BadList* list, int chip, uint32_t offset)
{
    // Any offset within a block finds that block: with an erase size of 0x20000, 0x25000 is looked
    // up as 0x20000. The offset is counted on the chip, not in the device.
    uint32_t block = offset - offset % g_cfg.chips[chip].erasesize;
    for (int i = 0; i < list->n; i++)
        if (list->e[i].chip == chip && list->e[i].offset == block)
            return 1;
    return 0;
}

static int RangeHasBad(const struct BadList* list, int chip, uint32_t from, uint32_t len)
{
    uint32_t es = g_cfg.chips[chip].erasesize;
    // Visits each erase block the range touches. A range from 0x1F800 of length 0x1000 with blocks
    // of 0x20000 ends at 0x20800, so blocks 0 and 0x20000 are both checked. The 64-bit counter
    // keeps the sum from wrapping at the top of the address space.
    for (uint64_t at = from - from % es; at < (uint64_t)from + len; at += es)
        if (IsBad(list, chip, (uint32_t)at))
            return 1;
    return 0;
}

// One flash change at a time, across threads (mutex) and processes (lock on
// the chip image). The change goes through a descriptor of its own, opened
// for each operation: the caller's may be write-only, and one kept open
// could be closed under us by a program that closes all its descriptors.
static int LockFlash(int dev)
{
    char path[PATH_MAX];
    StatePath(path, sizeof path, "flash/.by-device/mtd%d", dev);
    // All devices on a chip are links to the same image, so the file lock covers the whole chip
    // whichever device is used. The returned descriptor holds the lock and has to be given to
    // UnlockFlash; on -1 nothing is locked.
    int img = SysOpen(path, O_RDWR, 0);
    if (img < 0)
        return -1;
    pthread_mutex_lock(&g_flashLock);
    flock(img, LOCK_EX);
    return img;
}
static void UnlockFlash(int img)
{
    // Releases in the reverse order of LockFlash, and closes the descriptor only when both locks
    // are free.
    flock(img, LOCK_UN);
    pthread_mutex_unlock(&g_flashLock);
    SysClose(img);
}

static void ResetLockInChild(void)
{
    // Another thread of the parent may have held the mutex at the moment of the fork. That thread
    // does not exist in the child, so without a fresh mutex the child's first flash change could
    // block forever.
    pthread_mutex_init(&g_flashLock, NULL);
}

// ---- The device operations ------------------------------------------------

static int OpenDevice(int dev, int flags)
{
    if (EnsureFlash(dev) != 0)
        return -1;
    char link[PATH_MAX];
    StatePath(link, sizeof link, "flash/.by-device/mtd%d", dev);
    // Only these flags are passed on. O_TRUNC in particular must not get through, since it would
    // empty the image of the whole chip. SysOpen is not used because it would force O_CLOEXEC on a
    // descriptor that belongs to the program.
    int fd = (int)syscall(SYS_openat, AT_FDCWD, link, (flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK)), 0);
    if (fd < 0)
        return -1;
    // A descriptor without a table entry would read and write the raw chip image with no partition
    // limits, so it is refused.
    if (fd >= MAX_FDS) {
        SysClose(fd);
        return Fail(EMFILE);
    }
    // Position 0 of the device is the partition's offset on the chip. For a device at 0x100000 the
    // kernel position starts at 0x100000, and DevicePosition reports 0.
    SysLseek(fd, g_cfg.mtds[dev].offset, SEEK_SET);
    Track(fd, KIND_MTD, flags, dev);
    return fd;
}

static int OpenNvram(int flags)
{
    // /dev/null merely supplies a descriptor number. The ioctl and stat wrappers recognise it by
    // its table entry, while reads and writes behave as on /dev/null.
    int fd = (int)syscall(SYS_openat, AT_FDCWD, "/dev/null", (flags & (O_ACCMODE | O_CLOEXEC)), 0);
    if (fd >= MAX_FDS) {
        SysClose(fd);
        return Fail(EMFILE);
    }
    if (fd >= 0)
        Track(fd, KIND_NVRAM, flags, 0);
    return fd;
}

// -2: not a simulated device, the C library opens the path.
static int OpenSimulated(int dirfd, const char* path, int flags)
{
    // Callers tell three results apart: -2 means the C library should open the path, -1 is a
    // device error with errno set, and anything else is a tracked descriptor.
    if (!path || strncmp(path, "/dev/", 5) != 0 || (dirfd != AT_FDCWD && path[0] != '/'))
        return -2;
    if (strcmp(path, "/dev/hal_nvram") == 0)
        return Loaded() ? OpenNvram(flags) : -2;
    int dev = DeviceNumber(path);
    if (dev < 0 || !Loaded() || !g_cfg.mtds[dev].present)
        return -2;
    return OpenDevice(dev, flags);
}

// Position of the descriptor inside its device.
static int64_t DevicePosition(int fd, int dev)
{
    // The position is kept by the kernel and not in this library, so processes that share the
    // descriptor also share the position. A failed lseek gives -1, which the read and write paths
    // turn into EINVAL.
    off_t abs = SysLseek(fd, 0, SEEK_CUR);
    return abs < 0 ? -1 : (int64_t)abs - g_cfg.mtds[dev].offset;
}

static ssize_t DeviceRead(int fd, void* buf, size_t n, int64_t pos, int advance)
{
    int dev = TrackedDevice(fd);
    const struct Mtd* m = &g_cfg.mtds[dev];
    if (TrackedMode(fd) == O_WRONLY)
        return Fail(EBADF);
    if (pos < 0)
        return Fail(EINVAL);
    // Reading at or beyond the end of the partition is end of file, although the chip image may
    // continue there. A read across the end is shortened: at 0x3FFF0 of a 0x40000 device, a
    // request for 64 bytes gets 16.
    if (pos >= m->size)
        return 0;
    if ((int64_t)n > m->size - pos)
        n = (size_t)(m->size - pos);
    ssize_t got = SysPread(fd, buf, n, (off_t)(m->offset + pos));
    // The data was read without moving the position, so plain read advances it by the bytes
    // received. pread passes advance as 0 and leaves it alone.
    if (got > 0 && advance)
        SysLseek(fd, (off_t)(m->offset + pos + got), SEEK_SET);
    return got;
}

static ssize_t DeviceWrite(int fd, const void* buf, size_t n, int64_t pos, int advance)
{
    int dev = TrackedDevice(fd);
    const struct Mtd* m = &g_cfg.mtds[dev];
    const struct Chip* chip = &g_cfg.chips[m->chip];
    if (TrackedMode(fd) == O_RDONLY)
        return Fail(EBADF);
    if (pos < 0)
        return Fail(EINVAL);
    // The order of these checks decides the outcome: a write of no bytes succeeds even at the end
    // of the device, while any other write there fails with ENOSPC. None of these early returns
    // counts as a flash operation.
    if (n == 0)
        return 0;
    if (pos >= m->size)
        return Fail(ENOSPC);
    if ((int64_t)n > m->size - pos)
        n = (size_t)(m->size - pos);
    // Checked after the length has been cut to the device, so the shortened length is the one that
    // must consist of whole pages. NOR accepts any position and length.
    if (chip->nand && (pos % chip->writesize || n % chip->writesize))
        return Fail(EINVAL);
    uint32_t at = m->offset + (uint32_t)pos;
    unsigned char* old = malloc(n);
    if (!old)
        return Fail(ENOMEM);
    int img = LockFlash(dev);
    if (img < 0) {
        free(old);
        return Fail(EIO);
    }
    struct Counters* c = Counters();
    // Counting starts at 1 for the first write, matching the numbers in fail-write. The count is
    // taken while the flash is locked, and writes that fail from here on are counted too.
    uint32_t count = c ? __atomic_add_fetch(&c->write[dev], 1, __ATOMIC_SEQ_CST) : 0;
    ssize_t rc = (ssize_t)n;
    int err = 0;
    const unsigned char* data = buf;
    // An injected fault leaves the image untouched.
    if (FaultDue("fail-write", dev, count)) {
        rc = -1, err = EIO;
    } else if (SysPread(img, old, n, at) != (ssize_t)n) {
        rc = -1, err = EIO;
    } else if (chip->nand) {
        // A NAND page is programmed once after its erase; a bad block
        // refuses programming.
        struct BadList bad;
        LoadBadList(&bad);
        if (RangeHasBad(&bad, m->chip, at, (uint32_t)n)) {
            rc = -1, err = EIO;
        } else {
            // A single byte that is not 0xFF anywhere in the range refuses the whole write, and
            // nothing is stored. Rewriting a page therefore needs an erase first, even when the
            // new data is identical.
            for (size_t i = 0; i < n; i++)
                if (old[i] != 0xff) {
                    rc = -1, err = EIO;
                    break;
                }
        }
        if (rc >= 0 && SysPwrite(img, data, n, at) != (ssize_t)n)
            rc = -1, err = EIO;
    } else {
        // NOR programming only clears bits; the chip's check after
        // programming reports a byte that did not take the value.
        int mismatch = 0;
        // Old 0xF0 with data 0x30 gives 0x30 and is fine. Old 0xF0 with data 0x0F gives 0x00,
        // which differs from the data: the cleared bits are stored all the same, and the write
        // reports EIO.
        for (size_t i = 0; i < n; i++) {
            mismatch |= (old[i] & data[i]) != data[i];
            old[i] &= data[i];
        }
        if (SysPwrite(img, old, n, at) != (ssize_t)n || mismatch)
            rc = -1, err = EIO;
    }
    UnlockFlash(img);
    free(old);
    // The position moves only after success. It is set from the chip offset, since the kernel
    // position counts on the chip.
    if (rc >= 0 && advance)
        SysLseek(fd, (off_t)at + rc, SEEK_SET);
    // Comes after UnlockFlash because it may cut the power and not return. errno is set
    // afterwards, as the file accesses in it can change the value.
    OperationDone();
    if (rc < 0)
        errno = err;
    return rc;
}

static int DeviceErase(int fd, const struct erase_info_user* req)
{
    int dev = TrackedDevice(fd);
    const struct Mtd* m = &g_cfg.mtds[dev];
    const struct Chip* chip = &g_cfg.chips[m->chip];
    if (TrackedMode(fd) == O_RDONLY)
        return Fail(EPERM);
    // Written as a subtraction so that a large length cannot wrap around; start is known to be
    // below size at that point. An empty request passes this check and succeeds below without
    // counting as an operation.
    if (req->start >= m->size || req->length > m->size - req->start)
        return Fail(EINVAL);
    if (req->length == 0)
        return 0;
    if (req->start % chip->erasesize || req->length % chip->erasesize)
        return Fail(EINVAL);
    unsigned char* ff = malloc(chip->erasesize);
    if (!ff)
        return Fail(ENOMEM);
    memset(ff, 0xff, chip->erasesize);
    int img = LockFlash(dev);
    if (img < 0) {
        free(ff);
        return Fail(EIO);
    }
    struct Counters* c = Counters();
    // Erases have a counter of their own per device, so a number in fail-erase is independent of
    // the writes. One request counts once, however many blocks it covers.
    uint32_t count = c ? __atomic_add_fetch(&c->erase[dev], 1, __ATOMIC_SEQ_CST) : 0;
    int rc = 0, err = 0;
    if (FaultDue("fail-erase", dev, count)) {
        rc = -1, err = EIO;
    } else {
        // Blocks are erased in order; a bad one ends the erase.
        struct BadList bad;
        LoadBadList(&bad);
        // Blocks before a bad one stay erased: of three blocks with the second one bad, the first
        // is erased, the third is not touched and the request fails with EIO. Bad blocks are
        // consulted for NAND only.
        for (uint32_t b = 0; b < req->length; b += chip->erasesize) {
            uint32_t at = m->offset + req->start + b;
            if (chip->nand && IsBad(&bad, m->chip, at)) {
                rc = -1, err = EIO;
                break;
            }
            if (SysPwrite(img, ff, chip->erasesize, at) != (ssize_t)chip->erasesize) {
                rc = -1, err = EIO;
                break;
            }
        }
    }
    UnlockFlash(img);
    free(ff);
    OperationDone();
    if (rc < 0)
        errno = err;
    return rc;
}

static int DeviceIoctl(int fd, unsigned long req, void* arg)
{
    int dev = TrackedDevice(fd);
    const struct Mtd* m = &g_cfg.mtds[dev];
    const struct Chip* chip = &g_cfg.chips[m->chip];
    // As the kernel: requests that change the flash need a writable descriptor.
    int writes = req != MEMGETINFO && req != MEMGETBADBLOCK;
    if (writes && TrackedMode(fd) == O_RDONLY)
        return Fail(EPERM);
    switch (req) {
    case MEMGETINFO: {
        struct mtd_info_user info;
        memset(&info, 0, sizeof info);
        info.type = chip->nand ? MTD_NANDFLASH : MTD_NORFLASH;
        // The bit-writeable flag tells programs that NOR can be programmed in single bits; NAND
        // reports only that it is writable. size is that of the partition, and the other sizes are
        // the chip's.
        info.flags = chip->nand ? MTD_WRITEABLE : MTD_WRITEABLE | MTD_BIT_WRITEABLE;
        info.size = m->size;
        info.erasesize = chip->erasesize;
        info.writesize = chip->writesize;
        info.oobsize = chip->oobsize;
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    case MEMERASE:
        return DeviceErase(fd, arg);
    case MEMUNLOCK: {
        // No lock state is kept. NOR unlocking only checks the range and then succeeds.
        const struct erase_info_user* r = arg;
        if (chip->nand)
            return Fail(KERNEL_ENOTSUPP);
        if (r->start >= m->size || r->length > m->size - r->start)
            return Fail(EINVAL);
        return 0;
    }
    case MEMGETBADBLOCK: {
        int64_t ofs;
        // The argument is a 64-bit offset in the device, copied out so that its alignment does not
        // matter. The result is 1 for a bad block and 0 for a good one; an offset inside a block
        // answers for that whole block.
        memcpy(&ofs, arg, sizeof ofs);
        if (!chip->nand || chip->badQueryUnsupported)
            return Fail(EOPNOTSUPP);
        if (ofs < 0 || ofs >= m->size)
            return Fail(EINVAL);
        struct BadList bad;
        LoadBadList(&bad);
        return IsBad(&bad, m->chip, m->offset + (uint32_t)ofs);
    }
    default:
        return Fail(ENOTTY);
    }
}

// The settings driver: stores the item ("calls/hal_nvram", one line
// NAME=VALUE per request); "fail-nvram" in the state directory makes it
// refuse with EIO.
static int NvramIoctl(unsigned long req, void* arg)
{
    if (req != REQ_NVRAM_SET)
        return Fail(EINVAL);
    char path[PATH_MAX], line[1200];
    StatePath(path, sizeof path, "fail-nvram");
    // The fault is checked before anything is stored, so a refused request leaves no line behind.
    if (access(path, F_OK) == 0)
        return Fail(EIO);
    const struct NvramItem* item = arg;
    // The precisions bound both fields, so neither needs a terminating NUL. The longest line has
    // 64 + 1 + 1024 + 1 = 1090 characters and fits the buffer.
    int len = snprintf(line, sizeof line, "%.*s=%.*s\n", (int)sizeof item->name, item->name,
                       (int)sizeof item->value, item->value);
    StatePath(path, sizeof path, "calls");
    mkdir(path, 0755);
    StatePath(path, sizeof path, "calls/hal_nvram");
    int fd = SysOpen(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return -1;
    // One append per item keeps the lines of different processes whole. A short write is reported
    // as EIO.
    ssize_t w = syscall(SYS_write, fd, line, (size_t)len);
    SysClose(fd);
    return w == len ? 0 : Fail(EIO);
}

static int DeviceStat(int fd, struct stat* st)
{
    char node[32];
    snprintf(node, sizeof node, "/dev/mtd%d", TrackedDevice(fd));
    const char* path = TrackedKind(fd) == KIND_NVRAM ? "/dev/hal_nvram" : node;
    // A real character device node is preferred, because its owner and permissions are then the
    // ones the program sees. Anything else under that name is ignored.
    if (syscall(SYS_newfstatat, AT_FDCWD, path, st, 0) == 0 && S_ISCHR(st->st_mode))
        return 0;
    // No node in /dev: a character device all the same.
    if (syscall(SYS_fstat, fd, st) != 0)
        return -1;
    // The result of the backing file is turned into a character device. Linux gives MTD character
    // devices major 90 and two minors each, so mtd5 becomes 90:10. The size is cleared because it
    // would be that of the chip image.
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = TrackedKind(fd) == KIND_NVRAM ? makedev(10, 240) : makedev(90, 2 * TrackedDevice(fd));
    st->st_size = 0;
    st->st_blocks = 0;
    return 0;
}

// ---- Descriptors inherited through exec ------------------------------------

__attribute__((constructor)) static void AdoptInherited(void)
{
    // Registered before main runs, so that a fork anywhere in the program already has the handler.
    pthread_atfork(NULL, NULL, ResetLockInChild);
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    int self = dirfd(dir);
    struct dirent* e;
    while ((e = readdir(dir))) {
        char link[64], target[PATH_MAX];
        int fd = atoi(e->d_name);
        // Skips "." and "..", which atoi would turn into 0, the descriptor of this listing, and
        // numbers the table cannot hold.
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == self || fd >= MAX_FDS)
            continue;
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        // The configuration is loaded only when a link looks like a flash device, so most
        // processes do not read the profile at startup.
        const char* at = strstr(target, "/flash/.by-device/mtd");
        if (!at || !Loaded())
            continue;
        // The text after the directory must be exactly a device name; a link target with anything
        // appended gives -1 and stays untracked. The access mode comes from the kernel, since the
        // flags of the original open were lost in the exec.
        int dev = DeviceNumber(at + strlen("/flash/.by-device/"));
        if (dev >= 0 && g_cfg.mtds[dev].present)
            Track(fd, KIND_MTD, (int)syscall(SYS_fcntl, fd, F_GETFL), dev);
    }
    closedir(dir);
}

// ---- The interposed functions ----------------------------------------------

static int ModeArg(int flags, va_list ap)
{
    // Reads the variadic mode only if the flags say that one was passed. The full mask is compared
    // because O_TMPFILE includes O_DIRECTORY, which on its own carries no mode.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

#define OPEN_VARIANT(name)                                                                         \
    int name(const char* path, int flags, ...)                                                     \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        int mode = ModeArg(flags, ap);                                                             \
        va_end(ap);                                                                                \
        int fd = OpenSimulated(AT_FDCWD, path, flags);                                             \
        char buf[PATH_MAX];                                                                        \
        return fd != -2 ? fd : Real_##name()(ProcPath(AT_FDCWD, path, buf, sizeof buf), flags, mode); \
    }
// Each generated function asks OpenSimulated first, and on -2 calls the C library function of the
// same name with the /proc path mapped. A device error of -1 is returned without trying the real
// path.
OPEN_VARIANT(open)
OPEN_VARIANT(open64)

#define OPENAT_VARIANT(name)                                                                       \
    int name(int dirfd, const char* path, int flags, ...)                                          \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        int mode = ModeArg(flags, ap);                                                             \
        va_end(ap);                                                                                \
        int fd = OpenSimulated(dirfd, path, flags);                                                \
        char buf[PATH_MAX];                                                                        \
        return fd != -2 ? fd : Real_##name()(dirfd, ProcPath(dirfd, path, buf, sizeof buf), flags, mode); \
    }
OPENAT_VARIANT(openat)
OPENAT_VARIANT(openat64)

int __open_2(const char* path, int flags)
{
    // Entry points that the C library's fortified headers use for opens without a mode; they have
    // to find the devices just as open does.
    int fd = OpenSimulated(AT_FDCWD, path, flags);
    char buf[PATH_MAX];
    return fd != -2 ? fd : Real___open_2()(ProcPath(AT_FDCWD, path, buf, sizeof buf), flags);
}
int __open64_2(const char* path, int flags)
{
    int fd = OpenSimulated(AT_FDCWD, path, flags);
    char buf[PATH_MAX];
    return fd != -2 ? fd : Real___open64_2()(ProcPath(AT_FDCWD, path, buf, sizeof buf), flags);
}
int __openat_2(int dirfd, const char* path, int flags)
{
    int fd = OpenSimulated(dirfd, path, flags);
    char buf[PATH_MAX];
    return fd != -2 ? fd : Real___openat_2()(dirfd, ProcPath(dirfd, path, buf, sizeof buf), flags);
}
int __openat64_2(int dirfd, const char* path, int flags)
{
    int fd = OpenSimulated(dirfd, path, flags);
    char buf[PATH_MAX];
    return fd != -2 ? fd : Real___openat64_2()(dirfd, ProcPath(dirfd, path, buf, sizeof buf), flags);
}

int close(int fd)
{
    // Cleared before the real close: afterwards the number may already belong to a device opened
    // by another thread, whose entry would be lost.
    Untrack(fd);
    return Real_close()(fd);
}

ssize_t read(int fd, void* buf, size_t n)
{
    // The position is fetched first and passed in, so read and pread share DeviceRead; the final 1
    // asks it to move the position. Settings descriptors are not caught here.
    if (TrackedKind(fd) == KIND_MTD)
        return DeviceRead(fd, buf, n, DevicePosition(fd, TrackedDevice(fd)), 1);
    return Real_read()(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    if (TrackedKind(fd) == KIND_MTD)
        return DeviceWrite(fd, buf, n, DevicePosition(fd, TrackedDevice(fd)), 1);
    return Real_write()(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t off)
{
    // The caller's offset already counts from the start of the device, and the final 0 leaves the
    // shared position where it was.
    if (TrackedKind(fd) == KIND_MTD)
        return DeviceRead(fd, buf, n, off, 0);
    return Real_pread()(fd, buf, n, off);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t off)
{
    if (TrackedKind(fd) == KIND_MTD)
        return DeviceRead(fd, buf, n, off, 0);
    return Real_pread64()(fd, buf, n, off);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off)
{
    if (TrackedKind(fd) == KIND_MTD)
        return DeviceWrite(fd, buf, n, off, 0);
    return Real_pwrite()(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off)
{
    if (TrackedKind(fd) == KIND_MTD)
        return DeviceWrite(fd, buf, n, off, 0);
    return Real_pwrite64()(fd, buf, n, off);
}

// As the kernel's MTD devices: any position from 0 to the device size.
static off_t DeviceSeek(int fd, off_t off, int whence)
{
    int dev = TrackedDevice(fd);
    const struct Mtd* m = &g_cfg.mtds[dev];
    // An unknown whence and a failed position query both end up as -1 and are refused below.
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? DevicePosition(fd, dev)
                   : whence == SEEK_END ? (int64_t)m->size
                                        : -1;
    if (base < 0)
        return Fail(EINVAL);
    int64_t to = base + off;
    // The end itself is allowed. For a device of size 0x40000 at chip offset 0x100000, SEEK_END
    // with -0x10 gives 0x3FFF0; the kernel position becomes 0x13FFF0, and the program is told
    // 0x3FFF0.
    if (to < 0 || to > m->size)
        return Fail(EINVAL);
    return SysLseek(fd, (off_t)(m->offset + to), SEEK_SET) < 0 ? -1 : (off_t)to;
}

off_t lseek(int fd, off_t off, int whence)
{
    if (TrackedKind(fd) == KIND_MTD)
        return DeviceSeek(fd, off, whence);
    return Real_lseek()(fd, off, whence);
}
off_t lseek64(int fd, off_t off, int whence)
{
    if (TrackedKind(fd) == KIND_MTD)
        return DeviceSeek(fd, off, whence);
    return Real_lseek64()(fd, off, whence);
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    // Fetched as a pointer for every request, and forwarded untouched if the descriptor is not
    // simulated.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    switch (TrackedKind(fd)) {
    case KIND_MTD:
        return DeviceIoctl(fd, req, arg);
    case KIND_NVRAM:
        return NvramIoctl(req, arg);
    default:
        return Real_ioctl()(fd, req, arg);
    }
}

int fstat(int fd, struct stat* st)
{
    return TrackedKind(fd) ? DeviceStat(fd, st) : Real_fstat()(fd, st);
}
int fstat64(int fd, struct stat64* st)
{
    // The cast assumes that both structures have the same layout, which holds on 64-bit Linux; the
    // other "64" variants of the stat family depend on it as well.
    return TrackedKind(fd) ? DeviceStat(fd, (struct stat*)st) : Real_fstat64()(fd, st);
}
int __fxstat(int ver, int fd, struct stat* st)
{
    return TrackedKind(fd) ? DeviceStat(fd, st) : Real___fxstat()(ver, fd, st);
}
int __fxstat64(int ver, int fd, struct stat64* st)
{
    return TrackedKind(fd) ? DeviceStat(fd, (struct stat*)st) : Real___fxstat64()(ver, fd, st);
}

static int IsEmptyPathOnTracked(int fd, const char* path, int flags)
{
    // An empty path with AT_EMPTY_PATH refers to fd itself, so these calls must give the same
    // answer as fstat instead of describing the chip image.
    return (flags & AT_EMPTY_PATH) && path && !*path && TrackedKind(fd);
}

// Uses a procBuf declared in the calling function. The mapped path may point into it and must not
// be kept after that function returns.
#define PROC_PATH(dirfd, path) ProcPath(dirfd, path, procBuf, sizeof procBuf)

int fstatat(int fd, const char* path, struct stat* st, int flags)
{
    char procBuf[PATH_MAX];
    return IsEmptyPathOnTracked(fd, path, flags) ? DeviceStat(fd, st)
                                                 : Real_fstatat()(fd, PROC_PATH(fd, path), st, flags);
}
int fstatat64(int fd, const char* path, struct stat64* st, int flags)
{
    char procBuf[PATH_MAX];
    return IsEmptyPathOnTracked(fd, path, flags) ? DeviceStat(fd, (struct stat*)st)
                                                 : Real_fstatat64()(fd, PROC_PATH(fd, path), st, flags);
}
int __fxstatat(int ver, int fd, const char* path, struct stat* st, int flags)
{
    char procBuf[PATH_MAX];
    return IsEmptyPathOnTracked(fd, path, flags) ? DeviceStat(fd, st)
                                                 : Real___fxstatat()(ver, fd, PROC_PATH(fd, path), st, flags);
}
int __fxstatat64(int ver, int fd, const char* path, struct stat64* st, int flags)
{
    char procBuf[PATH_MAX];
    return IsEmptyPathOnTracked(fd, path, flags) ? DeviceStat(fd, (struct stat*)st)
                                                 : Real___fxstatat64()(ver, fd, PROC_PATH(fd, path), st, flags);
}

int stat(const char* path, struct stat* st)
{
    char procBuf[PATH_MAX];
    // This wrapper and the path calls after it change nothing but the path. Only listed /proc
    // names are redirected, so a path such as /dev/mtd3 is looked up in the real /dev.
    return Real_stat()(PROC_PATH(AT_FDCWD, path), st);
}
int stat64(const char* path, struct stat64* st)
{
    char procBuf[PATH_MAX];
    return Real_stat64()(PROC_PATH(AT_FDCWD, path), st);
}
int lstat(const char* path, struct stat* st)
{
    char procBuf[PATH_MAX];
    return Real_lstat()(PROC_PATH(AT_FDCWD, path), st);
}
int lstat64(const char* path, struct stat64* st)
{
    char procBuf[PATH_MAX];
    return Real_lstat64()(PROC_PATH(AT_FDCWD, path), st);
}
int __xstat(int ver, const char* path, struct stat* st)
{
    char procBuf[PATH_MAX];
    return Real___xstat()(ver, PROC_PATH(AT_FDCWD, path), st);
}
int __xstat64(int ver, const char* path, struct stat64* st)
{
    char procBuf[PATH_MAX];
    return Real___xstat64()(ver, PROC_PATH(AT_FDCWD, path), st);
}
int __lxstat(int ver, const char* path, struct stat* st)
{
    char procBuf[PATH_MAX];
    return Real___lxstat()(ver, PROC_PATH(AT_FDCWD, path), st);
}
int __lxstat64(int ver, const char* path, struct stat64* st)
{
    char procBuf[PATH_MAX];
    return Real___lxstat64()(ver, PROC_PATH(AT_FDCWD, path), st);
}
int access(const char* path, int mode)
{
    char procBuf[PATH_MAX];
    return Real_access()(PROC_PATH(AT_FDCWD, path), mode);
}
int faccessat(int dirfd, const char* path, int mode, int flags)
{
    char procBuf[PATH_MAX];
    return Real_faccessat()(dirfd, PROC_PATH(dirfd, path), mode, flags);
}
DIR* opendir(const char* path)
{
    char procBuf[PATH_MAX];
    return Real_opendir()(PROC_PATH(AT_FDCWD, path));
}

// Changes to the device's /proc entries (a test removes or replaces one).
int unlink(const char* path)
{
    char procBuf[PATH_MAX];
    return Real_unlink()(PROC_PATH(AT_FDCWD, path));
}
int remove(const char* path)
{
    char procBuf[PATH_MAX];
    return Real_remove()(PROC_PATH(AT_FDCWD, path));
}
int rmdir(const char* path)
{
    char procBuf[PATH_MAX];
    return Real_rmdir()(PROC_PATH(AT_FDCWD, path));
}
int unlinkat(int dirfd, const char* path, int flags)
{
    char procBuf[PATH_MAX];
    return Real_unlinkat()(dirfd, PROC_PATH(dirfd, path), flags);
}
int mkdir(const char* path, mode_t mode)
{
    char procBuf[PATH_MAX];
    return Real_mkdir()(PROC_PATH(AT_FDCWD, path), mode);
}
int chmod(const char* path, mode_t mode)
{
    char procBuf[PATH_MAX];
    return Real_chmod()(PROC_PATH(AT_FDCWD, path), mode);
}
int creat(const char* path, mode_t mode)
{
    char procBuf[PATH_MAX];
    return Real_creat()(PROC_PATH(AT_FDCWD, path), mode);
}
int truncate(const char* path, off_t length)
{
    char procBuf[PATH_MAX];
    return Real_truncate()(PROC_PATH(AT_FDCWD, path), length);
}
int rename(const char* from, const char* to)
{
    // Two buffers, because both mapped paths are in use during the same call.
    char procBuf[PATH_MAX], toBuf[PATH_MAX];
    return Real_rename()(PROC_PATH(AT_FDCWD, from), ProcPath(AT_FDCWD, to, toBuf, sizeof toBuf));
}

int statx(int fd, const char* path, int flags, unsigned mask, struct statx* out)
{
    if (IsEmptyPathOnTracked(fd, path, flags)) {
        char node[32];
        snprintf(node, sizeof node, "/dev/mtd%d", TrackedDevice(fd));
        const char* p = TrackedKind(fd) == KIND_NVRAM ? "/dev/hal_nvram" : node;
        // The node in /dev stands in for the descriptor. If it cannot be queried, the original
        // request goes to the C library.
        if (Real_statx()(AT_FDCWD, p, 0, mask, out) == 0)
            return 0;
    }
    char procBuf[PATH_MAX];
    return Real_statx()(fd, PROC_PATH(fd, path), flags, mask, out);
}

int dup(int fd)
{
    int to = Real_dup()(fd);
    // A duplicate shares the kernel position, so an equal table entry is all it needs to behave as
    // the same open device.
    if (to >= 0)
        TrackCopy(fd, to);
    return to;
}

int dup2(int fd, int to)
{
    int rc = Real_dup2()(fd, to);
    // With equal numbers dup2 changes nothing, and the entry is already right. In all other cases
    // the target's former file is gone and its entry has to be replaced.
    if (rc >= 0 && fd != to)
        TrackCopy(fd, rc);
    return rc;
}

int dup3(int fd, int to, int flags)
{
    int rc = Real_dup3()(fd, to, flags);
    if (rc >= 0)
        TrackCopy(fd, rc);
    return rc;
}

static int FcntlCommon(FcntlFn real, int fd, int cmd, va_list ap)
{
    void* arg = va_arg(ap, void*);
    int rc = real(fd, cmd, arg);
    // Only these commands return a new descriptor; the result of others, such as flags, must not
    // be used as an index for the copy.
    if (rc >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC))
        TrackCopy(fd, rc);
    return rc;
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    int rc = FcntlCommon(Real_fcntl(), fd, cmd, ap);
    va_end(ap);
    return rc;
}
int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    // Falls back to fcntl where the C library has no symbol named fcntl64.
    int rc = FcntlCommon(Real_fcntl64() ? Real_fcntl64() : Real_fcntl(), fd, cmd, ap);
    va_end(ap);
    return rc;
}

// The MTD devices have no in-kernel copy: callers fall back to read/write.
ssize_t copy_file_range(int in, off_t* inOff, int out, off_t* outOff, size_t n, unsigned flags)
{
    if (TrackedKind(in) || TrackedKind(out))
        return Fail(EINVAL);
    return Real_copy_file_range()(in, inOff, out, outOff, n, flags);
}
ssize_t sendfile(int out, int in, off_t* off, size_t n)
{
    if (TrackedKind(in) || TrackedKind(out))
        return Fail(EINVAL);
    return Real_sendfile()(out, in, off, n);
}
ssize_t sendfile64(int out, int in, off_t* off, size_t n)
{
    if (TrackedKind(in) || TrackedKind(out))
        return Fail(EINVAL);
    return Real_sendfile64()(out, in, off, n);
}

// ---- Streams ----------------------------------------------------------------

static ssize_t CookieRead(void* cookie, char* buf, size_t n)
{
    // The cookie carries the descriptor number in the pointer itself. Going through read applies
    // the partition limits to buffered input as well.
    return read((int)(intptr_t)cookie, buf, n);
}
static ssize_t CookieWrite(void* cookie, const char* buf, size_t n)
{
    ssize_t w = write((int)(intptr_t)cookie, buf, n);
    // The cookie interface signals a failed write with 0; a negative count is not allowed there.
    return w < 0 ? 0 : w;
}
static int CookieSeek(void* cookie, off64_t* pos, int whence)
{
    off_t to = lseek((int)(intptr_t)cookie, *pos, whence);
    if (to < 0)
        return -1;
    *pos = to;
    // Success is 0, and the position reached is handed back in pos, counted from the start of the
    // device.
    return 0;
}
static int CookieClose(void* cookie)
{
    return close((int)(intptr_t)cookie);
}

// A stream on a simulated device goes through the device operations; its
// fileno() is the device's descriptor, so requests can be issued on it.
static FILE* DeviceStream(int fd, const char* mode)
{
    cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
    // A cookie stream has no descriptor number of its own, so glibc's internal field is set
    // directly.
    FILE* f = fopencookie((void*)(intptr_t)fd, mode, io);
    if (f)
        f->_fileno = fd;
    return f;
}

static int StreamFlags(const char* mode)
{
    int plus = strchr(mode, '+') != NULL;
    // Anything but "r" is treated as writing, and "+" as both directions. "w" does not truncate:
    // existing flash contents stay until they are erased.
    int flags = mode[0] == 'r' ? (plus ? O_RDWR : O_RDONLY) : (plus ? O_RDWR : O_WRONLY);
    return strchr(mode, 'e') ? flags | O_CLOEXEC : flags;
}

static FILE* FopenCommon(FopenFn real, const char* path, const char* mode)
{
    int fd = OpenSimulated(AT_FDCWD, path, StreamFlags(mode));
    char procBuf[PATH_MAX];
    // The value -2 is tested before the general failure test, because it is negative too and means
    // an ordinary file.
    if (fd == -2)
        return real(PROC_PATH(AT_FDCWD, path), mode);
    if (fd < 0)
        return NULL;
    FILE* f = DeviceStream(fd, mode);
    // Without a stream nobody else would close the descriptor; close also clears its table entry.
    if (!f)
        close(fd);
    return f;
}

FILE* fopen(const char* path, const char* mode)
{
    return FopenCommon(Real_fopen(), path, mode);
}
FILE* fopen64(const char* path, const char* mode)
{
    return FopenCommon(Real_fopen64(), path, mode);
}

FILE* fdopen(int fd, const char* mode)
{
    // Lets a program open a device with open and wrap it later. The stream takes over the
    // descriptor, which is closed by fclose through CookieClose.
    if (TrackedKind(fd) == KIND_MTD)
        return DeviceStream(fd, mode);
    return Real_fdopen()(fd, mode);
}
