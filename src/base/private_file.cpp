/*
 * Creates and copies private files, and judges existing ones by owner, mode and the directories
 * above them. The copy builds on the exclusive create; the program test follows at most one link
 * and then combines the file and directory tests.
 */
#include "base/private_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/owners.h"

int UPDATE_CreatePrivateFile(const char* path, mode_t mode)
{
    if (unlink(path) != 0 && errno != ENOENT) return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // The umask must not take what the caller asked for, nor add to it.
    if (fd >= 0) (void)fchmod(fd, mode);
    return fd;
}

bool UPDATE_IsRootsClosedFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool UPDATE_IsRootsClosedPath(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0 && UPDATE_IsRootsClosedFile(st);
}

int UPDATE_CopyToPrivateFile(int fromFd, const char* path, mode_t mode)
{
    UniqueFd out(UPDATE_CreatePrivateFile(path, mode));
    if (!out) return -1;
    std::vector<unsigned char> buf;
    bool ok = UPDATE_AllocZeroed(&buf, 1u << 16);
    // The copy keeps its own offset, so fromFd's position stays put. An empty source ends the loop
    // at once and gives an empty file.
    for (off_t at = 0; ok;) {
        ssize_t n = UPDATE_ReadFullAt(fromFd, buf.data(), buf.size(), at);
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = UPDATE_WriteAll(out.get(), buf.data(), static_cast<size_t>(n));
        at += n;
    }
    // Closed by hand because close can report a write error that the destructor would drop.
    if (out.reset() != 0) ok = false;
    if (!ok) unlink(path);
    return ok ? 0 : -1;
}

bool UPDATE_InRootsClosedDirs(const char* realPath)
{
    if (realPath == nullptr || realPath[0] != '/') return false;
    std::string dir(realPath);
    for (;;) {
        size_t slash = dir.find_last_of('/');
        // Climbs one level a turn: "/tmp/a" gives "/tmp", then "/", whose own slash is kept so
        // that the loop can end.
        dir.resize(slash == 0 ? 1 : slash);
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
        if (dir == "/") return true;
    }
}

bool UPDATE_IsTrustedProgram(const char* path)
{
    struct stat st {};
    if (lstat(path, &st) != 0) return false;
    std::string file = path;
    if (S_ISLNK(st.st_mode)) {
        char target[4096] = {};
        ssize_t n = readlink(path, target, sizeof target - 1);
        char* real = realpath(path, nullptr);
        // Equal only when the target is absolute and passes through no further link; a relative
        // target or a chain of links is refused.
        bool direct = real != nullptr && n > 0 && strcmp(real, target) == 0;
        free(real);
        if (st.st_uid != 0 || !direct) return false;
        file = target;
        if (lstat(target, &st) != 0) return false;
    }
    return UPDATE_IsRootsClosedFile(st) && UPDATE_InRootsClosedDirs(file.c_str()) &&
           access(file.c_str(), R_OK | X_OK) == 0;
}
