// Copying single sub-images out of a package, and where a package lies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/vfs.h>

#include "base/names.h"
#include "package/format.h"

constexpr unsigned long UPDATE_TMPFS_MAGIC = 0x01021994;
constexpr unsigned long UPDATE_RAMFS_MAGIC = 0x858458f6;

// Copies length bytes from offset of the package into pszUnpackFileName
// (made anew after removing whatever was there, mode 0755); fewer when the
// package ends first. 0, or -1 with the logged message. A failed copy may
// leave a partial file.
int UPDATE_UnpackSubImage(const char* pszBinFile, uint32_t offset, uint32_t length, const char* pszUnpackFileName);
// The same from the package open at fd (pread: the proved descriptor).
int UPDATE_UnpackSubImageAt(int fd, uint32_t offset, uint32_t length, const char* pszUnpackFileName);

// The updater's sub-image, from the proved package open at fd, to
// UPDATE_UPDATER_PATH; pszBinFile names the package in the log. 0 or -1.
int UPDATE_UnpackUpdater(const SubImageEntry& entry, int fd, const char* pszBinFile);

// 1 when the file lies on tmpfs or ramfs, 0 otherwise or when unknown.
int UPDATE_IsInRamFs(const char* path);
// The same test for a file system statfs/fstatfs described.
bool UPDATE_IsRamFsType(const struct statfs& fs);

// 1 when the package must be copied to UPDATE_PACKAGE_PATH before the
// partitions are rewritten, 0 otherwise.
int UPDATE_NeedRelocate(const char* pszBinFile);

// The directory part of the package path: everything in front of its last
// component, which must be "Program.bin" (trailing slash kept), or "." when
// there is no directory. 0 or -1.
int UPDATE_GetPackageDir(const char* pszBinFile, char* dir, size_t size);
