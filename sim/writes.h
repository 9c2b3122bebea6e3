// Write history of files a test names: every write call to a descriptor of a
// file listed in STATE/record-writes (absolute paths as the programs open
// them, one a line) is appended as one line to STATE/writes:
//
//   PATH PID TIME DATA
//
// TIME is the wall clock after the call (seconds.nanoseconds), DATA what it
// wrote, with the backslash and every byte outside
// printable ASCII as \xHH. A file that is rewritten on every change (the
// progress-rate file) so shows each value it held, in order, whichever
// process wrote it. Writes through the C library's streams that it makes
// itself (fprintf, fwrite) do not pass here; open/write/close do, and so do
// descriptors passed on through dup and exec.
#pragma once
#include <sys/types.h>

// After a successful open of PATH (relative paths are never recorded).
void SimWritesOpened(int fd, const char* path);
// Inherited through exec: TARGET is the link of /proc/self/fd/FD.
void SimWritesInherited(int fd, const char* target);
void SimWritesCopied(int from, int to);
void SimWritesClosed(int fd);
// After a write call on FD that wrote N bytes of BUF.
void SimWritesWrote(int fd, const void* buf, ssize_t n);
