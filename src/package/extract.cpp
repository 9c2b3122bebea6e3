#include "package/extract.h"

#include "base/log.h"
#include "base/owners.h"
#include "base/private_file.h"
#include "package/page_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace {

// Not the described 0777: root executes the updater copied out here, so no
// other user may rewrite it.
constexpr mode_t kUnpackMode = 0755;

} // namespace

int UPDATE_UnpackSubImage(const char* pszBinFile, uint32_t offset, uint32_t length, const char* pszUnpackFileName)
{
    UniqueFd in(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!in) {
        UPDATE_LOG("Get Binfile: %s failed", pszBinFile);
        return -1;
    }
    return UPDATE_UnpackSubImageAt(in.get(), offset, length, pszUnpackFileName);
}

int UPDATE_UnpackSubImageAt(int fd, uint32_t offset, uint32_t length, const char* pszUnpackFileName)
{
    UpdatePageBuffer buf;
    if (!UPDATE_AllocZeroed(&buf, UPDATE_CRC_BUFFER_SIZE)) {
        printf("malloc head memery failed!\n");
        fflush(stdout);
        return -1;
    }
    // Made anew: whatever was left under the name (a link, another user's
    // file) is neither written through nor kept.
    UniqueFd out(UPDATE_CreatePrivateFile(pszUnpackFileName, kUnpackMode));
    if (!out) {
        UPDATE_LOG("open pszUnpackFileName file:%s. fail", pszUnpackFileName);
        return -1;
    }

    uint64_t at = offset;
    uint32_t left = length;
    while (left > 0) {
        size_t want = std::min<size_t>(buf.size(), left);
        ssize_t n = UPDATE_ReadFullAt(fd, buf.data(), want, static_cast<off_t>(at));
        if (n < 0) {
            UPDATE_LOG("read bin file fail");
            return -1;
        }
        if (n == 0) break; // the package ends inside the sub-image
        if (!UPDATE_WriteAll(out.get(), buf.data(), static_cast<size_t>(n))) {
            UPDATE_LOG("write new file fail");
            return -1;
        }
        at += static_cast<uint64_t>(n);
        left -= static_cast<uint32_t>(n);
    }
    if (out.reset() != 0) {
        // The last bytes may not have reached the file.
        UPDATE_LOG("write new file fail");
        return -1;
    }
    return 0;
}

int UPDATE_UnpackUpdater(const SubImageEntry& entry, int fd, const char* pszBinFile)
{
    UPDATE_LOG_FILE("replace update ......");
    UPDATE_LOG_FILE("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s", entry.name,
                    static_cast<int>(entry.length), static_cast<int>(entry.offset), pszBinFile);
    // A running updater of that name keeps its own file.
    int rc = UPDATE_UnpackSubImageAt(fd, entry.offset, entry.length, UPDATE_UPDATER_PATH);
    if (rc != 0) UPDATE_LOG_FILE("unpack update to %s failed.", UPDATE_UPDATER_PATH);
    return rc;
}

bool UPDATE_IsRamFsType(const struct statfs& fs)
{
    // f_type is signed on some ABIs; the magic numbers are 32-bit patterns.
    unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    return type == UPDATE_TMPFS_MAGIC || type == UPDATE_RAMFS_MAGIC;
}

int UPDATE_IsInRamFs(const char* path)
{
    struct statfs fs {};
    if (statfs(path, &fs) != 0) {
        UPDATE_LOG("update check fs of file %s error %s.", path, strerror(errno));
        return 0;
    }
    if (UPDATE_IsRamFsType(fs)) return 1;
    unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    UPDATE_LOG("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).", path, type, UPDATE_TMPFS_MAGIC,
               UPDATE_RAMFS_MAGIC);
    return 0;
}

int UPDATE_NeedRelocate(const char* pszBinFile)
{
    if (strcmp(pszBinFile, UPDATE_PACKAGE_PATH) == 0) return 0;
    return UPDATE_IsInRamFs(pszBinFile) == 1 ? 0 : 1;
}

int UPDATE_GetPackageDir(const char* pszBinFile, char* dir, size_t size)
{
    if (size <= 1) return -1;
    // The directory of the last component: a directory may have any name,
    // "Program.bin.d" included.
    const char* slash = strrchr(pszBinFile, '/');
    const char* last = slash != nullptr ? slash + 1 : pszBinFile;
    if (strcmp(last, UPDATE_PACKAGE_NAME) != 0) {
        UPDATE_LOG("update invalid bin file %s (no %s).", pszBinFile, UPDATE_PACKAGE_NAME);
        return -1;
    }
    size_t n = static_cast<size_t>(last - pszBinFile);
    if (n >= size) {
        UPDATE_LOG("update invalid bin file %s (unexpected size %u, max %u).", pszBinFile, static_cast<unsigned>(n),
                   static_cast<unsigned>(size - 1));
        return -1;
    }
    if (n == 0) {
        strcpy(dir, ".");
    } else {
        memcpy(dir, pszBinFile, n);
        dir[n] = '\0';
    }
    return 0;
}
