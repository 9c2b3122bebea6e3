// The simulated MTD flash of the recorder: a library that /etc/ld.so.preload
// loads into every process of the device. Here are the C library's calls it
// takes over: those on /dev/mtdN of the profile and /dev/hal_nvram go to the
// simulated devices (device.h), path-taking ones show the device's own /proc
// entries (procfs.h), everything else goes on to the C library.
//
// A process knows its device descriptors by a table; descriptors inherited
// through exec are recognised by their link name at start.
//
// The plain and the "64" entry points are each defined here under their own
// name; the build's 64-bit file offsets would make the C library's headers
// rename the plain ones to the "64" names.
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include "device.h"
#include "procfs.h"
#include "profile.h"
#include "writes.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Upper bound of the tracking table. TrackedKind and the functions that store entries compare
// against it before indexing, and Adopt refuses a device descriptor at or above it, because
// without an entry the C library would treat that descriptor as an ordinary file.
#define MAX_FDS 4096

// Per descriptor: 0 untracked, else kind | access mode << 8 | device << 16.
enum { KIND_MTD = 1, KIND_NVRAM = 2 };
// Packing the three parts into one int lets a single atomic store replace them together. For
// example, mtd5 opened with O_RDWR is stored as 1 | 2 << 8 | 5 << 16, which is 0x50201.
static int g_fds[MAX_FDS];

// A descriptor outside the table, -1 included, yields 0, and 0 sends the call on to the C library.
// A nonzero result also proves that fd is a valid index for TrackedMode and TrackedDevice.
static int TrackedKind(int fd)
{
    return fd >= 0 && fd < MAX_FDS ? __atomic_load_n(&g_fds[fd], __ATOMIC_RELAXED) & 0xff : 0;
}
// Indexes without a range check, so call it only after TrackedKind returned nonzero for the same
// fd. The result compares directly with O_RDONLY, O_WRONLY and O_RDWR.
static int TrackedMode(int fd)
{
    return (__atomic_load_n(&g_fds[fd], __ATOMIC_RELAXED) >> 8) & 0xff;
}
// Has the same precondition as TrackedMode. The device number is the topmost part of the entry, so
// the shift alone isolates it; for a KIND_NVRAM entry it is 0 and has no meaning.
static int TrackedDevice(int fd)
{
    return __atomic_load_n(&g_fds[fd], __ATOMIC_RELAXED) >> 16;
}
// Accepts a whole set of open flags as mode: the O_ACCMODE mask keeps the other flag bits from
// spilling into the device number. O_RDWR | O_NONBLOCK is therefore stored as plain O_RDWR.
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
// The copy matters for untracked sources too: when an ordinary file is duplicated onto a number
// that held a device, storing 0 drops the old entry. Otherwise reads of that file would still go
// to the simulated device.
static void TrackCopy(int from, int to)
{
    if (to >= 0 && to < MAX_FDS)
        __atomic_store_n(&g_fds[to], from >= 0 && from < MAX_FDS ? g_fds[from] : 0, __ATOMIC_RELAXED);
}

// Sets errno and gives -1 in one expression, so a caller can return it directly whether its own
// result type is int or ssize_t.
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

// Signatures of the library functions looked up below. Calls that take a struct stat need a second
// type for struct stat64, while the other plain and "64" pairs share one. The variadic types must
// stay variadic, because such calls can use a different calling convention.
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

// Each line defines a function Real_NAME that finds the next definition of NAME after this library
// with dlsym(RTLD_NEXT) and caches it on first use. Calling NAME itself from its own replacement
// would recurse without end. The lookup gives NULL when the C library does not have the symbol,
// which fcntl64 below allows for.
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

static int SysClose(int fd)
{
    // Closes through the kernel and so skips the bookkeeping in close below; the descriptor that
    // Adopt refuses has not been entered in any table yet.
    return (int)syscall(SYS_close, fd);
}

// Common end of the stat family for tracked descriptors. Callers test TrackedKind first, since
// TrackedDevice does no range check.
static int Stat(int fd, struct stat* st)
{
    return SimDeviceStat(fd, TrackedKind(fd) == KIND_NVRAM, TrackedDevice(fd), st);
}

// ---- Opening devices --------------------------------------------------------

