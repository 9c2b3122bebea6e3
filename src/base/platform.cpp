#include "base/platform.h"

#include <array>

namespace {

// One row of a layout as the board's partition map gives it.
struct Span {
    uint32_t offset;
    uint32_t size;
    bool present;
};

constexpr Span P(uint32_t offset, uint32_t size)
{
    return Span{offset, size, true};
}

using Spans = std::array<Span, PLATFORM_LAYOUT_ROWS>;

constexpr const char* kRowNames[PLATFORM_LAYOUT_ROWS] = {
    "chip", "uboot", "env", "config", "kernel", "program", "ActiveX", "backenv", "custom",
    "uboot_slave", "kernel_slave", "program_slave", "bootlogo_zh.gz", "bootlogo_en.gz",
    "bootlogo_non.gz", "env", "tvconfig", "erasecnt",
};

constexpr const char* RowName(unsigned id, unsigned row)
{
    if (id == 5 && row == 0) return "ssd_or_emmc";
    if (id == 5 && row == 1) return "boot";
    if (id == 5 && row == 3) return "cfg";
    if ((id == 6 || id == 8) && row == 2) return "fenv";
    return kRowNames[row];
}

// The boot logo rows carry flag 0 everywhere but on the NOR board 3, and the
// custom row of the eMMC board 5 does too.
constexpr uint32_t RowFlag(unsigned id, unsigned row)
{
    if (id != 3 && row >= 12 && row <= 14) return 0;
    if (id == 5 && row == 8) return 0;
    return 1;
}

constexpr uint32_t EraseSize(unsigned id)
{
    return (id >= 2 && id <= 4) ? 0x10000 : 0x20000;
}

constexpr PartitionLayout MakeLayout(unsigned id, const Spans& spans)
{
    PartitionLayout layout{};
    for (unsigned row = 0; row < PLATFORM_LAYOUT_ROWS; ++row) {
        if (!spans[row].present) continue;
        PartitionRow& r = layout.rows[row];
        const char* name = RowName(id, row);
        for (unsigned i = 0; name[i] != '\0' && i + 1 < sizeof r.name; ++i) r.name[i] = name[i];
        r.offset = spans[row].offset;
        r.size = spans[row].size;
        r.eraseSize = EraseSize(id);
        r.flag = RowFlag(id, row);
    }
    return layout;
}

constexpr Span X{0, 0, false};

// Rows 0..17 of each board: offset and size.
constexpr PartitionLayout kLayouts[PLATFORM_DIRECTORY_SIZE] = {
    MakeLayout(0, {P(0x0, 0x8000000), P(0x0, 0xc0000), P(0xc0000, 0x80000), P(0x200000, 0x800000),
                   P(0xa00000, 0x800000), P(0x1200000, 0x6880000), P(0x7b00000, 0x500000),
                   P(0x7aa0000, 0x20000), P(0x7ac0000, 0x40000), X, X, X, P(0x1c0000, 0x40000),
                   P(0x180000, 0x40000), P(0x140000, 0x40000), X, X, P(0x7a80000, 0x20000)}),
    MakeLayout(1, {P(0x0, 0x8000000), P(0x0, 0xc0000), P(0xc0000, 0x80000), P(0x200000, 0xa00000),
                   P(0xc00000, 0x800000), P(0x1400000, 0x5f80000), P(0x7400000, 0xc00000),
                   P(0x73a0000, 0x20000), P(0x73c0000, 0x40000), X, X, X, P(0x1c0000, 0x40000),
                   P(0x180000, 0x40000), P(0x140000, 0x40000), X, X, P(0x7380000, 0x20000)}),
    MakeLayout(2, {P(0x0, 0x1000000), P(0x0, 0x40000), P(0x40000, 0x10000), P(0x50000, 0x60000),
                   P(0xb0000, 0x1b0000), P(0x260000, 0xc80000), P(0xf00000, 0x100000),
                   P(0xee0000, 0x10000), P(0xef0000, 0x10000), X, X, X, P(0x41000, 0x5000),
                   P(0x46000, 0x5000), P(0x4b000, 0x5000), X, X, X}),
    MakeLayout(3, {P(0x0, 0x2000000), P(0x0, 0x60000), P(0x60000, 0x10000), P(0xa0000, 0x1d0000),
                   P(0x270000, 0x300000), P(0x570000, 0xf50000), P(0x14e0000, 0x200000),
                   P(0x14c0000, 0x10000), P(0x14d0000, 0x10000), P(0x16e0000, 0x20000),
                   P(0x1700000, 0x300000), P(0x1a00000, 0x600000), P(0x70000, 0x10000),
                   P(0x80000, 0x10000), P(0x90000, 0x10000), X, X, X}),
    MakeLayout(4, {P(0x0, 0x800000), P(0x0, 0x40000), P(0x40000, 0x10000), P(0x50000, 0x60000),
                   P(0xb0000, 0x150000), P(0x200000, 0x600000), X, X, X, X, X, X, P(0x41000, 0x5000),
                   P(0x46000, 0x5000), P(0x4b000, 0x5000), X, X, X}),
    MakeLayout(5, {P(0x0, 0x0), P(0x100000, 0x4000000), P(0x4100000, 0x100000),
                   P(0x1c300000, 0x40000000), P(0x4200000, 0x8000000), P(0x80000000, 0x40000000),
                   P(0x14300000, 0x8000000), P(0xc200000, 0x100000), P(0x5c600000, 0x100000), X,
                   P(0xc300000, 0x8000000), X, P(0x5c400000, 0x100000), P(0x5c300000, 0x100000),
                   P(0x5c500000, 0x100000), X, X, X}),
    MakeLayout(6, {P(0x1c0000, 0x7e40000), P(0x1c0000, 0x480000), P(0x840000, 0x80000),
                   P(0xa40000, 0x800000), P(0x1240000, 0x1200000), P(0x2440000, 0x4500000),
                   P(0x7400000, 0xc00000), P(0x6960000, 0x20000), P(0x7380000, 0x80000), X, X, X,
                   P(0x9c0000, 0x80000), P(0x940000, 0x80000), P(0x8c0000, 0x80000),
                   P(0x640000, 0x200000), P(0x6980000, 0xa00000), P(0x6940000, 0x20000)}),
    MakeLayout(7, {P(0x0, 0x8000000), P(0x0, 0xc0000), P(0xc0000, 0x80000), P(0x2c0000, 0xa00000),
                   P(0xcc0000, 0x800000), P(0x14c0000, 0x55e0000), P(0x6ac0000, 0x800000),
                   P(0x72c0000, 0x80000), P(0x7340000, 0x100000), P(0x7440000, 0x80000),
                   P(0x74c0000, 0x300000), P(0x77c0000, 0x840000), P(0x140000, 0x80000),
                   P(0x1c0000, 0x80000), P(0x240000, 0x80000), X, X, P(0x6aa0000, 0x20000)}),
    MakeLayout(8, {P(0x0, 0x8000000), P(0x0, 0xc0000), P(0x140000, 0x80000), P(0x340000, 0xa00000),
                   P(0xd40000, 0x800000), P(0x1ec0000, 0x6140000), P(0x1540000, 0x7e0000),
                   P(0x1d40000, 0x80000), P(0x1dc0000, 0x100000), X, X, X, P(0x1c0000, 0x80000),
                   P(0x240000, 0x80000), P(0x2c0000, 0x80000), P(0xc0000, 0x80000), X,
                   P(0x1d20000, 0x20000)}),
};

constexpr ImageSlot E{0, nullptr};

// Slots 0..13 of each board: package entry and target device.
PlatformProfile g_profiles[PLATFORM_DIRECTORY_SIZE] = {
    {PLATFORM_FLASH_NAND, 0xff,
     {E, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, E, E, E, E, E, E},
     nullptr},
    {PLATFORM_FLASH_NAND, 0x1f,
     {E, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, E,
      {9, "/dev/mtd6"}, E, E, E, E, E, E},
     nullptr},
    {PLATFORM_FLASH_NAND, 0x1f,
     {E, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, E, E, E, E, E, E},
     nullptr},
    {PLATFORM_FLASH_NOR, 0x7ff,
     {E, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd6"}, {9, "/dev/mtd8"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, {11, "/dev/mtd9"},
      {12, "/dev/mtd10"}, {13, "/dev/mtd11"}, E},
     nullptr},
    {PLATFORM_FLASH_NOR, 0xff,
     {E, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd7"}, {9, "/dev/mtd8"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, E, E, E, E},
     nullptr},
    {PLATFORM_FLASH_NOR, 0x107f,
     {{0, "/dev/parttable"}, {1, "/dev/sda1"}, {10, "/dev/bootlogo_zh"}, {2, "/dev/sda7"},
      {3, "/dev/sda3"}, {4, "/dev/sda8"}, {5, "/dev/sda6"}, E, {6, "/dev/bootlogo_en"},
      {7, "/dev/bootlogo_non"}, E, {14, "/dev/sda5"}, E, E},
     nullptr},
    {PLATFORM_FLASH_NAND, 0x8ff,
     {E, {0, "/dev/mtd1"}, E, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {5, "/dev/mtd6"},
      {9, "/dev/mtd7"}, E, E, E, E, E, {14, "/dev/mtd9"}},
     nullptr},
    {PLATFORM_FLASH_NAND, 0x7ff,
     {E, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd6"}, {9, "/dev/mtd8"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, {11, "/dev/mtd9"},
      {12, "/dev/mtd10"}, {13, "/dev/mtd11"}, E},
     nullptr},
    {PLATFORM_FLASH_NAND, 0xff,
     {E, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, E, E, E, E, E, E},
     nullptr},
};

const PlatformProfileEntry kProfileDirectory[PLATFORM_DIRECTORY_SIZE] = {
    {0, &g_profiles[0]}, {1, &g_profiles[1]}, {2, &g_profiles[2]},
    {3, &g_profiles[3]}, {4, &g_profiles[4]}, {5, &g_profiles[5]},
    {6, &g_profiles[6]}, {7, &g_profiles[7]}, {8, &g_profiles[8]},
};

constexpr PartitionLayoutEntry kLayoutDirectory[PLATFORM_DIRECTORY_SIZE] = {
    {0, &kLayouts[0]}, {1, &kLayouts[1]}, {2, &kLayouts[2]},
    {3, &kLayouts[3]}, {4, &kLayouts[4]}, {5, &kLayouts[5]},
    {6, &kLayouts[6]}, {7, &kLayouts[7]}, {8, &kLayouts[8]},
};

// Written once by PLATFORM_Init before any thread starts, read-only after.
const PlatformProfile* g_boundProfile = nullptr;

template <typename Entry>
const Entry* FindEntry(const Entry (&directory)[PLATFORM_DIRECTORY_SIZE], uint32_t id)
{
    for (const Entry& entry : directory) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

} // namespace

const PlatformProfileEntry* PLATFORM_FindProfile(uint32_t id)
{
    return FindEntry(kProfileDirectory, id);
}

const PartitionLayoutEntry* PLATFORM_FindLayout(uint32_t id)
{
    return FindEntry(kLayoutDirectory, id);
}

int PLATFORM_Init(const PlatformProfile** profile)
{
    const PlatformProfileEntry* profileEntry = PLATFORM_FindProfile(PLATFORM_ID);
    if (profileEntry == nullptr) return -1;
    const PartitionLayoutEntry* layoutEntry = PLATFORM_FindLayout(PLATFORM_ID);
    if (layoutEntry == nullptr) return -1;
    profileEntry->profile->layout = layoutEntry->layout;
    g_boundProfile = profileEntry->profile;
    if (profile != nullptr) *profile = g_boundProfile;
    return 0;
}

const PlatformProfile* PLATFORM_Profile()
{
    return g_boundProfile;
}
