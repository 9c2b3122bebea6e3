/*
 * Decides from version and board texts whether the environment's checksum has to be redone, and
 * redoes it in two flash copies. UPDATE_NeedUpdateEnv gathers the texts for
 * UPDATE_NeedUpdateEnvFor; UPDATE_UpdateEnvCrc does not repeat that decision, but picks its length
 * with the same test of the image version. Both copies are read in full before either is erased,
 * then each is erased, written and compared in turn. Only the first four bytes of a block change,
 * so keeping those four as read is enough to undo a failed rewrite.
 */
#include "custom/env.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/endian.h"
#include "base/log.h"
#include "package/running.h"
#include "base/owners.h"
#include "package/running_versions.h"

// The ioctl number carries the size of its argument, eight bytes for two 32-bit fields, so a
// platform with another erase structure stops the build here.
static_assert(MEMERASE == 0x40084d02);
static_assert(sizeof(FLASH_ERASE_INFO_S) == sizeof(erase_info_user));

namespace {
constexpr const char* kEnvDevice = "/dev/mtd2";
constexpr const char* kBakEnvDevice = "/dev/mtd7";

const char* const kInnerPrefixes[] = {"MXLBQ410T002H07", "WPKSQ410T001H11"};
// The length of both prefixes above. A longer one added to the list would be compared only over
// its first 15 characters.
constexpr size_t kInnerPrefixLength = 15;
const char* const kExcludedBoards[] = {"HUB-K700-M24+A1-X", "HUB-K700-M24+A2-X"};

// Characters beyond the end of a version read as zero bytes.
const char* TextAt(const char* text, size_t pos)
{
    return strnlen(text, pos) < pos ? "" : text + pos;
}

// Compares as text, which orders two-digit fields like numbers. A text that ends early sorts
// first: "2" or nothing at all is below "22".
int Compare2(const char* text, size_t pos, const char* threshold)
{
    return strncmp(TextAt(text, pos), threshold, 2);
}

// Takes two digits at offset 3 and two at offset 6: "ABC22.14" gives "22" and "14" and is below,
// "ABC22.15" is not, and "ABC23.01" is settled by the first pair. A text of three characters or
// fewer counts as below.
bool ImageBelowThreshold(const char* imagePubVersion)
{
    int major = Compare2(imagePubVersion, 3, "22");
    return major < 0 || (major == 0 && Compare2(imagePubVersion, 6, "15") < 0);
}

// One environment copy while it is rewritten.
struct EnvCopy {
    const char* tag; // "Env" or "BakEnv", as its messages begin
    // Borrowed, like the block: UPDATE_UpdateEnvCrc owns both and must outlive this.
    int fd;
    unsigned char* block;
    unsigned char original[4]; // the CRC as read, for putting the copy back
};

// Flash has to be erased before it is written anew. From here until WriteCopy succeeds, the block
// in memory is the only full image of this copy.
bool EraseCopy(EnvCopy& copy, const FLASH_ERASE_INFO_S& stFhEraseInfo)
{
    erase_info_user request{stFhEraseInfo.start, stFhEraseInfo.length};
    int lRet = ioctl(copy.fd, MEMERASE, &request);
    if (lRet != 0) {
        UPDATE_LOG("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", copy.tag, stFhEraseInfo.start,
                   stFhEraseInfo.length, lRet);
        return false;
    }
    return true;
}

// Writes the block and reads it back, so that the other copy is only touched
// once this one is known to be good.
bool WriteCopy(EnvCopy& copy, uint32_t size, unsigned char* readBack)
{
    if (lseek(copy.fd, 0, SEEK_SET) != 0) {
        UPDATE_LOG("Failed to opt file postion");
        return false;
    }
    // Only an error is caught here; a short write shows up when the block is read back and
    // compared.
    if (write(copy.fd, copy.block, size) < 0) {
        // "wirte": the device's readers expect this wording as it stands.
        UPDATE_LOG("Failed to wirte bakenv");
        return false;
    }
    if (lseek(copy.fd, 0, SEEK_SET) != 0) {
        UPDATE_LOG("Failed to opt file postion");
        return false;
    }
    ssize_t got = UPDATE_ReadFull(copy.fd, readBack, size);
    if (got < 0) {
        UPDATE_LOG("%s Failed to read flash", copy.tag);
        return false;
    }
    if (static_cast<size_t>(got) != size || memcmp(readBack, copy.block, size) != 0) {
        UPDATE_LOG("Failed to wirte bakenv");
        return false;
    }
    return true;
}

// The old CRC is saved before anything can fail, because RestoreCopy relies on it even when the
// erase is what failed. The new CRC leaves out its own four bytes: for a size of 0x20000 it covers
// 0x1fffc bytes from offset 4.
bool RewriteCopy(EnvCopy& copy, const FLASH_ERASE_INFO_S& stFhEraseInfo, unsigned char* readBack)
{
    uint32_t size = stFhEraseInfo.length;
    memcpy(copy.original, copy.block, sizeof copy.original);
    if (!EraseCopy(copy, stFhEraseInfo)) return false;
    uint32_t crc = UPDATE_Crc32(0, copy.block + 4, size - 4);
    UPDATE_PutLe32(copy.block, crc);
    return WriteCopy(copy, size, readBack);
}

// Puts a copy back as it was read.
bool RestoreCopy(EnvCopy& copy, const FLASH_ERASE_INFO_S& stFhEraseInfo, unsigned char* readBack)
{
    // The rest of the block was not altered since it was read, so these four bytes make it the old
    // image again.
    memcpy(copy.block, copy.original, sizeof copy.original);
    if (EraseCopy(copy, stFhEraseInfo) && WriteCopy(copy, stFhEraseInfo.length, readBack)) return true;
    UPDATE_LOG("%s Failed to restore flash", copy.tag);
    return false;
}

bool Allocate(std::vector<unsigned char>& out, size_t size, const char* failure)
{
    if (UPDATE_AllocZeroed(&out, size)) return true;
    UPDATE_LOG("%s", failure);
    return false;
}
} // namespace

