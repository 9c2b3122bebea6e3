// The simulated devices of one recorder: /dev/mtdN of its profile, whose
// flash lives in the state directory (flash/<chip>.img), and /dev/hal_nvram.
// Operation counters, faults on demand and the power cut are here too:
// everything the device's processes share lives in files of the state
// directory, never in process memory.
//
// A descriptor of /dev/mtdN is a descriptor of the hard link
// flash/.by-device/mtdN of the chip image, its file position absolute on the
// chip: it keeps its meaning when shared through fork, dup or exec. MODE is
// the descriptor's access mode (O_RDONLY, O_WRONLY, O_RDWR). Failures are
// -1 with errno, as the kernel's calls.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// Whether the recorder's profile is loaded (read once per process).
int SimDevicesLoaded(void);
// Whether /dev/mtdDEV is a device of the profile.
int SimDevicePresent(int dev);
// /dev/mtdDEV of a profile device, with the open flags' access mode.
int SimDeviceOpen(int dev, int flags);
// /dev/hal_nvram.
int SimNvramOpen(int flags);
// The device a descriptor's target (readlink of /proc/self/fd/N) belongs
// to, for descriptors inherited through exec; -1 for other files.
int SimDeviceOfLink(const char* target);

int64_t SimDevicePosition(int fd, int dev);
ssize_t SimDeviceRead(int fd, int dev, int mode, void* buf, size_t n, int64_t pos, int advance);
ssize_t SimDeviceWrite(int fd, int dev, int mode, const void* buf, size_t n, int64_t pos, int advance);
off_t SimDeviceSeek(int fd, int dev, off_t off, int whence);
int SimDeviceIoctl(int fd, int dev, int mode, unsigned long req, void* arg);
int SimNvramIoctl(unsigned long req, void* arg);
// fstat of a device descriptor: a character device (NVRAM for the settings
// driver, else /dev/mtdDEV).
int SimDeviceStat(int fd, int nvram, int dev, struct stat* st);

// In a forked child: the lock of this process's threads starts free.
void SimDevicesAfterFork(void);
