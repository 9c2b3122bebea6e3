#include "flash/writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/owners.h"
#include "base/layout_rows.h"
#include "base/platform.h"
#include "base/log.h"
#include "base/names.h"
#include "base/runner.h"
#include "base/text.h"
#include "package/running.h"

namespace {
constexpr unsigned kWriteTries = 10;
constexpr unsigned long kNvramSetRequest = 0x40615;

using Words = std::vector<std::string>;

struct EntryPoint {
    const char* busybox;
    // Package writes read the root file system from the kernel command line,
    // know the boot-like targets and write NOR through the whole chip.
    bool package;
};

bool IsSlotDevice(const PlatformProfile& profile, unsigned slot, const char* device)
{
    const char* slotDevice = profile.slots[slot].device;
    return slotDevice != nullptr && device != nullptr && strcmp(slotDevice, device) == 0;
}

// The target's partition in the bound layout; size 0 when the layout does
// not describe it.
PartitionRow PartitionOf(const PlatformProfile& profile, const char* device)
{
    if (profile.layout != nullptr) {
        for (const PlatformSlotRow& sr : PLATFORM_SLOT_ROWS) {
            if (IsSlotDevice(profile, sr.slot, device)) return profile.layout->rows[sr.row];
        }
    }
    return PartitionRow{};
}

std::string Num(uint32_t value)
{
    return std::to_string(value);
}

int RunErase(const Words& words)
{
    return UPDATE_RunCmdLine(UPDATE_JoinWords(words).c_str());
}

// Runs one write command up to kWriteTries times. NOR logs each failure with
// the result, NAND with the try number only. prepare, when given, runs
// before each retry; its non-zero result ends the write with that result.
int RunWithRetries(const Words& words, bool viaCmdLine, bool nor, std::chrono::milliseconds pause,
                   const std::function<int()>& prepare = {})
{
    UPDATE_LOG("%s", UPDATE_JoinWords(words).c_str());
    for (unsigned attempt = 0;; ++attempt) {
        int iRet = viaCmdLine ? RunErase(words) : UPDATE_RunArgv(words);
        if (iRet == 0) return 0;
        if (nor) {
            UPDATE_LOG("NOR flash write failed[%u] error [%d]", attempt, iRet);
        } else {
            UPDATE_LOG("NAND flash write failed[%u].", attempt);
        }
        if (attempt + 1 == kWriteTries) {
            if (nor) {
                UPDATE_LOG("NOR flash write final failed.");
            } else {
                UPDATE_LOG("NAND flash write final failed.");
            }
            return -1;
        }
        std::this_thread::sleep_for(pause);
        if (prepare) {
            int prepared = prepare();
            if (prepared != 0) return prepared;
        }
    }
}

void Console(const char* text)
{
    puts(text);
    fflush(stdout);
}

bool IsConfigRoute(WriteRoute route)
{
    return route == WriteRoute::NorErase || route == WriteRoute::RuntimeReset || route == WriteRoute::NandErase;
}

// The image range and its target, for the argument builders.
struct WriteArgs {
    const char* busybox;
    const char* device;
    const char* binFile;
    uint32_t fileOffset;
    uint32_t length;
    uint32_t flashOffset;
    bool fromPackage;
};

// A package write goes through the whole chip at the image's absolute flash
// offset; the target device only labels it.
Words NorCopyWords(const WriteArgs& a)
{
    return {a.busybox, "flashcp", "-g", Num(a.fileOffset), "-l", Num(a.length), "-o", Num(a.flashOffset),
            a.binFile, a.fromPackage ? "/dev/mtd0" : a.device};
}

Words NandBootLoaderWords(const WriteArgs& a)
{
    return {"/usr/sbin/nandwrite_mboot", "-g", Num(a.fileOffset), "-l", Num(a.length), "-m", a.binFile};
}

Words UbiVolumeWords(const WriteArgs& a)
{
    return {"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", Num(a.fileOffset), "-s", Num(a.length), a.binFile};
}

Words NandOobWords(const WriteArgs& a)
{
    return {"/usr/sbin/nandwrite", "-o", a.device, "-g", Num(a.fileOffset), "-l", Num(a.length), "-m", a.binFile};
}

Words NandPaddedWords(const WriteArgs& a)
{
    return {"/usr/sbin/nandwrite", "-p", a.device, "-g", Num(a.fileOffset), "-l", Num(a.length), "-m", a.binFile};
}

// The NAND routes that write: their command and console line.
struct NandWriter {
    WriteRoute route;
    Words (*words)(const WriteArgs& a);
    const char* console; // nullptr: nothing printed
};
constexpr NandWriter kNandWriters[] = {
    {WriteRoute::NandBootLoader, NandBootLoaderWords, "MTD_BOOTLOAD"},
    {WriteRoute::UbiVolume, UbiVolumeWords, "MTD_BOOTLOAD"},
    {WriteRoute::NandOob, NandOobWords, "MTD_PROGRAM"},
    {WriteRoute::NandPadded, NandPaddedWords, nullptr},
};

const NandWriter* NandWriterOf(WriteRoute route)
{
    for (const NandWriter& writer : kNandWriters) {
        if (writer.route == route) return &writer;
    }
    return nullptr;
}

// The configuration partition is never written from the image. Any other
// image must fit its partition, and on NOR lie inside it from its flash
// offset on: the whole-chip write would run into a neighbour.
bool FitsPartition(const PlatformProfile& profile, WriteRoute route, uint32_t flashKind, const WriteArgs& a)
{
    const PartitionRow partition = IsConfigRoute(route) ? PartitionRow{} : PartitionOf(profile, a.device);
    if (partition.size != 0 && a.length > partition.size) {
        UPDATE_LOG("Image %s of %u bytes is larger than partition %s of %u bytes", a.binFile, a.length, a.device,
                   partition.size);
        return false;
    }
    if (partition.size != 0 && flashKind == PLATFORM_FLASH_NOR) {
        // The single-image write goes to the partition device, whose offsets
        // start at 0. In 64 bits, as offset + length may pass 4 GiB.
        const uint64_t start = a.fromPackage ? partition.offset : 0;
        if (a.flashOffset < start || uint64_t{a.flashOffset} + a.length > start + partition.size) {
            UPDATE_LOG("Image %s of %u bytes at flash offset %u lies outside partition %s (%u bytes at %llu)",
                       a.binFile, a.length, a.flashOffset, a.device, partition.size,
                       static_cast<unsigned long long>(start));
            return false;
        }
    }
    return true;
}

int WriteImage(const EntryPoint& entry, const char* pszDevice, const char* pszBinFile, uint32_t flashKind,
               uint32_t fileOffset, uint32_t length, uint32_t flashOffset, std::chrono::milliseconds pause)
{
    const PlatformProfile* profile = PLATFORM_Profile();
    if (profile == nullptr || pszDevice == nullptr || pszBinFile == nullptr) return -1;

    RootFs rootFs{};
    if (entry.package) {
        rootFs.yaffs2 = UPDATE_IsRootfsYaffs2() == 0;
        rootFs.jffs2 = UPDATE_IsRootfsJffs2() == 0;
        rootFs.squashfs = UPDATE_IsRootfsSquashfs() == 0;
    }
    const WriteRoute route = UPDATE_ChooseWriteRoute(*profile, flashKind, entry.package, rootFs, pszDevice);
    const WriteArgs args{entry.busybox, pszDevice, pszBinFile, fileOffset, length, flashOffset, entry.package};

    UPDATE_LOG("Begin write flash, mtd:%s", pszDevice);
    if (!FitsPartition(*profile, route, flashKind, args)) return -1;

    const Words erase = {entry.busybox, "flash_eraseall", pszDevice};
    switch (route) {
    case WriteRoute::NorErase:
        if (RunWithRetries(erase, true, true, pause) != 0) return -1;
        UPDATE_LOG("Write flash over.");
        return 0;
    case WriteRoute::NorCopy:
        if (RunWithRetries(NorCopyWords(args), false, true, pause) != 0) return -1;
        UPDATE_LOG("Write flash over.");
        return 0;
    case WriteRoute::RuntimeReset:
        (void)UPDATE_RunShell("rm -rf /var/runtime/*");
        UPDATE_LOG("rm -rf /var/runtime/*.");
        return 0;
    default:
        break;
    }

    auto eraseNand = [&erase] {
        UPDATE_LOG("%s", UPDATE_JoinWords(erase).c_str());
        int erased = RunErase(erase);
        if (erased != 0) {
            UPDATE_LOG_FILE("Erase flash failed, err=%d", erased);
            UPDATE_LOG("Erase flash failed.");
        }
        return erased;
    };
    int iRet = eraseNand();
    if (iRet != 0) return iRet;

    if (const NandWriter* writer = NandWriterOf(route)) {
        const Words write = writer->words(args);
        if (writer->console != nullptr) Console(writer->console);
        // A write that fails part way leaves programmed pages, which NAND
        // takes again only once erased: each retry of the raw writers starts
        // from an erased partition, as the first try does. ubiupdatevol
        // writes through UBI, which erases every block it writes itself.
        // -1 after the last try, or the result of an erase that failed.
        const bool ubi = route == WriteRoute::UbiVolume;
        iRet = RunWithRetries(write, false, false, pause, ubi ? std::function<int()>{} : eraseNand);
        if (iRet != 0) return iRet;
        if (ubi) {
            NvramItem item{};
            UPDATE_CopyText(item.name, "sync_mmap");
            UPDATE_CopyText(item.value, "1");
            (void)SetEnvToFlash(item);
        }
    }
    UPDATE_LOG("Write flash over.");
    return 0;
}
} // namespace

