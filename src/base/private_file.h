// Files the updater makes for itself under a name others may have planted
// something at, and the test for a file handed on by another root process.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

// Removes whatever is at path (a file, a link, a FIFO) and creates a new
// file there that this process alone has opened: exclusive create, no link
// followed. The descriptor (read and write), or -1 with errno set; EEXIST
// means something was put there again between the removal and the create.
int UPDATE_CreatePrivateFile(const char* path, mode_t mode);

// A file nobody but root can have changed: a regular file owned by root,
// writable by neither its group nor others.
bool UPDATE_IsRootsClosedFile(const struct stat& st);
// The same for what path names, without following a last link.
bool UPDATE_IsRootsClosedPath(const char* path);

// Copies the whole file open at fromFd (from its start, by pread) into a
// private file at path. 0, or -1 with nothing left at path.
int UPDATE_CopyToPrivateFile(int fromFd, const char* path, mode_t mode);

// Every directory above the absolute path (without links) is owned by root
// and either writable by nobody else or sticky, so that nobody but root can
// replace what the path names.
bool UPDATE_InRootsClosedDirs(const char* realPath);

// A program root may run from a place others can write to: a regular file
// of root's closed to others in directories closed to others, executable,
// or a link of root's straight to such a file. Anything else may have been
// planted by another user.
bool UPDATE_IsTrustedProgram(const char* path);
