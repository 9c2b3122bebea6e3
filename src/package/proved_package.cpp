/*
 * Turns a file name into an open descriptor whose bytes have been hashed and whose signature has
 * been verified. The source is opened once; its bytes are either hashed where they lie or hashed
 * while being written to a private copy, and the copy's descriptor then replaces the source's. The
 * trust store and the signature are read before any copy is made, and the verdict comes last, over
 * the SHA-256. The descriptor is handed over only after that verdict is good. The two check
 * functions at the end wrap the same proof, ask for no copy and keep just the result.
 */
#include "package/proved_package.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "base/private_file.h"
#include "package/auth.h"
#include "package/extract.h"
#include "package/page_buffer.h"

namespace {

constexpr mode_t kPrivateMode = 0600;
// The kernel appends this to the /proc/self/fd link of a file whose name has been removed.
constexpr const char* kDeleted = " (deleted)";

// A failed fstatfs counts as not in RAM, which steers the caller towards the copy.
bool InRam(int fd)
{
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && UPDATE_IsRamFsType(fs);
}

bool RealPath(int fd, std::string* out)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = readlink(link, buf, sizeof buf);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and is refused. A target without a leading slash, such as that of a pipe, is no
    // path.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return false;
    out->assign(buf, static_cast<size_t>(n));
    const size_t tail = strlen(kDeleted);
    return !(out->size() > tail && out->compare(out->size() - tail, tail, kDeleted) == 0);
}

// The path as the kernel would walk it without links: made absolute, with
// repeated slashes and "." steps dropped; empty when it has ".." steps.
std::string Lexical(const std::string& path)
{
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        // The empty result equals no real path, since those begin with a slash.
        if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
        full = std::string(cwd) + "/" + full;
    }
    // For example "/tmp//./a.bin" gives the steps "", "tmp", "", "." and "a.bin", and comes out as
    // "/tmp/a.bin".
    std::string out;
    for (size_t at = 0; at < full.size();) {
        size_t end = full.find('/', at);
        if (end == std::string::npos) end = full.size();
        const std::string step = full.substr(at, end - at);
        at = end + 1;
        if (step.empty() || step == ".") continue;
        // Dropping the step before ".." would be wrong if that step were a link, so such a path is
        // given up instead of being resolved as text.
        if (step == "..") return std::string();
        out += "/" + step;
    }
    return out;
}

// Every name of the file lies in dir.
bool AllLinksIn(const std::string& dir, const struct stat& st)
{
    // With a single link, the name the caller found is the only one.
    if (st.st_nlink == 1) return true;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    // With a link count of 2, two matching entries here give true; if the second name lies in
    // another directory, just one is found and the result is false.
    nlink_t found = 0;
    while (const dirent* e = readdir(d)) {
        struct stat es {};
        // Links are not followed, so a symbolic link to the file is not counted as one of its
        // names. The device is compared too, because inode numbers are unique only within one file
        // system.
        if (fstatat(dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && es.st_dev == st.st_dev &&
            es.st_ino == st.st_ino)
            ++found;
    }
    closedir(d);
    return found == st.st_nlink;
}

// One read of the file open at in: hashed, and written to out when out is open.
bool HashAndCopy(int in, int out, PackageHashes* hashes, uint64_t* size)
{
    UpdatePageBuffer buf;
    if (!UPDATE_AllocZeroed(&buf, UPDATE_CRC_BUFFER_SIZE)) return false;
    UpdatePackageHasher hasher;
    UPDATE_CountPackagePass();
    for (;;) {
        ssize_t n = UPDATE_ReadSome(in, buf.data(), buf.size());
        if (n < 0) return false;
        if (n == 0) break;
        // The length hashed so far is also the offset of this piece. Hashing and writing use the
        // same buffer, so the copy holds exactly the hashed bytes even if the source changes
        // meanwhile.
        if (!hasher.Take(hasher.length(), buf.data(), static_cast<size_t>(n))) return false;
        if (out >= 0 && !UPDATE_WriteAll(out, buf.data(), static_cast<size_t>(n))) return false;
    }
    *size = hasher.length();
    return hasher.Finish(hashes);
}

// One read of the file that cannot change (or that nobody reads again by name).
bool HashDescriptor(int fd, const struct stat& st, ProvedPackage* proved)
{
    if (UPDATE_HashPackage(fd, &proved->hashes.crc, proved->hashes.sha256) != 0) {
        UPDATE_LOG("read package %s failed, package refused.", proved->origin.c_str());
        return false;
    }
    proved->size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Returns 0, or -1 after logging and removing what was written, so callers need no log line of
// their own.
int WritePrivateSignature(const std::vector<unsigned char>& sig, const std::string& path)
{
    UniqueFd out(UPDATE_CreatePrivateFile(path.c_str(), kPrivateMode));
    // The close is part of the test, since a write error can surface that late.
    bool ok = out && UPDATE_WriteAll(out.get(), sig.data(), sig.size()) && out.reset() == 0;
    if (!ok) {
        UPDATE_LOG("package signature cannot be written to %s (%s), package refused.", path.c_str(), strerror(errno));
        // Comes after the log line because unlink may overwrite errno.
        unlink(path.c_str());
        return -1;
    }
    return 0;
}

} // namespace

// The checks on the descriptor come first, then those that need its path; the first failure ends
// the test.
bool UPDATE_IsSafeInPlace(int fd, std::string* realPath)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !UPDATE_IsRootsClosedFile(st) || !InRam(fd) || !RealPath(fd, realPath)) return false;
    // "/tmp/a.bin" has its last slash at 4 and gives "/tmp"; "/a.bin" has it at 0, which is raised
    // to 1 so that the directory is "/" and not empty.
    const std::string dir = realPath->substr(0, std::max<size_t>(realPath->find_last_of('/'), 1));
    return AllLinksIn(dir, st) && UPDATE_InRootsClosedDirs(realPath->c_str());
}