// crc32_z takes a size_t length, so the length is not narrowed on the way to zlib.
uint32_t UPDATE_Crc32(uint32_t crc, const unsigned char* data, size_t length)
{
    return static_cast<uint32_t>(crc32_z(crc, data, length));
}

uint32_t UPDATE_EnvLength(const char* imagePubVersion)
{
    return ImageBelowThreshold(imagePubVersion) ? UPDATE_ENV_SIZE_OLD : UPDATE_ENV_SIZE_NEW;
}

// The inner version and the board are gates: without a listed prefix, or on an excluded board, the
// versions are not looked at. After that, either an old image or an old local boot loader is
// enough for 1.
int UPDATE_NeedUpdateEnvFor(const char* innerVersion, const char* boardType, const char* ubootRev,
                            const char* imagePubVersion)
{
    bool concerned = false;
    for (const char* prefix : kInnerPrefixes) {
        if (strncmp(innerVersion, prefix, kInnerPrefixLength) == 0) concerned = true;
    }
    if (!concerned) return 0;
    for (const char* board : kExcludedBoards) {
        if (strcmp(boardType, board) == 0) return 0;
    }
    if (ImageBelowThreshold(imagePubVersion)) {
        UPDATE_LOG("Image need to update env");
        return 1;
    }
    // Two characters from offset 2: "1.57" gives "57" and asks for the rewrite, "1.58" does not.
    // "Unknown" gives "kn", which sorts after "58", so it does not ask either.
    if (Compare2(ubootRev, 2, "58") < 0) {
        UPDATE_LOG("Local need to update env");
        return 1;
    }
    return 0;
}

int UPDATE_NeedUpdateEnv()
{
    char szUbootRev[UPDATE_BOARD_TEXT_SIZE] = "Unknown";
    char szBoardType[UPDATE_BOARD_TEXT_SIZE] = "Unknown";
    UPDATE_GetUbootRev(szUbootRev);
    UPDATE_GetBoardType(szBoardType);
    return UPDATE_NeedUpdateEnvFor(UPDATE_RunningInnerVersion(), szBoardType, szUbootRev, UPDATE_ImagePubVersion());
}

int UPDATE_UpdateEnvCrc()
{
    const uint32_t size = UPDATE_EnvLength(UPDATE_ImagePubVersion());

    std::vector<unsigned char> environment;
    std::vector<unsigned char> environmentBak;
    std::vector<unsigned char> readBack;
    std::unique_ptr<FLASH_ERASE_INFO_S> pstEraseInfo;
    // Buffers have the larger of the two lengths, so they fit whichever size was picked. All
    // memory is obtained before the devices are opened, so running out of it cannot leave a copy
    // erased.
    if (!Allocate(environment, UPDATE_ENV_SIZE_OLD, "malloc environment failed.")) return -1;
    if (!Allocate(environmentBak, UPDATE_ENV_SIZE_OLD, "malloc environment_bak failed.")) return -1;
    if (!UPDATE_TryAlloc([&] { pstEraseInfo = std::make_unique<FLASH_ERASE_INFO_S>(); })) {
        UPDATE_LOG("malloc FLASH_ERASE_INFO_S failed.");
        return -1;
    }
    if (!Allocate(readBack, UPDATE_ENV_SIZE_OLD, "malloc environment_chk failed.")) return -1;

    UniqueFd envFd(open(kEnvDevice, O_RDWR | O_SYNC | O_CLOEXEC));
    if (envFd.get() < 0) {
        UPDATE_LOG("Failed to open %s", kEnvDevice);
        return -1;
    }
    UniqueFd bakFd(open(kBakEnvDevice, O_RDWR | O_SYNC | O_CLOEXEC));
    if (bakFd.get() < 0) {
        UPDATE_LOG("Failed to open %s", kBakEnvDevice);
        return -1;
    }

    EnvCopy env{"Env", envFd.get(), environment.data(), {}};
    EnvCopy bak{"BakEnv", bakFd.get(), environmentBak.data(), {}};
    // A copy read short would get a CRC over the cleared rest of its buffer.
    for (EnvCopy* copy : {&env, &bak}) {
        if (lseek(copy->fd, 0, SEEK_SET) != 0 ||
            UPDATE_ReadFull(copy->fd, copy->block, size) != static_cast<ssize_t>(size)) {
            UPDATE_LOG("%s Failed to read flash", copy->tag);
            return -1;
        }
    }
    // The last check before the first erase: up to here a failure leaves the flash untouched.
    if (lseek(env.fd, 0, SEEK_SET) != 0 || lseek(bak.fd, 0, SEEK_SET) != 0) {
        UPDATE_LOG("Failed to opt file postion");
        return -1;
    }

    *pstEraseInfo = FLASH_ERASE_INFO_S{0, size};
    // One copy is finished before the other is touched, so that a power cut
    // always leaves one valid environment; after a failure both go back to
    // what was read.
    if (!RewriteCopy(env, *pstEraseInfo, readBack.data())) {
        RestoreCopy(env, *pstEraseInfo, readBack.data());
        return -1;
    }
    if (!RewriteCopy(bak, *pstEraseInfo, readBack.data())) {
        // The main copy already holds a verified new block. It is erased again only once the
        // backup is back in place, so that a backup that cannot be restored does not put the good
        // copy at risk too.
        if (RestoreCopy(bak, *pstEraseInfo, readBack.data())) RestoreCopy(env, *pstEraseInfo, readBack.data());
        return -1;
    }
    return 0;
}
