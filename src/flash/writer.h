// Puts one image into one flash partition. All flash access happens in child
// processes: the updater's own flash applets, the device's BusyBox and its
// NAND writers. Also the helpers used around writing: stopping the JFFS2
// collector threads and setting one item of the non-volatile settings.
#pragma once
#include <chrono>
#include <cstdint>

// The record the settings driver behind /dev/hal_nvram takes.
struct NvramItem {
    char name[64];
    char value[1024];
};

struct PlatformProfile;

// How one write fills its target, decided once from the flash kind, the root
// file system, the target's slot and the entry point.
enum class WriteRoute : uint8_t {
    NorErase,       // NOR configuration: erased, never written
    NorCopy,        // NOR: flashcp
    RuntimeReset,   // configuration on a UBI-style system: /var/runtime emptied, flash untouched
    NandErase,      // NAND configuration: erased, never written
    NandBootLoader, // boot loader on a UBI-style system: nandwrite_mboot
    UbiVolume,      // TV configuration on a UBI-style system: ubiupdatevol, then sync_mmap
    NandOob,        // program-like target: nandwrite -o
    NandPadded,     // any other NAND target: nandwrite -p
};

// The root file systems the kernel command line names.
struct RootFs {
    bool yaffs2;
    bool jffs2;
    bool squashfs;
};

// fromPackage: a write of UPDATE_WriteFlash, which knows the boot-like
// targets; rootFs counts for those only (UPDATE_WriteFlashFile reads none).
[[nodiscard]] WriteRoute UPDATE_ChooseWriteRoute(const PlatformProfile& profile, uint32_t flashKind, bool fromPackage,
                                   const RootFs& rootFs, const char* device);

// A write command is tried up to 10 times with retryPause between tries; the
// erase is tried once. 0 on success, -1 when every write try failed, or the
// erase command's non-zero result. The image is the byte range
// [fileOffset, fileOffset + length) of pszBinFile; flashOffset is used by the
// NOR procedure only, which writes through the whole-chip device.
//
// UPDATE_WriteFlash writes from the update package with the applets of
// /tmp/busybox and chooses by the root file system named on the kernel
// command line; UPDATE_WriteFlashFile writes a whole single image with
// /bin/busybox.
[[nodiscard]] int UPDATE_WriteFlash(const char* pszDevice, const char* pszBinFile, uint32_t flashKind, uint32_t fileOffset,
                      uint32_t length, uint32_t flashOffset,
                      std::chrono::milliseconds retryPause = std::chrono::seconds(1));
[[nodiscard]] int UPDATE_WriteFlashFile(const char* pszDevice, const char* pszBinFile, uint32_t flashKind, uint32_t fileOffset,
                          uint32_t length, uint32_t flashOffset,
                          std::chrono::milliseconds retryPause = std::chrono::seconds(1));

// Lines of /proc/mtd that begin with "mtd"; 0 when it cannot be opened.
int UPDATE_CountMtd();
// "killall -9 jffs2_gcd_mtdN" for every MTD device; results are ignored.
void UPDATE_KillJffs2Gc();

// Stores one item through /dev/hal_nvram. 0, or -1 with a console message.
[[nodiscard]] int SetEnvToFlash(const NvramItem& item);