int UPDATE_ProveFile(const char* pszFile, const char* pszCopyPath, ProvedPackage* proved, const char* pszKeyFile,
                     const std::function<void(const PackageHashes&)>& onHashed)
{
    return UPDATE_ProveFile(pszFile, pszCopyPath, proved, UPDATE_TrustForKey(pszKeyFile), onHashed);
}

int UPDATE_ProveFile(const char* pszFile, const char* pszCopyPath, ProvedPackage* proved, const UpdateTrust& trust,
                     const std::function<void(const PackageHashes&)>& onHashed)
{
    *proved = ProvedPackage();
    // A null name becomes the empty path, which open refuses, so it ends as -1.
    proved->origin = pszFile != nullptr ? pszFile : "";
    // No link followed at the last step. (A FIFO waits for its writer here
    // as a read of the package always did; the watchdog bounds the wait.)
    UniqueFd fd(open(proved->origin.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        // No call has failed at this point, so errno must be set by hand for the caller to read.
        errno = EINVAL;
        return -1;
    }
    const char* name = proved->origin.c_str();
    bool hashed = false;
    // Hashing early lets the callback run before a key or signature refusal; the flag prevents a
    // second pass and a second callback below.
    if (onHashed && pszCopyPath == nullptr) {
        if (!HashDescriptor(fd.get(), st, proved)) return UPDATE_SIGNATURE_REFUSED;
        hashed = true;
        onHashed(proved->hashes);
    }

    // Loaded ahead of the copy, so an unusable key costs no copying.
    UpdateTrustStore store;
    UpdateTrustVerdict verdict;
    if (!store.Load(trust, &verdict)) {
        UPDATE_LogTrustVerdict(name, verdict);
        return UPDATE_SIGNATURE_REFUSED;
    }
    if (!UPDATE_ReadPackageSignature(name, &proved->signature)) return UPDATE_SIGNATURE_REFUSED;

    std::string real;
    // The check stands first so that it also fills in the real path when there is no copy path.
    // Without a copy path this branch is taken whatever the check says.
    if (UPDATE_IsSafeInPlace(fd.get(), &real) || pszCopyPath == nullptr) {
        // Bytes that cannot change: the hashes the download took, or one read.
        if (!hashed && !HashDescriptor(fd.get(), st, proved)) return UPDATE_SIGNATURE_REFUSED;
        // The name as given where it walks to the proved file by no link
        // (the log and the tools' arguments stay as described), else the real one.
        if (!real.empty()) proved->path = Lexical(proved->origin) == real ? proved->origin : real;
    } else {
        // The source may change under a second read: the copy is what gets
        // proved, and every later read is of the copy.
        UniqueFd copy(UPDATE_CreatePrivateFile(pszCopyPath, kPrivateMode));
        if (!copy) {
            UPDATE_LOG("package %s cannot be copied to %s (%s), package refused.", name, pszCopyPath,
                       strerror(errno));
            return UPDATE_SIGNATURE_REFUSED;
        }
        if (!HashAndCopy(fd.get(), copy.get(), &proved->hashes, &proved->size)) {
            UPDATE_LOG("read package %s failed, package refused.", name);
            // A partial copy must not stay behind under the name a child process would be given.
            unlink(pszCopyPath);
            return UPDATE_SIGNATURE_REFUSED;
        }
        UPDATE_LOG_FILE("package %s copied to %s for its proof.", name, pszCopyPath);
        if (WritePrivateSignature(proved->signature, UPDATE_SignaturePath(pszCopyPath)) != 0) {
            unlink(pszCopyPath);
            return UPDATE_SIGNATURE_REFUSED;
        }
        // Closes the source; from here on the descriptor and the path both refer to the copy.
        fd = std::move(copy);
        proved->path = pszCopyPath;
        proved->copied = true;
    }
    if (onHashed && !hashed) onHashed(proved->hashes);
    verdict = store.Verify(proved->signature, proved->hashes.sha256, time(nullptr));
    UPDATE_LogTrustVerdict(name, verdict);
    if (!verdict.ok()) {
        // Unproved bytes are nobody's to keep in RAM.
        if (proved->copied) UPDATE_DropProvedCopy(*proved);
        return UPDATE_SIGNATURE_REFUSED;
    }
    // On a refusal the descriptor stays local and closes on return, so the caller's fd is empty.
    proved->fd = std::move(fd);
    return 0;
}

void UPDATE_DropProvedCopy(const ProvedPackage& proved)
{
    // For a file proved in place, the path names the original, which must not be removed.
    if (!proved.copied) return;
    unlink(proved.path.c_str());
    unlink(UPDATE_SignaturePath(proved.path.c_str()).c_str());
}

int UPDATE_ReadProvedHead(const ProvedPackage& proved, char* pszVersion, char* pszCompatList)
{
    memset(pszVersion, 0, UPDATE_VERSION_FIELD_SIZE);
    memset(pszCompatList, 0, UPDATE_COMPAT_FIELD_SIZE);
    // Both reads give their own offset, so it does not matter where hashing left the file
    // position. The compatibility list starts directly behind the version field, and a short count
    // passes.
    return UPDATE_ReadFullAt(proved.fd.get(), pszVersion, UPDATE_VERSION_FIELD_SIZE, 0) >= 0 &&
                   UPDATE_ReadFullAt(proved.fd.get(), pszCompatList, UPDATE_COMPAT_FIELD_SIZE,
                                     UPDATE_VERSION_FIELD_SIZE) >= 0
               ? 0
               : -1;
}

int UPDATE_PlaceProvedSignature(const ProvedPackage& proved, const char* path)
{
    const std::string sigPath = UPDATE_SignaturePath(path);
    // A signature file that is already root's and closed is kept without a write.
    if (UPDATE_IsRootsClosedPath(sigPath.c_str())) return 0;
    return WritePrivateSignature(proved.signature, sigPath);
}

// Folds the open failure into the refusal, so callers see 0 or UPDATE_SIGNATURE_REFUSED.
int UPDATE_CheckPackageSignature(const char* pszBinFile, const char* pszKeyFile)
{
    ProvedPackage proved;
    int iRet = UPDATE_ProveFile(pszBinFile, nullptr, &proved, pszKeyFile);
    if (iRet == -1) {
        UPDATE_LOG("open package %s failed, package refused.", pszBinFile);
        return UPDATE_SIGNATURE_REFUSED;
    }
    return iRet;
}

// The CRC is compared only after the signature holds. -1 stands for both a failed open and a
// differing CRC, while a refusal keeps its own code.
int UPDATE_CheckPackageCrcAndSignature(uint32_t expectedCrc, const char* pszBinFile, const char* pszKeyFile)
{
    ProvedPackage proved;
    int iRet = UPDATE_ProveFile(pszBinFile, nullptr, &proved, pszKeyFile);
    if (iRet == -1) {
        UPDATE_LOG_FILE("open file %s failed!", pszBinFile);
        return -1;
    }
    if (iRet != 0) return iRet;
    UPDATE_LOG_FILE("Read head crc: %u, count file crc: %u.", expectedCrc, proved.hashes.crc);
    return proved.hashes.crc == expectedCrc ? 0 : -1;
}
