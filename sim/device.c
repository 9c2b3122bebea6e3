// The simulated devices in the state directory; see device.h. File work
// goes straight to the kernel, never through the interposed functions.
#define _GNU_SOURCE
#include "device.h"
#include "calls.h"
#include "flash.h"
#include "profile.h"
#include "recorder_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The settings driver's request that stores an item.
#define REQ_NVRAM_SET 0x40615UL

struct NvramItem {
    char name[64];
    char value[1024];
};

// Operation counters shared by the device's processes (a mapped file).
struct Counters {
    uint32_t total;
    uint32_t erase[SIM_MAX_MTDS];
    uint32_t write[SIM_MAX_MTDS];
};

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static int g_loaded;
static char g_state[PATH_MAX - 256]; // room for the names below it
static struct SimProfile g_profile;
static pthread_mutex_t g_flashLock = PTHREAD_MUTEX_INITIALIZER;
static struct Counters* g_counters;

static int Fail(int err)
{
    errno = err;
    return -1;
}
// A result of the flash routines (count or -errno) as the kernel's calls.
static ssize_t Result(ssize_t rc)
{
    return rc < 0 ? Fail((int)-rc) : rc;
}

static int SysOpen(const char* path, int flags, int mode)
{
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
}
static int SysClose(int fd)
{
    return (int)syscall(SYS_close, fd);
}
static ssize_t SysPread(int fd, void* buf, size_t n, off_t off)
{
    return syscall(SYS_pread64, fd, buf, n, off);
}
static ssize_t SysPwrite(int fd, const void* buf, size_t n, off_t off)
{
    return syscall(SYS_pwrite64, fd, buf, n, off);
}
static ssize_t SysWrite(int fd, const void* buf, size_t n)
{
    return syscall(SYS_write, fd, buf, n);
}
static off_t SysLseek(int fd, off_t off, int whence)
{
    return (off_t)syscall(SYS_lseek, fd, off, whence);
}
static int SysExists(const char* path)
{
    return syscall(SYS_faccessat, AT_FDCWD, path, F_OK, 0) == 0;
}
static void SysMkdir(const char* path)
{
    syscall(SYS_mkdirat, AT_FDCWD, path, 0755);
}

static void StatePath(char* out, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static void StatePath(char* out, size_t n, const char* fmt, ...)
{
    int len = snprintf(out, n, "%s/", g_state);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out + len, n - (size_t)len, fmt, ap);
    va_end(ap);
}

