// Names that more than one module uses: fixed paths of the device, the
// signature suffix, the password mask. Each is spelled here only.
#pragma once
#include <cstddef>

constexpr const char* UPDATE_PACKAGE_NAME = "Program.bin";
constexpr const char* UPDATE_PACKAGE_PATH = "/tmp/Program.bin";
// The detached signature travels with the package and lies beside it.
constexpr const char* UPDATE_SIGNATURE_SUFFIX = ".sig";
constexpr const char* UPDATE_SIGNATURE_PATH = "/tmp/Program.bin.sig";
// A signature file larger than this is refused without being read.
constexpr size_t UPDATE_SIGNATURE_MAX_SIZE = 4096;
// Where the package's own updater is extracted to and run from.
constexpr const char* UPDATE_UPDATER_PATH = "/tmp/busybox";
// The updater's copy of itself in RAM, which it runs from.
constexpr const char* UPDATE_RAM_COPY_PATH = "/tmp/memupdate";
// The download statistics the user interfaces poll.
constexpr const char* UPDATE_DOWNLOAD_STAT_PATH = "/tmp/download_stat.log";
// The progress rate the user interfaces poll (0 to 100, 101 a failure).
constexpr const char* UPDATE_RATE_PATH = "/tmp/update_rate.log";
constexpr const char* UPDATE_CUSTOM_ZIP_PATH = "/tmp/custom.zip";
constexpr const char* UPDATE_TMP_DIR = "/tmp/";
// pidof's answer while the running processes are counted.
constexpr const char* UPDATE_PS_RESULT_PATH = "/tmp/psResult";
// What stands for a password or a credential in anything logged or shown.
constexpr const char* UPDATE_PASSWORD_MASK = "******";