WriteRoute UPDATE_ChooseWriteRoute(const PlatformProfile& profile, uint32_t flashKind, bool fromPackage,
                                   const RootFs& rootFs, const char* device)
{
    auto is = [&](unsigned slot) { return IsSlotDevice(profile, slot, device); };
    const bool config = is(PLATFORM_SLOT_CONFIG);
    if (flashKind == PLATFORM_FLASH_NOR) return config ? WriteRoute::NorErase : WriteRoute::NorCopy;
    const bool ubiStyle = fromPackage && !rootFs.yaffs2 && !rootFs.jffs2 && !rootFs.squashfs;
    if (config) return ubiStyle ? WriteRoute::RuntimeReset : WriteRoute::NandErase;
    if (ubiStyle && is(PLATFORM_SLOT_UBOOT)) return WriteRoute::NandBootLoader;
    if (ubiStyle && is(PLATFORM_SLOT_TVCONFIG)) return WriteRoute::UbiVolume;
    const bool programLike = (!fromPackage || rootFs.yaffs2) && (is(PLATFORM_SLOT_PROGRAM) || is(PLATFORM_SLOT_ACTIVEX));
    return programLike ? WriteRoute::NandOob : WriteRoute::NandPadded;
}

int UPDATE_WriteFlash(const char* pszDevice, const char* pszBinFile, uint32_t flashKind, uint32_t fileOffset,
                      uint32_t length, uint32_t flashOffset, std::chrono::milliseconds retryPause)
{
    return WriteImage({UPDATE_UPDATER_PATH, true}, pszDevice, pszBinFile, flashKind, fileOffset, length, flashOffset,
                      retryPause);
}