// Reads a small file of the state directory; returns its length or -1.
static ssize_t ReadStateFile(const char* name, char* buf, size_t size)
{
    char path[PATH_MAX];
    StatePath(path, sizeof path, "%s", name);
    int fd = SysOpen(path, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    ssize_t len = SysPread(fd, buf, size - 1, 0);
    SysClose(fd);
    if (len < 0)
        return -1;
    buf[len] = '\0';
    return len;
}

// ---- The profile ------------------------------------------------------------

static void Load(void)
{
    ssize_t n = readlink(SIM_STATE_LINK, g_state, sizeof g_state - 1);
    if (n <= 0) {
        const char* env = getenv("RECORDER_STATE");
        if (!env || strlen(env) >= sizeof g_state)
            return;
        strcpy(g_state, env);
    } else {
        g_state[n] = '\0';
    }
    // The launcher's normalized profile (recorder-profile), which the one
    // parser of profiles reads here too.
    static char text[SIM_MAX_PROFILE_TEXT];
    int fd = SysOpen(SIM_PROFILE_CONF, O_RDONLY, 0);
    if (fd < 0)
        return;
    ssize_t len = SysPread(fd, text, sizeof text, 0);
    SysClose(fd);
    if (len <= 0)
        return;
    struct SimParse ps = {NULL, NULL, ""};
    if (SimProfileParse(&ps, &g_profile, SIM_PROFILE_CONF, text, (size_t)len, 0) == 0 &&
        SimProfileFinish(&ps, &g_profile) == 0)
        g_loaded = 1;
}

int SimDevicesLoaded(void)
{
    pthread_once(&g_once, Load);
    return g_loaded;
}

int SimDevicePresent(int dev)
{
    return dev >= 0 && dev < SIM_MAX_MTDS && SimDevicesLoaded() && g_profile.mtds[dev].present;
}

// ---- The flash files --------------------------------------------------------

// Creates or extends the chip image with erased bytes and links the device
// to it; one process at a time.
static int EnsureFlash(int dev)
{
    char byDevice[PATH_MAX], image[PATH_MAX], path[PATH_MAX];
    StatePath(byDevice, sizeof byDevice, "flash/.by-device/mtd%d", dev);
    if (SysExists(byDevice))
        return 0;
    const struct SimChip* chip = &g_profile.chips[g_profile.mtds[dev].chip];
    StatePath(path, sizeof path, "flash");
    SysMkdir(path);
    StatePath(path, sizeof path, "flash/.by-device");
    SysMkdir(path);
    StatePath(path, sizeof path, "flash/.lock");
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
    if (fd < 0) {
        rc = -1;
    } else {
        int grown = SimFlashGrowImage(chip, fd);
        if (grown < 0)
            rc = Fail(-grown);
    }
    int err = errno;
    if (fd >= 0)
        SysClose(fd);
    if (rc == 0 && link(image, byDevice) != 0 && errno != EEXIST) {
        err = errno;
        rc = -1;
    }
    SysClose(lock);
    errno = err;
    return rc;
}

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
    for (char *save = NULL, *line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char name[64];
        unsigned n;
        if (sscanf(line, "%63s %u", name, &n) == 2 && SimMtdNumber(name) == dev && n == count)
            return 1;
    }
    return 0;
}

// Every process of the device dies at once, as when the power goes.
static void CutPower(uint32_t after)
{
    char path[PATH_MAX], line[128];
    StatePath(path, sizeof path, "power-cut");
    int fd = SysOpen(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        int len = snprintf(line, sizeof line, "after %u flash operations\n", after);
        if (SysPwrite(fd, line, (size_t)len, 0) < 0) {
        }
        SysClose(fd);
    }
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
    uint32_t total = __atomic_add_fetch(&c->total, 1, __ATOMIC_SEQ_CST);
    char text[64];
    uint32_t limit;
    if (ReadStateFile("power-cut-after", text, sizeof text) > 0) {
        text[strcspn(text, " \t\r\n")] = '\0';
        if (SimParseNumber(text, &limit) == 0 && total >= limit)
            CutPower(total);
    }
}

// The profile's bad blocks and those of "badblocks" in the state directory,
// read for each operation so that a test can add some while the device runs.
static void LoadBadList(struct SimBadList* list)
{
    *list = g_profile.bad;
    char text[16384];
    if (ReadStateFile("badblocks", text, sizeof text) > 0)
        SimBadListAddLines(&g_profile, list, text);
}

// One flash change at a time, across threads (mutex) and processes (lock on
// the chip image). The change goes through a descriptor of its own, opened
// for each operation: the caller's may be write-only, and one kept open
// could be closed under us by a program that closes all its descriptors.
static int LockFlash(int dev)
{
    char path[PATH_MAX];
    StatePath(path, sizeof path, "flash/.by-device/mtd%d", dev);
    int img = SysOpen(path, O_RDWR, 0);
    if (img < 0)
        return -1;
    pthread_mutex_lock(&g_flashLock);
    flock(img, LOCK_EX);
    return img;
}
static void UnlockFlash(int img)
{
    flock(img, LOCK_UN);
    pthread_mutex_unlock(&g_flashLock);
    SysClose(img);
}

