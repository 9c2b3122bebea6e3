// The device's own /proc entries (board_type, cmdline, mtd, nvram, rmc ...):
// files of the recorder's run directory that the flash library shows as
// /proc/NAME over the kernel's procfs.
#pragma once
#include <stddef.h>

// The path to use for PATH (relative to DIRFD, as the *at calls take it): a
// device entry of /proc becomes its file, every other path stays as it is
// (the result is PATH itself, or BUF).
const char* SimProcPath(int dirfd, const char* path, char* buf, size_t size);
