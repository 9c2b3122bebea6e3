/*
 * Holds each board's partition map and image slots as constant tables and binds one pair of them
 * at start-up. The layouts are built during compilation from compact rows through MakeLayout; two
 * directories then tie a board id to its profile and its layout. PLATFORM_Init looks PLATFORM_ID
 * up in both, copies the profile into g_bound and sets the layout there, and PLATFORM_Profile
 * hands out that copy. Callers therefore need PLATFORM_Init to have succeeded first.
 */
#include "base/platform.h"

#include <array>
#include <initializer_list>

namespace {

// One row of a layout as the board's partition map gives it.
struct Span {
    uint32_t offset;
    uint32_t size;
    // Kept apart from the numbers because zeros can be real: row 0 of board 5 is present with
    // offset 0 and size 0.
    bool present;
};

constexpr Span P(uint32_t offset, uint32_t size)
{
    return Span{offset, size, true};
}

using Spans = std::array<Span, PLATFORM_LAYOUT_ROWS>;

// The tables are laid out by hand, row by row.
// clang-format off
constexpr const char* kRowNames[PLATFORM_LAYOUT_ROWS] = {
    "chip", "uboot", "env", "config", "kernel", "program", "ActiveX", "backenv", "custom",
    "uboot_slave", "kernel_slave", "program_slave", "bootlogo_zh.gz", "bootlogo_en.gz",
    "bootlogo_non.gz", "env", "tvconfig", "erasecnt",
};
// clang-format on

struct Rename {
    unsigned row;
    const char* name; // nullptr: no rename
};

// Turns row numbers into a bit mask, bit n for row n: 12, 13 and 14 give 0x1000 + 0x2000 + 0x4000
// = 0x7000. Numbers must stay below 32, the width of the mask.
constexpr uint32_t Rows(std::initializer_list<unsigned> rows)
{
    uint32_t mask = 0;
    for (unsigned row : rows) mask |= 1u << row;
    return mask;
}

// The boot logo rows: flag 0 on every board but the NOR board 3.
constexpr uint32_t kLogoRows = Rows({12, 13, 14});

// What sets one board's map apart: its erase block, the rows it names
// otherwise and the present rows whose flag is 0 (1 elsewhere).
struct BoardMap {
    uint32_t eraseSize;
    std::array<Rename, 3> renames;
    // Same bit order as Rows; board 5 adds row 8 to the logo rows, which makes 0x7100.
    uint32_t zeroFlagRows;
    Spans spans;
};

// Expands one board's compact map into full rows at their fixed positions, so a row number means
// the same on every board. Being constexpr, it fills kLayouts during compilation, and nothing has
// to run before the tables can be read.
constexpr PartitionLayout MakeLayout(const BoardMap& map)
{
    PartitionLayout layout{};
    for (unsigned row = 0; row < PLATFORM_LAYOUT_ROWS; ++row) {
        // An absent row stays as layout{} left it, all zero with an empty name; the rows after it
        // do not move up.
        if (!map.spans[row].present) continue;
        PartitionRow& r = layout.rows[row];
        const char* name = kRowNames[row];
        for (const Rename& rename : map.renames) {
            // The null test must stay: an unused rename is zeroed and so has row 0, and would
            // otherwise replace the name of row 0 by a null pointer. On boards 6 and 8 the rename
            // of row 2 to "fenv" leaves "env" to row 15 alone.
            if (rename.name != nullptr && rename.row == row) name = rename.name;
        }
        // Copies at most 15 characters, so the zeroed last byte always ends the name.
        // "bootlogo_non.gz" has exactly 15; a longer name would be cut without notice.
        for (unsigned i = 0; name[i] != '\0' && i + 1 < sizeof r.name; ++i) r.name[i] = name[i];
        r.offset = map.spans[row].offset;
        r.size = map.spans[row].size;
        r.eraseSize = map.eraseSize;
        // The shift binds before the & and the & before the ?:. With mask 0x7000, row 12 gives 7 &
        // 1 = 1 and flag 0, row 11 gives 14 & 1 = 0 and flag 1.
        r.flag = (map.zeroFlagRows >> row) & 1u ? 0 : 1;
    }
    return layout;
}

// Fills the place of a row the board lacks, since spans are matched to rows by position; leaving
// it out would shift every later row.
constexpr Span X{0, 0, false};

// clang-format off
// Each board: erase size, renamed rows, rows with flag 0, then rows 0..17
// as offset and size.
constexpr PartitionLayout kLayouts[PLATFORM_DIRECTORY_SIZE] = {
    MakeLayout({0x20000, {}, kLogoRows,
                {P(0x0, 0x8000000), P(0x0, 0xc0000), P(0xc0000, 0x80000), P(0x200000, 0x800000),
                 P(0xa00000, 0x800000), P(0x1200000, 0x6880000), P(0x7b00000, 0x500000),
                 P(0x7aa0000, 0x20000), P(0x7ac0000, 0x40000), X, X, X, P(0x1c0000, 0x40000),
                 P(0x180000, 0x40000), P(0x140000, 0x40000), X, X, P(0x7a80000, 0x20000)}}),
    MakeLayout({0x20000, {}, kLogoRows,
                {P(0x0, 0x8000000), P(0x0, 0xc0000), P(0xc0000, 0x80000), P(0x200000, 0xa00000),
                 P(0xc00000, 0x800000), P(0x1400000, 0x5f80000), P(0x7400000, 0xc00000),
                 P(0x73a0000, 0x20000), P(0x73c0000, 0x40000), X, X, X, P(0x1c0000, 0x40000),
                 P(0x180000, 0x40000), P(0x140000, 0x40000), X, X, P(0x7380000, 0x20000)}}),
    MakeLayout({0x10000, {}, kLogoRows,
                {P(0x0, 0x1000000), P(0x0, 0x40000), P(0x40000, 0x10000), P(0x50000, 0x60000),
                 P(0xb0000, 0x1b0000), P(0x260000, 0xc80000), P(0xf00000, 0x100000),
                 P(0xee0000, 0x10000), P(0xef0000, 0x10000), X, X, X, P(0x41000, 0x5000),
                 P(0x46000, 0x5000), P(0x4b000, 0x5000), X, X, X}}),
    MakeLayout({0x10000, {}, 0,
                {P(0x0, 0x2000000), P(0x0, 0x60000), P(0x60000, 0x10000), P(0xa0000, 0x1d0000),
                 P(0x270000, 0x300000), P(0x570000, 0xf50000), P(0x14e0000, 0x200000),
                 P(0x14c0000, 0x10000), P(0x14d0000, 0x10000), P(0x16e0000, 0x20000),
                 P(0x1700000, 0x300000), P(0x1a00000, 0x600000), P(0x70000, 0x10000),
                 P(0x80000, 0x10000), P(0x90000, 0x10000), X, X, X}}),
    MakeLayout({0x10000, {}, kLogoRows,
                {P(0x0, 0x800000), P(0x0, 0x40000), P(0x40000, 0x10000), P(0x50000, 0x60000),
                 P(0xb0000, 0x150000), P(0x200000, 0x600000), X, X, X, X, X, X, P(0x41000, 0x5000),
                 P(0x46000, 0x5000), P(0x4b000, 0x5000), X, X, X}}),
    MakeLayout({0x20000, {{{0, "ssd_or_emmc"}, {1, "boot"}, {3, "cfg"}}}, kLogoRows | Rows({8}),
                {P(0x0, 0x0), P(0x100000, 0x4000000), P(0x4100000, 0x100000),
                 P(0x1c300000, 0x40000000), P(0x4200000, 0x8000000), P(0x80000000, 0x40000000),
                 P(0x14300000, 0x8000000), P(0xc200000, 0x100000), P(0x5c600000, 0x100000), X,
                 P(0xc300000, 0x8000000), X, P(0x5c400000, 0x100000), P(0x5c300000, 0x100000),
                 P(0x5c500000, 0x100000), X, X, X}}),
    MakeLayout({0x20000, {{{2, "fenv"}}}, kLogoRows,
                {P(0x1c0000, 0x7e40000), P(0x1c0000, 0x480000), P(0x840000, 0x80000),
                 P(0xa40000, 0x800000), P(0x1240000, 0x1200000), P(0x2440000, 0x4500000),
                 P(0x7400000, 0xc00000), P(0x6960000, 0x20000), P(0x7380000, 0x80000), X, X, X,
                 P(0x9c0000, 0x80000), P(0x940000, 0x80000), P(0x8c0000, 0x80000),
                 P(0x640000, 0x200000), P(0x6980000, 0xa00000), P(0x6940000, 0x20000)}}),
    MakeLayout({0x20000, {}, kLogoRows,
                {P(0x0, 0x8000000), P(0x0, 0xc0000), P(0xc0000, 0x80000), P(0x2c0000, 0xa00000),
                 P(0xcc0000, 0x800000), P(0x14c0000, 0x55e0000), P(0x6ac0000, 0x800000),
                 P(0x72c0000, 0x80000), P(0x7340000, 0x100000), P(0x7440000, 0x80000),
                 P(0x74c0000, 0x300000), P(0x77c0000, 0x840000), P(0x140000, 0x80000),
                 P(0x1c0000, 0x80000), P(0x240000, 0x80000), X, X, P(0x6aa0000, 0x20000)}}),
    MakeLayout({0x20000, {{{2, "fenv"}}}, kLogoRows,
                {P(0x0, 0x8000000), P(0x0, 0xc0000), P(0x140000, 0x80000), P(0x340000, 0xa00000),
                 P(0xd40000, 0x800000), P(0x1ec0000, 0x6140000), P(0x1540000, 0x7e0000),
                 P(0x1d40000, 0x80000), P(0x1dc0000, 0x100000), X, X, X, P(0x1c0000, 0x80000),
                 P(0x240000, 0x80000), P(0x2c0000, 0x80000), P(0xc0000, 0x80000), X,
                 P(0x1d20000, 0x20000)}}),
};

// Marks a slot the board does not use. The null device tells it apart, not the index, because 0 is
// also a real package entry, as in slot 1 of board 0.
constexpr ImageSlot E{0, nullptr};

// Slots 0..13 of each board: package entry and target device.
constexpr PlatformProfile kProfiles[PLATFORM_DIRECTORY_SIZE] = {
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

// FindEntry compares the id field, not the position, so the order here is free for lookups. A new
// board needs an entry here and in kLayoutDirectory, or PLATFORM_Init fails for it.
constexpr PlatformProfileEntry kProfileDirectory[PLATFORM_DIRECTORY_SIZE] = {
    {0, &kProfiles[0]}, {1, &kProfiles[1]}, {2, &kProfiles[2]},
    {3, &kProfiles[3]}, {4, &kProfiles[4]}, {5, &kProfiles[5]},
    {6, &kProfiles[6]}, {7, &kProfiles[7]}, {8, &kProfiles[8]},
};

constexpr PartitionLayoutEntry kLayoutDirectory[PLATFORM_DIRECTORY_SIZE] = {
    {0, &kLayouts[0]}, {1, &kLayouts[1]}, {2, &kLayouts[2]},
    {3, &kLayouts[3]}, {4, &kLayouts[4]}, {5, &kLayouts[5]},
    {6, &kLayouts[6]}, {7, &kLayouts[7]}, {8, &kLayouts[8]},
};
// clang-format on

// The profile of this build with its layout bound: a copy, so that the
// built-in tables stay constant. Written by PLATFORM_Init before any thread
// starts, read-only after.
PlatformProfile g_bound{};
const PlatformProfile* g_boundProfile = nullptr;

// Serves both directories, as their entry types share the id member. An unknown id gives nullptr;
// with a duplicate the first entry would win.
template <typename Entry>
const Entry* FindEntry(const Entry (&directory)[PLATFORM_DIRECTORY_SIZE], uint32_t id)
{
    for (const Entry& entry : directory) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

} // namespace

// The profile found here is the constant one, whose layout pointer is null; the layout comes with
// the bound copy or from PLATFORM_FindLayout.
const PlatformProfileEntry* PLATFORM_FindProfile(uint32_t id)
{
    return FindEntry(kProfileDirectory, id);
}

const PartitionLayoutEntry* PLATFORM_FindLayout(uint32_t id)
{
    return FindEntry(kLayoutDirectory, id);
}

// The span views a constant table with static lifetime, so callers may keep it.
std::span<const PlatformProfileEntry> PLATFORM_ProfileDirectory()
{
    return kProfileDirectory;
}

std::span<const PartitionLayoutEntry> PLATFORM_LayoutDirectory()
{
    return kLayoutDirectory;
}

int PLATFORM_Init(const PlatformProfile** profile)
{
    // Both lookups come before the first store, so a failed call leaves an earlier binding and the
    // caller's pointer as they were.
    const PlatformProfileEntry* profileEntry = PLATFORM_FindProfile(PLATFORM_ID);
    if (profileEntry == nullptr) return -1;
    const PartitionLayoutEntry* layoutEntry = PLATFORM_FindLayout(PLATFORM_ID);
    if (layoutEntry == nullptr) return -1;
    g_bound = *profileEntry->profile;
    // Has to follow the copy, which brings the built-in null layout with it.
    g_bound.layout = layoutEntry->layout;
    g_boundProfile = &g_bound;
    if (profile != nullptr) *profile = g_boundProfile;
    return 0;
}

const PlatformProfile* PLATFORM_Profile()
{
    return g_boundProfile;
}