// A device descriptor joins the table; one beyond it is refused.
static int Adopt(int fd, int kind, int flags, int dev)
{
    // Such a descriptor could not be marked as a device, so later calls on it would miss the
    // simulation. The caller sees EMFILE, as if the process had run out of descriptors.
    if (fd >= MAX_FDS) {
        SysClose(fd);
        return Fail(EMFILE);
    }
    // A negative fd is a failed open; it is passed on unchanged with the errno the open left
    // behind.
    if (fd >= 0)
        Track(fd, kind, flags, dev);
    return fd;
}

// -2: not a simulated device, the C library opens the path.
static int OpenSimulated(int dirfd, const char* path, int flags)
{
    // The result has three meanings: a descriptor, -1 for a simulated device that failed to open,
    // and -2 for a path that is not simulated. Callers must compare with -2 exactly, because
    // testing for a negative value would retry a failed device open on the real path.
    if (!path || strncmp(path, "/dev/", 5) != 0 || (dirfd != AT_FDCWD && path[0] != '/'))
        return -2;
    if (strcmp(path, "/dev/hal_nvram") == 0)
        return SimDevicesLoaded() ? Adopt(SimNvramOpen(flags), KIND_NVRAM, flags, 0) : -2;
    int dev = SimMtdNumber(path);
    // A device number that the profile does not provide falls through to the C library, so the
    // caller gets whatever the real /dev holds under that name.
    if (dev < 0 || !SimDevicePresent(dev))
        return -2;
    return Adopt(SimDeviceOpen(dev, flags), KIND_MTD, flags, dev);
}

// ---- Descriptors inherited through exec ------------------------------------

__attribute__((constructor)) static void AdoptInherited(void)
{
    // Only the child handler is registered. The descriptor table needs none: the child's copy of
    // the memory matches the descriptors it inherited.
    pthread_atfork(NULL, NULL, SimDevicesAfterFork);
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    // The listing contains the descriptor that opendir itself uses. It is closed at the end of the
    // loop, so an entry for it would go stale.
    int self = dirfd(dir);
    struct dirent* e;
    while ((e = readdir(dir))) {
        char link[64], target[PATH_MAX];
        // atoi gives 0 for "." and "..", so the test of the first character below is what keeps
        // them from being taken for descriptor 0.
        int fd = atoi(e->d_name);
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == self || fd >= MAX_FDS)
            continue;
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink does not terminate the string, which is why one byte is held back for the NUL
        // written below.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        int dev = SimDeviceOfLink(target);
        // After exec the open flags are no longer in memory, so the access mode is asked of the
        // kernel with F_GETFL; Track keeps only its access bits. A descriptor that is not a flash
        // device is offered to the write recorder together with its link target.
        if (dev >= 0)
            Track(fd, KIND_MTD, (int)syscall(SYS_fcntl, fd, F_GETFL), dev);
        else
            SimWritesInherited(fd, target);
    }
    closedir(dir);
}

// ---- The interposed functions ----------------------------------------------

// A descriptor of a file whose writes the test records (writes.h).
static int Recorded(int fd, const char* path)
{
    // Failed opens are not reported. The path handed over is the one the program used, not the
    // file that a /proc name was mapped to.
    if (fd >= 0)
        SimWritesOpened(fd, path);
    return fd;
}