int UPDATE_WriteFlashFile(const char* pszDevice, const char* pszBinFile, uint32_t flashKind, uint32_t fileOffset,
                          uint32_t length, uint32_t flashOffset, std::chrono::milliseconds retryPause)
{
    return WriteImage({"/bin/busybox", false}, pszDevice, pszBinFile, flashKind, fileOffset, length, flashOffset,
                      retryPause);
}

int UPDATE_CountMtd()
{
    const char* path = "/proc/mtd";
    FilePtr file(fopen(path, "re"));
    if (!file) {
        UPDATE_LOG("Failed to open %s", path);
        return 0;
    }
    int count = 0;
    char line[512];
    bool lineStart = true;
    while (fgets(line, sizeof line, file.get()) != nullptr) {
        // A line longer than the buffer arrives in pieces; only its first counts.
        if (lineStart && strncmp(line, "mtd", 3) == 0) ++count;
        lineStart = strchr(line, '\n') != nullptr;
    }
    return count;
}

void UPDATE_KillJffs2Gc()
{
    int n = UPDATE_CountMtd();
    for (int i = 0; i < n; ++i) {
        char cmd[64];
        snprintf(cmd, sizeof cmd, "killall -9 jffs2_gcd_mtd%d", i);
        UPDATE_LOG("kill cmd %s", cmd);
        (void)UPDATE_RunShell(cmd);
    }
}

int SetEnvToFlash(const NvramItem& item)
{
    const char* path = "/dev/hal_nvram";
    UniqueFd dev(open(path, O_RDWR | O_CLOEXEC));
    const int fd = dev.get();
    if (fd < 0) {
        printf("open %s failed in %s at line %d\n", path, "SetEnvToFlash", 143);
        fflush(stdout);
        return -1;
    }
    NvramItem request = item;
    int iRet = ioctl(fd, kNvramSetRequest, &request);
    if (iRet < 0) {
        int err = errno;
        printf("Failed to set nvram value(%.*s) of %.*s, errno(%s)\n", static_cast<int>(sizeof request.value),
               request.value, static_cast<int>(sizeof request.name), request.name, strerror(err));
        fflush(stdout);
        return -1;
    }
    return 0;
}