// Starts a change of the flash (an erase or a write of DEV): takes the lock
// (the image descriptor, or -1) and counts the operation. *FAULT tells
// whether "fail-erase" or "fail-write" dictates that this one fails;
// otherwise BAD gets the bad blocks.
static int BeginChange(int dev, int erase, int* fault, struct SimBadList* bad)
{
    int img = LockFlash(dev);
    if (img < 0)
        return -1;
    struct Counters* c = Counters();
    uint32_t count = 0;
    if (c)
        count = __atomic_add_fetch(erase ? &c->erase[dev] : &c->write[dev], 1, __ATOMIC_SEQ_CST);
    *fault = FaultDue(erase ? "fail-erase" : "fail-write", dev, count);
    if (!*fault)
        LoadBadList(bad);
    return img;
}

void SimDevicesAfterFork(void)
{
    pthread_mutex_init(&g_flashLock, NULL);
}

// ---- The device operations --------------------------------------------------

int SimDeviceOpen(int dev, int flags)
{
    if (EnsureFlash(dev) != 0)
        return -1;
    char link[PATH_MAX];
    StatePath(link, sizeof link, "flash/.by-device/mtd%d", dev);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, link, (flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK)), 0);
    if (fd >= 0)
        SysLseek(fd, g_profile.mtds[dev].offset, SEEK_SET);
    return fd;
}

int SimNvramOpen(int flags)
{
    return (int)syscall(SYS_openat, AT_FDCWD, "/dev/null", (flags & (O_ACCMODE | O_CLOEXEC)), 0);
}

int SimDeviceOfLink(const char* target)
{
    static const char kByDevice[] = "/flash/.by-device/";
    const char* at = strstr(target, "/flash/.by-device/mtd");
    if (!at || !SimDevicesLoaded())
        return -1;
    int dev = SimMtdNumber(at + strlen(kByDevice));
    return SimDevicePresent(dev) ? dev : -1;
}

int64_t SimDevicePosition(int fd, int dev)
{
    off_t abs = SysLseek(fd, 0, SEEK_CUR);
    return abs < 0 ? -1 : (int64_t)abs - g_profile.mtds[dev].offset;
}

ssize_t SimDeviceRead(int fd, int dev, int mode, void* buf, size_t n, int64_t pos, int advance)
{
    if (mode == O_WRONLY)
        return Fail(EBADF);
    ssize_t got = SimFlashRead(&g_profile, dev, fd, buf, n, pos);
    if (got > 0 && advance)
        SysLseek(fd, (off_t)(g_profile.mtds[dev].offset + pos + got), SEEK_SET);
    return Result(got);
}

ssize_t SimDeviceWrite(int fd, int dev, int mode, const void* buf, size_t n, int64_t pos, int advance)
{
    if (mode == O_RDONLY)
        return Fail(EBADF);
    ssize_t len = SimFlashWriteLength(&g_profile, dev, pos, n);
    if (len <= 0)
        return Result(len);
    int fault;
    struct SimBadList bad;
    int img = BeginChange(dev, 0, &fault, &bad);
    if (img < 0)
        return Fail(EIO);
    int rc = fault ? -EIO : SimFlashProgram(&g_profile, dev, &bad, img, pos, buf, (size_t)len);
    UnlockFlash(img);
    if (rc == 0 && advance)
        SysLseek(fd, (off_t)(g_profile.mtds[dev].offset + pos + len), SEEK_SET);
    OperationDone();
    return Result(rc < 0 ? rc : len);
}

off_t SimDeviceSeek(int fd, int dev, off_t off, int whence)
{
    int64_t to = SimFlashSeek(&g_profile, dev, whence == SEEK_CUR ? SimDevicePosition(fd, dev) : 0, off, whence);
    if (to < 0)
        return (off_t)Result(to);
    return SysLseek(fd, (off_t)(g_profile.mtds[dev].offset + to), SEEK_SET) < 0 ? -1 : (off_t)to;
}

