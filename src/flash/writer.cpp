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

struct Route {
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

// The layout row that describes each role slot's partition.
struct SlotRow {
    unsigned slot;
    unsigned row;
};
constexpr SlotRow kSlotRows[] = {
    {PLATFORM_SLOT_UBOOT, 1},         {PLATFORM_SLOT_CONFIG, 3},        {PLATFORM_SLOT_KERNEL, 4},
    {PLATFORM_SLOT_PROGRAM, 5},       {PLATFORM_SLOT_ACTIVEX, 6},       {PLATFORM_SLOT_SLAVE_UBOOT, 9},
    {PLATFORM_SLOT_SLAVE_KERNEL, 10}, {PLATFORM_SLOT_SLAVE_PROGRAM, 11}, {PLATFORM_SLOT_TVCONFIG, 16},
};

// The target's partition in the bound layout; size 0 when the layout does
// not describe it.
PartitionRow PartitionOf(const PlatformProfile& profile, const char* device)
{
    if (profile.layout != nullptr) {
        for (const SlotRow& sr : kSlotRows) {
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

int WriteImage(const Route& route, const char* pszDevice, const char* pszBinFile, uint32_t flashKind,
               uint32_t fileOffset, uint32_t length, uint32_t flashOffset, std::chrono::milliseconds pause)
{
    const PlatformProfile* profile = PLATFORM_Profile();
    if (profile == nullptr || pszDevice == nullptr || pszBinFile == nullptr) return -1;

    bool yaffs2 = false;
    bool ubiStyle = false;
    if (route.package) {
        yaffs2 = UPDATE_IsRootfsYaffs2() == 0;
        bool jffs2 = UPDATE_IsRootfsJffs2() == 0;
        bool squashfs = UPDATE_IsRootfsSquashfs() == 0;
        ubiStyle = !yaffs2 && !jffs2 && !squashfs;
    }
    const bool config = IsSlotDevice(*profile, PLATFORM_SLOT_CONFIG, pszDevice);
    const bool programLike = (!route.package || yaffs2) && (IsSlotDevice(*profile, PLATFORM_SLOT_PROGRAM, pszDevice) ||
                                                            IsSlotDevice(*profile, PLATFORM_SLOT_ACTIVEX, pszDevice));
    const bool bootLoader = route.package && ubiStyle && IsSlotDevice(*profile, PLATFORM_SLOT_UBOOT, pszDevice);
    const bool tvConfig = route.package && ubiStyle && IsSlotDevice(*profile, PLATFORM_SLOT_TVCONFIG, pszDevice);

    UPDATE_LOG("Begin write flash, mtd:%s", pszDevice);

    // The configuration partition is never written from the image. Any other
    // image must fit its partition, and on NOR lie inside it from its flash
    // offset on: the whole-chip write would run into a neighbour.
    const PartitionRow partition = config ? PartitionRow{} : PartitionOf(*profile, pszDevice);
    if (partition.size != 0 && length > partition.size) {
        UPDATE_LOG("Image %s of %u bytes is larger than partition %s of %u bytes", pszBinFile, length, pszDevice,
                   partition.size);
        return -1;
    }
    if (partition.size != 0 && flashKind == PLATFORM_FLASH_NOR) {
        // The single-image write goes to the partition device, whose offsets
        // start at 0. In 64 bits, as offset + length may pass 4 GiB.
        const uint64_t start = route.package ? partition.offset : 0;
        if (flashOffset < start || uint64_t{flashOffset} + length > start + partition.size) {
            UPDATE_LOG("Image %s of %u bytes at flash offset %u lies outside partition %s (%u bytes at %llu)",
                       pszBinFile, length, flashOffset, pszDevice, partition.size,
                       static_cast<unsigned long long>(start));
            return -1;
        }
    }

    const Words erase = {route.busybox, "flash_eraseall", pszDevice};

    if (flashKind == PLATFORM_FLASH_NOR) {
        if (config) {
            if (RunWithRetries(erase, true, true, pause) != 0) return -1;
        } else {
            const char* target = route.package ? "/dev/mtd0" : pszDevice;
            Words write = {route.busybox, "flashcp", "-g", Num(fileOffset), "-l", Num(length),
                           "-o", Num(flashOffset), pszBinFile, target};
            if (RunWithRetries(write, false, true, pause) != 0) return -1;
        }
        UPDATE_LOG("Write flash over.");
        return 0;
    }

    if (config && ubiStyle) {
        (void)UPDATE_RunShell("rm -rf /var/runtime/*");
        UPDATE_LOG("rm -rf /var/runtime/*.");
        return 0;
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

    if (!config) {
        Words write;
        if (bootLoader) {
            write = {"/usr/sbin/nandwrite_mboot", "-g", Num(fileOffset), "-l", Num(length), "-m", pszBinFile};
            Console("MTD_BOOTLOAD");
        } else if (tvConfig) {
            write = {"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", Num(fileOffset), "-s", Num(length),
                     pszBinFile};
            Console("MTD_BOOTLOAD");
        } else if (programLike) {
            write = {"/usr/sbin/nandwrite", "-o", pszDevice, "-g", Num(fileOffset), "-l", Num(length), "-m",
                     pszBinFile};
            Console("MTD_PROGRAM");
        } else {
            write = {"/usr/sbin/nandwrite", "-p", pszDevice, "-g", Num(fileOffset), "-l", Num(length), "-m",
                     pszBinFile};
        }
        // A write that fails part way leaves programmed pages, which NAND
        // takes again only once erased: each retry of the raw writers starts
        // from an erased partition, as the first try does. ubiupdatevol
        // writes through UBI, which erases every block it writes itself.
        // -1 after the last try, or the result of an erase that failed.
        iRet = RunWithRetries(write, false, false, pause, tvConfig ? std::function<int()>{} : eraseNand);
        if (iRet != 0) return iRet;
        if (tvConfig) {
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
