/*
 * The hasher folds a package's bytes, taken in file order, into a CRC and a SHA-256. The functions
 * below it keep at most one such result for the process, in a single record behind a mutex. A pass
 * begins with UPDATE_BeginPackagePass, which notes the file and sets the watch; the caller then
 * reads and hashes, and UPDATE_KeepPackageHashes stores the result if that watch is still the
 * current one and silent. UPDATE_FindPackageHashes hands it out again after draining the watch and
 * comparing the file's stat data.
 */
#include "package/package_hashes.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/owners.h"
#include "package/format.h"

bool UpdatePackageHasher::Take(uint64_t offset, const unsigned char* data, size_t len)
{
    // A block at offset 0 restarts both hashes only if bytes were taken before, and it lifts an
    // earlier spoil when the SHA-256 restarts.
    if (offset == 0 && m_length != 0) {
        m_spoiled = !m_sha.Restart();
        m_crc = 0xFFFFFFFFu;
        m_length = 0;
    }
    if (offset != m_length) m_spoiled = true;
    if (m_spoiled) return false;
    if (!m_sha.Update(data, len)) {
        m_spoiled = true;
        return false;
    }
    // The CRC leaves out the header, so a block that straddles its end gives only its tail: 30
    // bytes starting 10 before the end skip 10 and feed 20.
    if (offset + len > UPDATE_HEADER_SIZE) {
        size_t skip = offset < UPDATE_HEADER_SIZE ? static_cast<size_t>(UPDATE_HEADER_SIZE - offset) : 0;
        m_crc = UPDATE_PackageCrcStep(data + skip, len - skip, m_crc);
    }
    m_length += len;
    return true;
}

bool UpdatePackageHasher::Finish(PackageHashes* out)
{
    if (m_spoiled || !m_sha.Finish(out->sha256)) return false;
    out->crc = m_crc;
    return true;
}

namespace {

constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;

// A watch of -1 means none is set; pass and hashes count only while have is true.
struct Kept {
    std::mutex mutex;
    UniqueFd inotify;
    bool tried = false;
    int watch = -1;
    bool changed = false;
    bool have = false;
    PackagePass pass;
    PackageHashes hashes;
};

Kept& Record()
{
    static Kept kept;
    return kept;
}

std::atomic<unsigned> g_passes{0};

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Takes in what the watch reported so far (the caller holds the mutex).
void Drain(Kept& k)
{
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(k.inotify.get(), buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            // An overflow event carries no watch of its own and means events were lost, so it
            // counts as a change. Events of a watch already removed are passed over.
            if (ev->wd == k.watch || (ev->mask & IN_Q_OVERFLOW) != 0) k.changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}

bool Matches(const PackagePass& pass, const struct stat& st)
{
    return pass.dev == st.st_dev && pass.ino == st.st_ino && pass.size == st.st_size && SameTime(pass.mtime, st.st_mtim) &&
           SameTime(pass.ctime, st.st_ctim);
}

} // namespace

bool UPDATE_BeginPackagePass(int fd, PackagePass* pass)
{
    *pass = PackagePass{};
    Kept& k = Record();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.have = false;
    // The inotify instance is asked for once; after a failure each later pass returns false here.
    if (!k.tried) {
        k.tried = true;
        k.inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    }
    if (!k.inotify) return false;
    // The old watch goes and its queued events are drained before the flag is cleared, so they
    // cannot count against the new file.
    if (k.watch >= 0) inotify_rm_watch(k.inotify.get(), k.watch);
    k.watch = -1;
    Drain(k);
    k.changed = false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char procPath[64];
    snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    // The link names the file open at fd, whatever path it was opened by.
    k.watch = inotify_add_watch(k.inotify.get(), procPath, kChanges);
    if (k.watch < 0) return false;
    *pass = PackagePass{true, k.watch, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

void UPDATE_KeepPackageHashes(const PackagePass& pass, const PackageHashes& hashes)
{
    Kept& k = Record();
    std::lock_guard<std::mutex> lock(k.mutex);
    // A pass begun in the meantime has replaced the watch, so the hashes of the older pass are
    // refused.
    if (!pass.watched || pass.watch != k.watch || k.watch < 0) return;
    Drain(k);
    if (k.changed) return;
    k.pass = pass;
    k.hashes = hashes;
    k.have = true;
}

bool UPDATE_FindPackageHashes(int fd, PackageHashes* hashes)
{
    Kept& k = Record();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (!k.have) return false;
    Drain(k);
    if (k.changed) {
        k.have = false;
        return false;
    }
    struct stat st {};
    // Another file's identity is only a miss: the record stays for the file it belongs to.
    if (fstat(fd, &st) != 0 || !Matches(k.pass, st)) return false;
    *hashes = k.hashes;
    return true;
}

void UPDATE_ForgetPackageHashes()
{
    Kept& k = Record();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.have = false;
}

void UPDATE_KeepNoPackageHashes()
{
    Kept& k = Record();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.have = false;
    // With tried set and no inotify instance, UPDATE_BeginPackagePass stops before it sets a
    // watch.
    k.tried = true;
    k.watch = -1;
    k.inotify.reset();
}

bool UPDATE_KeepWrittenPackageHashes(const char* path, UpdatePackageHasher* hasher)
{
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    PackagePass pass;
    PackageHashes hashes;
    if (!fd || !UPDATE_BeginPackagePass(fd.get(), &pass)) return false;
    // The length is compared first, so a file longer or shorter than the bytes hashed keeps
    // nothing.
    if (static_cast<uint64_t>(pass.size) != hasher->length() || !hasher->Finish(&hashes)) return false;
    UPDATE_KeepPackageHashes(pass, hashes);
    return UPDATE_FindPackageHashes(fd.get(), &hashes);
}

unsigned UPDATE_PackagePassCount()
{
    return g_passes.load();
}

void UPDATE_CountPackagePass()
{
    ++g_passes;
}