static int Erase(int dev, int mode, const struct erase_info_user* req)
{
    if (mode == O_RDONLY)
        return Fail(EPERM);
    int check = SimFlashEraseCheck(&g_profile, dev, req->start, req->length);
    if (check <= 0)
        return (int)Result(check);
    int fault;
    struct SimBadList bad;
    int img = BeginChange(dev, 1, &fault, &bad);
    if (img < 0)
        return Fail(EIO);
    int rc = fault ? -EIO : SimFlashErase(&g_profile, dev, &bad, img, req->start, req->length);
    UnlockFlash(img);
    OperationDone();
    return (int)Result(rc);
}

// A granted MEMUNLOCK, appended to "unlocked" in the state directory, so that
// a test sees which range was unlocked and not only that something was.
static void RecordUnlock(int dev, uint32_t start, uint32_t length)
{
    char path[PATH_MAX], line[96];
    StatePath(path, sizeof path, "unlocked");
    int fd = SysOpen(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    int len = snprintf(line, sizeof line, "mtd%d 0x%" PRIx32 " 0x%" PRIx32 "\n", dev, start, length);
    if (SysWrite(fd, line, (size_t)len) < 0) {
    }
    SysClose(fd);
}

static int Unlock(int dev, const struct erase_info_user* req)
{
    int rc = SimFlashUnlock(&g_profile, dev, req->start, req->length);
    if (rc == 0)
        RecordUnlock(dev, req->start, req->length);
    return (int)Result(rc);
}

int SimDeviceIoctl(int fd, int dev, int mode, unsigned long req, void* arg)
{
    (void)fd;
    // As the kernel: requests that change the flash need a writable descriptor.
    int writes = req != MEMGETINFO && req != MEMGETBADBLOCK;
    if (writes && mode == O_RDONLY)
        return Fail(EPERM);
    switch (req) {
    case MEMGETINFO: {
        struct mtd_info_user info;
        SimFlashInfo(&g_profile, dev, &info);
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    case MEMERASE:
        return Erase(dev, mode, arg);
    case MEMUNLOCK:
        return Unlock(dev, arg);
    case MEMGETBADBLOCK: {
        int64_t ofs;
        memcpy(&ofs, arg, sizeof ofs);
        struct SimBadList bad;
        LoadBadList(&bad);
        return (int)Result(SimFlashBadBlock(&g_profile, dev, &bad, ofs));
    }
    default:
        return Fail(ENOTTY);
    }
}

// The settings driver: stores the item ("calls/hal_nvram", one line
// NAME=VALUE per request); "fail-nvram" in the state directory makes it
// refuse with EIO.
int SimNvramIoctl(unsigned long req, void* arg)
{
    if (req != REQ_NVRAM_SET)
        return Fail(EINVAL);
    char path[PATH_MAX], line[1200];
    StatePath(path, sizeof path, "fail-nvram");
    if (SysExists(path))
        return Fail(EIO);
    const struct NvramItem* item = arg;
    snprintf(line, sizeof line, "%.*s=%.*s", (int)sizeof item->name, item->name, (int)sizeof item->value,
             item->value);
    const char* words[] = {line, NULL};
    return SimRecordCall(g_state, "hal_nvram", words) < 0 ? -1 : 0;
}

int SimDeviceStat(int fd, int nvram, int dev, struct stat* st)
{
    char node[32];
    snprintf(node, sizeof node, "/dev/mtd%d", dev);
    const char* path = nvram ? "/dev/hal_nvram" : node;
    if (syscall(SYS_newfstatat, AT_FDCWD, path, st, 0) == 0 && S_ISCHR(st->st_mode))
        return 0;
    // No node in /dev: a character device all the same.
    if (syscall(SYS_fstat, fd, st) != 0)
        return -1;
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = nvram ? makedev(10, 240) : makedev(90, 2 * dev);
    st->st_size = 0;
    st->st_blocks = 0;
    return 0;
}
