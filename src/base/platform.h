// The built-in platform profiles and partition layouts, and the one profile
// this build binds at start-up.
#pragma once
#include <cstdint>
#include <span>

// The id this build serves; defined by the small platform_id translation unit
// linked into each executable.
extern const uint32_t PLATFORM_ID;
// The project's version ("2.1"), from the same unit. The updater prints only
// its described version text (UPDATE_VERSION_TEXT); UPDATE_BUILD_INFO, kept
// in the binary's section .update.build, tells which build a device carries:
// readelf -p .update.build update, or strings update | grep 'update build'.
extern const char UPDATE_PROJECT_VERSION_TEXT[];
extern const char UPDATE_BUILD_INFO[];

constexpr unsigned PLATFORM_SLOT_COUNT = 14;
constexpr unsigned PLATFORM_LAYOUT_ROWS = 18;
constexpr unsigned PLATFORM_DIRECTORY_SIZE = 9;

// Slot numbers with a role.
enum : unsigned {
    PLATFORM_SLOT_UBOOT = 1,
    PLATFORM_SLOT_CONFIG = 3,
    PLATFORM_SLOT_KERNEL = 4,
    PLATFORM_SLOT_PROGRAM = 5,
    PLATFORM_SLOT_ACTIVEX = 6,
    PLATFORM_SLOT_SLAVE_UBOOT = 10,
    PLATFORM_SLOT_SLAVE_KERNEL = 11,
    PLATFORM_SLOT_SLAVE_PROGRAM = 12,
    PLATFORM_SLOT_TVCONFIG = 13,
};

// flashKind values.
enum : uint32_t {
    PLATFORM_FLASH_NOR = 1,
    PLATFORM_FLASH_NAND = 2,
};

struct ImageSlot {
    uint32_t imageIndex;
    const char* device; // nullptr: the platform has no such partition
};

struct PartitionRow {
    char name[16];
    uint32_t offset;
    uint32_t size;
    uint32_t eraseSize;
    uint32_t flag;
};

struct PartitionLayout {
    PartitionRow rows[PLATFORM_LAYOUT_ROWS];
};

struct PlatformProfile {
    uint32_t flashKind;
    uint32_t imageMask;
    ImageSlot slots[PLATFORM_SLOT_COUNT];
    const PartitionLayout* layout; // nullptr in the built-in table; bound by PLATFORM_Init
};

struct PlatformProfileEntry {
    uint32_t id;
    const PlatformProfile* profile;
};

struct PartitionLayoutEntry {
    uint32_t id;
    const PartitionLayout* layout;
};

const PlatformProfileEntry* PLATFORM_FindProfile(uint32_t id);
const PartitionLayoutEntry* PLATFORM_FindLayout(uint32_t id);
// The directories in their order, for what visits every platform.
std::span<const PlatformProfileEntry> PLATFORM_ProfileDirectory();
std::span<const PartitionLayoutEntry> PLATFORM_LayoutDirectory();

// Binds the profile and layout of PLATFORM_ID: a copy of the constant profile
// with its layout set. 0 and *profile set, or -1.
int PLATFORM_Init(const PlatformProfile** profile);
// The profile bound by PLATFORM_Init (nullptr before it).
const PlatformProfile* PLATFORM_Profile();

// Package entries derived from slot 6.
inline uint32_t PLATFORM_UpdaterIndex(const PlatformProfile& p)
{
    return p.slots[PLATFORM_SLOT_ACTIVEX].imageIndex + 3;
}
inline uint32_t PLATFORM_CustomIndex(const PlatformProfile& p)
{
    return p.slots[PLATFORM_SLOT_ACTIVEX].imageIndex + 5;
}
