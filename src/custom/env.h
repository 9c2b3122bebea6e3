// The boot loader's environment: a main copy on /dev/mtd2 and a backup on
// /dev/mtd7, each a block whose first four bytes are a CRC over the rest.
// The length the CRC covers goes with the boot loader of the package.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t UPDATE_ENV_SIZE_NEW = 0x20000; // boot loaders from 22.15 on
constexpr uint32_t UPDATE_ENV_SIZE_OLD = 0x80000;

// The erase range of MEMERASE (struct erase_info_user).
struct FLASH_ERASE_INFO_S {
    uint32_t start;
    uint32_t length;
};

// The standard CRC-32 (IEEE 802.3, zlib); crc = 0 starts a new one, a
// previous result continues it.
uint32_t UPDATE_Crc32(uint32_t crc, const unsigned char* data, size_t length);

// The environment length that goes with a package public version.
uint32_t UPDATE_EnvLength(const char* imagePubVersion);

// The decision of UPDATE_NeedUpdateEnv from its four inputs: 1 when the
// environment must be rewritten (with its message logged), 0 when not.
int UPDATE_NeedUpdateEnvFor(const char* innerVersion, const char* boardType, const char* ubootRev,
                            const char* imagePubVersion);

// Reads the kept versions, the board type and the boot loader revision.
int UPDATE_NeedUpdateEnv();

// Rewrites both copies with CRCs for UPDATE_EnvLength of the kept package
// version. 0, or -1 with both copies as they were read.
int UPDATE_UpdateEnvCrc();
