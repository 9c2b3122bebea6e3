// The package CRC and the SHA-256 of a package, computed in one pass over its
// bytes in file order (as a read of the file gives them, or as the download
// writes them), and kept for the rest of the process with the file they
// belong to, so that each later check in this process takes them instead of
// reading the package again.
//
// Sameness of the file: the kept result names the file by device, inode,
// size, modification and status-change times, and the file is watched
// (inotify) from before the pass began; any write, truncation, attribute
// change, rename or removal reported since, or any other identity, drops
// the result. The watch is what catches a rewrite within one tick of the
// file system's coarse clock, which the times alone would miss. Where the
// kernel cannot watch the file, nothing is kept and every check reads.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "package/sha256.h"

struct PackageHashes {
    uint32_t crc = 0xFFFFFFFFu; // the package CRC: the bytes from UPDATE_HEADER_SIZE on
    unsigned char sha256[UPDATE_SHA256_SIZE] = {};
};

// Takes a package's bytes in file order.
class UpdatePackageHasher {
public:
    UpdatePackageHasher() = default;
    // Bytes at file offset offset. Bytes at offset 0 start over (a transfer
    // begun anew); any other offset than the end of what came before spoils
    // the result. false when the result is spoiled.
    bool Take(uint64_t offset, const unsigned char* data, size_t len);
    void Spoil() { m_spoiled = true; }
    uint64_t length() const { return m_length; }
    // The hashes of the bytes taken; false when spoiled or the hash failed.
    bool Finish(PackageHashes* out);

private:
    UpdateSha256 m_sha;
    uint32_t m_crc = 0xFFFFFFFFu;
    uint64_t m_length = 0;
    bool m_spoiled = false;
};

// The file a pass is made over, as noted when it began.
struct PackagePass {
    bool watched = false;
    int watch = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
};

// Before a pass over the file open at fd: notes the file and watches it for
// changes from now on, dropping what was kept for any file. false (the pass
// then keeps nothing) for anything but a regular file that can be watched.
bool UPDATE_BeginPackagePass(int fd, PackagePass* pass);
// After the pass: keeps its hashes, unless the file changed meanwhile.
void UPDATE_KeepPackageHashes(const PackagePass& pass, const PackageHashes& hashes);
// The kept hashes of the file open at fd, when they belong to it and it has
// not changed since its pass began.
bool UPDATE_FindPackageHashes(int fd, PackageHashes* hashes);
// Nothing kept, as at program start; part of UPDATE_ResetProcessState.
void UPDATE_ForgetPackageHashes();
// For a process that checks each file once (update-pack): keeps nothing and
// watches nothing from now on. Closing a watch makes the process wait for
// the kernel to let go of it (up to some 16 ms measured, at exit as well),
// more than a small package's whole check.
void UPDATE_KeepNoPackageHashes();

// After a download wrote path in full: keeps the hashes the download took
// as it wrote, when the file holds exactly the bytes they cover. false when
// nothing was kept (the checks then read the file).
bool UPDATE_KeepWrittenPackageHashes(const char* path, UpdatePackageHasher* hasher);

// Reads of a package for checking (by UPDATE_CountPackageCrc and
// UPDATE_HashPackage) made in this process, for tests.
unsigned UPDATE_PackagePassCount();
void UPDATE_CountPackagePass();