static int ModeArg(int flags, va_list ap)
{
    // The mode argument exists only when the flags call for it, so it must not be fetched
    // otherwise. O_TMPFILE contains the O_DIRECTORY bit, hence the comparison with the full mask:
    // a plain O_DIRECTORY open must not count as O_TMPFILE.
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
        return fd != -2 ? fd : Recorded(Real_##name()(SimProcPath(AT_FDCWD, path, buf, sizeof buf), flags, mode), path); \
    }
// Every variant tries the simulated devices first and uses its own C library counterpart only on
// -2. The buffer is a local of the wrapper because the mapped path may point into it until the
// real open returns.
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
        return fd != -2 ? fd : Recorded(Real_##name()(dirfd, SimProcPath(dirfd, path, buf, sizeof buf), flags, mode), path); \
    }
OPENAT_VARIANT(openat)
OPENAT_VARIANT(openat64)

int __open_2(const char* path, int flags)
{
    // The C library's fortified headers call the __open_2 family when flags are given without a
    // mode. Without these four wrappers, programs built that way would open the real path instead
    // of the device.
    int fd = OpenSimulated(AT_FDCWD, path, flags);
    char buf[PATH_MAX];
    return fd != -2 ? fd : Recorded(Real___open_2()(SimProcPath(AT_FDCWD, path, buf, sizeof buf), flags), path);
}
int __open64_2(const char* path, int flags)
{
    int fd = OpenSimulated(AT_FDCWD, path, flags);
    char buf[PATH_MAX];
    return fd != -2 ? fd : Recorded(Real___open64_2()(SimProcPath(AT_FDCWD, path, buf, sizeof buf), flags), path);
}
int __openat_2(int dirfd, const char* path, int flags)
{
    int fd = OpenSimulated(dirfd, path, flags);
    char buf[PATH_MAX];
    return fd != -2 ? fd : Recorded(Real___openat_2()(dirfd, SimProcPath(dirfd, path, buf, sizeof buf), flags), path);
}
int __openat64_2(int dirfd, const char* path, int flags)
{
    int fd = OpenSimulated(dirfd, path, flags);
    char buf[PATH_MAX];
    return fd != -2 ? fd : Recorded(Real___openat64_2()(dirfd, SimProcPath(dirfd, path, buf, sizeof buf), flags), path);
}

int close(int fd)
{
    // The tables are cleared before the descriptor is released. Once the kernel has freed the
    // number, another thread may open a device under it, and clearing afterwards would wipe that
    // new entry.
    Untrack(fd);
    SimWritesClosed(fd);
    return Real_close()(fd);
}

ssize_t read(int fd, void* buf, size_t n)
{
    // Plain read passes the descriptor's current position in the device and 1 as the last
    // argument; the positioned variants pass the caller's offset and 0. A KIND_NVRAM descriptor is
    // not caught here and reads through the C library.
    if (TrackedKind(fd) == KIND_MTD)
        return SimDeviceRead(fd, TrackedDevice(fd), TrackedMode(fd), buf, n, SimDevicePosition(fd, TrackedDevice(fd)), 1);
    return Real_read()(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    if (TrackedKind(fd) == KIND_MTD)
        return SimDeviceWrite(fd, TrackedDevice(fd), TrackedMode(fd), buf, n, SimDevicePosition(fd, TrackedDevice(fd)), 1);
    // The recorder is told after the real write, with its result, so it can go by the number of
    // bytes that were written, which may be fewer than n.
    ssize_t done = Real_write()(fd, buf, n);
    SimWritesWrote(fd, buf, done);
    return done;
}

ssize_t pread(int fd, void* buf, size_t n, off_t off)
{
    // The offset counts from the start of the device, as it does for a real /dev/mtdN, and is
    // handed over as given.
    if (TrackedKind(fd) == KIND_MTD)
        return SimDeviceRead(fd, TrackedDevice(fd), TrackedMode(fd), buf, n, off, 0);
    return Real_pread()(fd, buf, n, off);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t off)
{
    if (TrackedKind(fd) == KIND_MTD)
        return SimDeviceRead(fd, TrackedDevice(fd), TrackedMode(fd), buf, n, off, 0);
    return Real_pread64()(fd, buf, n, off);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off)
{
    if (TrackedKind(fd) == KIND_MTD)
        return SimDeviceWrite(fd, TrackedDevice(fd), TrackedMode(fd), buf, n, off, 0);
    return Real_pwrite()(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off)
{
    if (TrackedKind(fd) == KIND_MTD)
        return SimDeviceWrite(fd, TrackedDevice(fd), TrackedMode(fd), buf, n, off, 0);
    return Real_pwrite64()(fd, buf, n, off);
}

off_t lseek(int fd, off_t off, int whence)
{
    // Flash positions have to go through the simulation: the kernel's position of such a
    // descriptor is measured on the whole chip, not on the partition.
    if (TrackedKind(fd) == KIND_MTD)
        return SimDeviceSeek(fd, TrackedDevice(fd), off, whence);
    return Real_lseek()(fd, off, whence);
}
off_t lseek64(int fd, off_t off, int whence)
{
    if (TrackedKind(fd) == KIND_MTD)
        return SimDeviceSeek(fd, TrackedDevice(fd), off, whence);
    return Real_lseek64()(fd, off, whence);
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    // The argument is fetched as a pointer whatever the request is, and for ordinary descriptors
    // it is forwarded unchanged.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    switch (TrackedKind(fd)) {
    case KIND_MTD:
        return SimDeviceIoctl(fd, TrackedDevice(fd), TrackedMode(fd), req, arg);
    case KIND_NVRAM:
        return SimNvramIoctl(req, arg);
    default:
        return Real_ioctl()(fd, req, arg);
    }
}

int fstat(int fd, struct stat* st)
{
    return TrackedKind(fd) ? Stat(fd, st) : Real_fstat()(fd, st);
}
int fstat64(int fd, struct stat64* st)
{
    // The cast relies on struct stat and struct stat64 having the same layout, as they do on
    // 64-bit Linux. The other "64" variants of the stat family below depend on the same thing.
    return TrackedKind(fd) ? Stat(fd, (struct stat*)st) : Real_fstat64()(fd, st);
}
int __fxstat(int ver, int fd, struct stat* st)
{
    // Programs built against older glibc headers reach fstat through __fxstat, with a structure
    // version in front. The version matters only to the C library, so the simulated branch drops
    // it.
    return TrackedKind(fd) ? Stat(fd, st) : Real___fxstat()(ver, fd, st);
}
int __fxstat64(int ver, int fd, struct stat64* st)
{
    return TrackedKind(fd) ? Stat(fd, (struct stat*)st) : Real___fxstat64()(ver, fd, st);
}

static int IsEmptyPathOnTracked(int fd, const char* path, int flags)
{
    // With AT_EMPTY_PATH and an empty path, the *at calls ask about the descriptor itself, which
    // makes them another spelling of fstat. The answer then has to come from the simulation and
    // not from the backing file.
    return (flags & AT_EMPTY_PATH) && path && !*path && TrackedKind(fd);
}

// Expects a local array named procBuf in the calling function. The result is either the caller's
// path or a pointer into that array, so it is valid only while the function runs.
#define PROC_PATH(dirfd, path) SimProcPath(dirfd, path, procBuf, sizeof procBuf)

int fstatat(int fd, const char* path, struct stat* st, int flags)
{
    char procBuf[PATH_MAX];
    // A named path is not answered from the table, even when fd is a tracked device; it only
    // passes through the /proc mapping.
    return IsEmptyPathOnTracked(fd, path, flags) ? Stat(fd, st)
                                                 : Real_fstatat()(fd, PROC_PATH(fd, path), st, flags);
}
int fstatat64(int fd, const char* path, struct stat64* st, int flags)
{
    char procBuf[PATH_MAX];
    return IsEmptyPathOnTracked(fd, path, flags) ? Stat(fd, (struct stat*)st)
                                                 : Real_fstatat64()(fd, PROC_PATH(fd, path), st, flags);
}
int __fxstatat(int ver, int fd, const char* path, struct stat* st, int flags)
{
    char procBuf[PATH_MAX];
    return IsEmptyPathOnTracked(fd, path, flags) ? Stat(fd, st)
                                                 : Real___fxstatat()(ver, fd, PROC_PATH(fd, path), st, flags);
}
int __fxstatat64(int ver, int fd, const char* path, struct stat64* st, int flags)
{
    char procBuf[PATH_MAX];
    return IsEmptyPathOnTracked(fd, path, flags) ? Stat(fd, (struct stat*)st)
                                                 : Real___fxstatat64()(ver, fd, PROC_PATH(fd, path), st, flags);
}

int stat(const char* path, struct stat* st)
{
    char procBuf[PATH_MAX];
    // From here on, each path-taking wrapper maps its path and calls the function of the same
    // name. Paths are resolved against AT_FDCWD where the call has no directory descriptor.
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
    // creat opens a file for writing without passing through open, so it has to report its
    // descriptor to the write recorder itself.
    return Recorded(Real_creat()(PROC_PATH(AT_FDCWD, path), mode), path);
}
int truncate(const char* path, off_t length)
{
    char procBuf[PATH_MAX];
    return Real_truncate()(PROC_PATH(AT_FDCWD, path), length);
}
int rename(const char* from, const char* to)
{
    // Both mapped paths must exist at the same time, so the target gets a buffer of its own;
    // sharing procBuf would let the second mapping overwrite the first.
    char procBuf[PATH_MAX], toBuf[PATH_MAX];
    return Real_rename()(PROC_PATH(AT_FDCWD, from), SimProcPath(AT_FDCWD, to, toBuf, sizeof toBuf));
}

int statx(int fd, const char* path, int flags, unsigned mask, struct statx* out)
{
    // There is no simulated statx, so the device node of the same name is queried instead. If /dev
    // has no such node, the call falls through to the descriptor itself.
    if (IsEmptyPathOnTracked(fd, path, flags)) {
        char node[32];
        snprintf(node, sizeof node, "/dev/mtd%d", TrackedDevice(fd));
        const char* p = TrackedKind(fd) == KIND_NVRAM ? "/dev/hal_nvram" : node;
        if (Real_statx()(AT_FDCWD, p, 0, mask, out) == 0)
            return 0;
    }
    char procBuf[PATH_MAX];
    return Real_statx()(fd, PROC_PATH(fd, path), flags, mask, out);
}

int dup(int fd)
{
    int to = Real_dup()(fd);
    // The copy shares the original's kernel file position and needs the same entries in both
    // tables, or I/O on it would bypass the simulation.
    if (to >= 0) {
        TrackCopy(fd, to);
        SimWritesCopied(fd, to);
    }
    return to;
}

int dup2(int fd, int to)
{
    int rc = Real_dup2()(fd, to);
    // dup2 onto the same number does nothing and returns it, so the existing entries already hold.
    // dup3 rejects equal numbers with an error and needs no such test.
    if (rc >= 0 && fd != to) {
        TrackCopy(fd, rc);
        SimWritesCopied(fd, rc);
    }
    return rc;
}

int dup3(int fd, int to, int flags)
{
    int rc = Real_dup3()(fd, to, flags);
    if (rc >= 0) {
        TrackCopy(fd, rc);
        SimWritesCopied(fd, rc);
    }
    return rc;
}

static int FcntlCommon(FcntlFn real, int fd, int cmd, va_list ap)
{
    void* arg = va_arg(ap, void*);
    int rc = real(fd, cmd, arg);
    // These two commands create a descriptor and are handled like dup. For other commands a result
    // such as flags must not be taken for a descriptor number.
    if (rc >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) {
        TrackCopy(fd, rc);
        SimWritesCopied(fd, rc);
    }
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
    // A C library without a separate fcntl64 makes the lookup return NULL; plain fcntl then serves
    // the call.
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
    // Calls the read defined above, so buffered input from a device obeys the same limits as
    // direct reads. The cookie is the descriptor number itself, and nothing has to be allocated or
    // freed for it.
    return read((int)(intptr_t)cookie, buf, n);
}
static ssize_t CookieWrite(void* cookie, const char* buf, size_t n)
{
    ssize_t w = write((int)(intptr_t)cookie, buf, n);
    // fopencookie expects a write function to report an error as 0, never as a negative number.
    return w < 0 ? 0 : w;
}
static int CookieSeek(void* cookie, off64_t* pos, int whence)
{
    off_t to = lseek((int)(intptr_t)cookie, *pos, whence);
    if (to < 0)
        return -1;
    *pos = to;
    // The new position goes back through pos, and the return value only says whether the seek
    // worked.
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
    // fopencookie gives the stream no usable descriptor number, so _fileno is filled in by hand.
    // This depends on the glibc layout of FILE.
    FILE* f = fopencookie((void*)(intptr_t)fd, mode, io);
    if (f)
        f->_fileno = fd;
    return f;
}

static int StreamFlags(const char* mode)
{
    int plus = strchr(mode, '+') != NULL;
    // Only the access mode and the close-on-exec flag are derived: "r" gives O_RDONLY, "w" and "a"
    // give O_WRONLY, and "+" turns each into O_RDWR. Creation and truncation do not apply to a
    // device.
    int flags = mode[0] == 'r' ? (plus ? O_RDWR : O_RDONLY) : (plus ? O_RDWR : O_WRONLY);
    return strchr(mode, 'e') ? flags | O_CLOEXEC : flags;
}

static FILE* FopenCommon(FopenFn real, const char* path, const char* mode)
{
    // The path is tried as a device before the C library sees it. A failed device open returns
    // NULL with errno already set, while -2 leads to the real function with the unchanged mode
    // string.
    int fd = OpenSimulated(AT_FDCWD, path, StreamFlags(mode));
    char procBuf[PATH_MAX];
    if (fd == -2)
        return real(PROC_PATH(AT_FDCWD, path), mode);
    if (fd < 0)
        return NULL;
    FILE* f = DeviceStream(fd, mode);
    // The stream never took ownership of the descriptor, so it is closed here; using close also
    // removes its table entry.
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
    // Only flash descriptors need the cookie stream. A settings descriptor has no simulated read
    // or write and gets an ordinary stream.
    if (TrackedKind(fd) == KIND_MTD)
        return DeviceStream(fd, mode);
    return Real_fdopen()(fd, mode);
}

