/*
 * Checks the built-in platform tables, first against known values and then against rules that hold
 * for every board, in a build where PLATFORM_Init is expected to bind entry 8. Profiles and
 * layouts live in two directories and are matched by id, since a directory profile carries no
 * layout pointer of its own. Only the first test calls PLATFORM_Init; the others read the constant
 * tables through the lookups or by walking the directories, so they depend on no order.
 */
#include "base/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "slot_roles.h"

namespace {

// nullptr when the id is missing: callers ASSERT_ on it, so a missing entry
// ends the test instead of crashing it.
const PlatformProfile* Profile(uint32_t id)
{
    const PlatformProfileEntry* e = PLATFORM_FindProfile(id);
    return e != nullptr ? e->profile : nullptr;
}

const PartitionLayout* Layout(uint32_t id)
{
    const PartitionLayoutEntry* e = PLATFORM_FindLayout(id);
    return e != nullptr ? e->layout : nullptr;
}

std::string Device(const ImageSlot& slot)
{
    // A std::string must not be built from a null pointer; the fixed text also lets two empty
    // slots compare equal.
    return slot.device != nullptr ? slot.device : "(none)";
}

void ExpectSameSlots(const PlatformProfile& a, const PlatformProfile& b)
{
    for (unsigned slot = 0; slot < PLATFORM_SLOT_COUNT; ++slot) {
        EXPECT_EQ(a.slots[slot].imageIndex, b.slots[slot].imageIndex) << "slot " << slot;
        // Device names are compared as text, so the two profiles need not share the same string
        // pointers.
        EXPECT_EQ(Device(a.slots[slot]), Device(b.slots[slot])) << "slot " << slot;
    }
}

TEST(Platform, InitBindsProfileAndLayoutEight)
{
    const PlatformProfile* profile = nullptr;
    ASSERT_EQ(PLATFORM_Init(&profile), 0);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile, PLATFORM_Profile());
    const PlatformProfile* eight = Profile(8);
    ASSERT_NE(eight, nullptr);
    EXPECT_EQ(profile->flashKind, 2u);
    EXPECT_EQ(profile->imageMask, 0xffu);
    EXPECT_EQ(profile->flashKind, eight->flashKind);
    EXPECT_EQ(profile->imageMask, eight->imageMask);
    ExpectSameSlots(*profile, *eight);
    // The bound profile points at the very layout listed under 8, while the directory's profile 8
    // keeps a null layout, so the two profiles have to be separate objects.
    EXPECT_EQ(profile->layout, Layout(8));
    // The built-in tables stay as they are: no profile of the directory,
    // the bound one's included, gets a layout.
    for (const PlatformProfileEntry& e : PLATFORM_ProfileDirectory()) {
        EXPECT_EQ(e.profile->layout, nullptr) << e.id;
    }
}

TEST(Platform, DirectoriesListIdsZeroToEightOnceEach)
{
    // Both directories have to be views of the tables: the checks below compare &profiles[i] with
    // the pointer from the lookup, and the elements of a copied container would have other
    // addresses.
    const auto profiles = PLATFORM_ProfileDirectory();
    const auto layouts = PLATFORM_LayoutDirectory();
    ASSERT_EQ(profiles.size(), 9u);
    // The loop indexes both directories with one counter, so a difference in length has to end the
    // test here.
    ASSERT_EQ(layouts.size(), profiles.size());
    for (size_t i = 0; i < profiles.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(profiles[i].id, i);
        EXPECT_EQ(layouts[i].id, i);
        // the lookup finds this very entry, and every entry has its own table
        EXPECT_EQ(PLATFORM_FindProfile(profiles[i].id), &profiles[i]);
        EXPECT_EQ(PLATFORM_FindLayout(layouts[i].id), &layouts[i]);
        ASSERT_NE(profiles[i].profile, nullptr);
        ASSERT_NE(layouts[i].layout, nullptr);
        // Looking back only at earlier entries compares each pair once, 36 pairs for nine entries.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(profiles[i].profile, profiles[j].profile) << j;
            EXPECT_NE(layouts[i].layout, layouts[j].layout) << j;
        }
    }
    // 9 is the first id past the last entry, and 0xffffffff would turn into -1 in a lookup that
    // used signed numbers.
    for (uint32_t id : {9u, 10u, 255u, 0xffffffffu}) {
        EXPECT_EQ(PLATFORM_FindProfile(id), nullptr) << id;
        EXPECT_EQ(PLATFORM_FindLayout(id), nullptr) << id;
    }
}

TEST(Platform, ProfileSpotValues)
{
    // An image index of 0 does not mark a slot as empty: slot 1 of profile 8 has index 0 and a
    // device, slot 10 has index 0 and none. Only the null device tells them apart.
    struct Cell {
        uint32_t id;
        unsigned slot;
        uint32_t index;
        const char* device; // nullptr: empty slot
    } cells[] = {
        {8, 1, 0, "/dev/mtd1"},      {8, 4, 3, "/dev/mtd4"},       {8, 6, 5, "/dev/mtd6"},
        {8, 7, 9, "/dev/mtd7"},      {8, 10, 0, nullptr},          {8, 13, 0, nullptr},
        {0, 2, 1, "/dev/mtd2"},      {0, 8, 0, nullptr},           {1, 6, 0, nullptr},
        {1, 7, 9, "/dev/mtd6"},      {2, 6, 5, "/dev/mtd6"},       {3, 7, 9, "/dev/mtd8"},
        {3, 9, 7, "/dev/mtd2"},      {3, 12, 13, "/dev/mtd11"},    {4, 6, 5, "/dev/mtd7"},
        {4, 10, 0, nullptr},         {5, 0, 0, "/dev/parttable"},  {5, 2, 10, "/dev/bootlogo_zh"},
        {5, 3, 2, "/dev/sda7"},      {5, 7, 0, nullptr},           {5, 9, 7, "/dev/bootlogo_non"},
        {5, 11, 14, "/dev/sda5"},    {6, 2, 0, nullptr},           {6, 13, 14, "/dev/mtd9"},
        {7, 10, 11, "/dev/mtd9"},    {7, 11, 12, "/dev/mtd10"},
    };
    for (const Cell& c : cells) {
        const PlatformProfile* p = Profile(c.id);
        ASSERT_NE(p, nullptr) << c.id;
        const ImageSlot& s = p->slots[c.slot];
        EXPECT_EQ(s.imageIndex, c.index) << "profile " << c.id << " slot " << c.slot;
        EXPECT_EQ(Device(s), c.device != nullptr ? c.device : "(none)") << "profile " << c.id << " slot " << c.slot;
    }

    // The last two columns are what PLATFORM_UpdaterIndex and PLATFORM_CustomIndex return for the
    // profile. Profile 1 is the exception with 3 and 5, where the other eight give 8 and 10.
    struct Head {
        uint32_t id;
        uint32_t flashKind;
        uint32_t imageMask;
        uint32_t updaterIndex;
        uint32_t customIndex;
    } heads[] = {
        {0, 2, 0xff, 8, 10},  {1, 2, 0x1f, 3, 5},    {2, 2, 0x1f, 8, 10},
        {3, 1, 0x7ff, 8, 10}, {4, 1, 0xff, 8, 10},   {5, 1, 0x107f, 8, 10},
        {6, 2, 0x8ff, 8, 10}, {7, 2, 0x7ff, 8, 10},  {8, 2, 0xff, 8, 10},
    };
    for (const Head& h : heads) {
        const PlatformProfile* p = Profile(h.id);
        ASSERT_NE(p, nullptr) << h.id;
        EXPECT_EQ(p->flashKind, h.flashKind) << h.id;
        EXPECT_EQ(p->imageMask, h.imageMask) << h.id;
        EXPECT_EQ(PLATFORM_UpdaterIndex(*p), h.updaterIndex) << h.id;
        EXPECT_EQ(PLATFORM_CustomIndex(*p), h.customIndex) << h.id;
    }
}

TEST(Platform, LayoutSpotValues)
{
    // A name does not keep its row from board to board: "env" is row 15 in layout 8 but row 2 in
    // layout 0. The numbers of a map also fit together, as in layout 8, where program ends at
    // 0x1ec0000 + 0x6140000 = 0x8000000, the end of the chip row.
    struct Cell {
        uint32_t id;
        unsigned row;
        const char* name;
        uint32_t offset;
        uint32_t size;
        uint32_t eraseSize;
        uint32_t flag;
    } cells[] = {
        {8, 0, "chip", 0x0, 0x8000000, 0x20000, 1},
        {8, 2, "fenv", 0x140000, 0x80000, 0x20000, 1},
        {8, PLATFORM_ROW_PROGRAM, "program", 0x1ec0000, 0x6140000, 0x20000, 1},
        {8, 12, "bootlogo_zh.gz", 0x1c0000, 0x80000, 0x20000, 0},
        {8, 15, "env", 0xc0000, 0x80000, 0x20000, 1},
        {8, 17, "erasecnt", 0x1d20000, 0x20000, 0x20000, 1},
        {0, PLATFORM_ROW_ACTIVEX, "ActiveX", 0x7b00000, 0x500000, 0x20000, 1},
        {0, 2, "env", 0xc0000, 0x80000, 0x20000, 1},
        {1, PLATFORM_ROW_PROGRAM, "program", 0x1400000, 0x5f80000, 0x20000, 1},
        {2, 14, "bootlogo_non.gz", 0x4b000, 0x5000, 0x10000, 0},
        {3, PLATFORM_ROW_SLAVE_UBOOT, "uboot_slave", 0x16e0000, 0x20000, 0x10000, 1},
        {3, PLATFORM_ROW_SLAVE_PROGRAM, "program_slave", 0x1a00000, 0x600000, 0x10000, 1},
        {3, 13, "bootlogo_en.gz", 0x80000, 0x10000, 0x10000, 1},
        {4, PLATFORM_ROW_KERNEL, "kernel", 0xb0000, 0x150000, 0x10000, 1},
        {5, 0, "ssd_or_emmc", 0x0, 0x0, 0x20000, 1},
        {5, PLATFORM_ROW_UBOOT, "boot", 0x100000, 0x4000000, 0x20000, 1},
        {5, PLATFORM_ROW_CONFIG, "cfg", 0x1c300000, 0x40000000, 0x20000, 1},
        {5, PLATFORM_ROW_PROGRAM, "program", 0x80000000, 0x40000000, 0x20000, 1},
        {5, 8, "custom", 0x5c600000, 0x100000, 0x20000, 0},
        {5, PLATFORM_ROW_SLAVE_KERNEL, "kernel_slave", 0xc300000, 0x8000000, 0x20000, 1},
        {6, 0, "chip", 0x1c0000, 0x7e40000, 0x20000, 1},
        {6, 2, "fenv", 0x840000, 0x80000, 0x20000, 1},
        {6, PLATFORM_ROW_TVCONFIG, "tvconfig", 0x6980000, 0xa00000, 0x20000, 1},
        {7, 7, "backenv", 0x72c0000, 0x80000, 0x20000, 1},
        {7, PLATFORM_ROW_SLAVE_KERNEL, "kernel_slave", 0x74c0000, 0x300000, 0x20000, 1},
    };
    for (const Cell& c : cells) {
        SCOPED_TRACE("layout " + std::to_string(c.id) + " row " + std::to_string(c.row));
        const PartitionLayout* l = Layout(c.id);
        ASSERT_NE(l, nullptr);
        const PartitionRow& r = l->rows[c.row];
        EXPECT_STREQ(r.name, c.name);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.eraseSize, c.eraseSize);
        EXPECT_EQ(r.flag, c.flag);
    }

    // absent rows are all zero
    const PartitionRow zero{};
    struct Absent {
        uint32_t id;
        unsigned row;
    } absent[] = {{8, PLATFORM_ROW_SLAVE_UBOOT},
                  {8, PLATFORM_ROW_SLAVE_KERNEL},
                  {8, PLATFORM_ROW_SLAVE_PROGRAM},
                  {8, PLATFORM_ROW_TVCONFIG},
                  {4, PLATFORM_ROW_ACTIVEX},
                  {4, 17},
                  {2, 17},
                  {5, PLATFORM_ROW_SLAVE_UBOOT},
                  {5, PLATFORM_ROW_SLAVE_PROGRAM},
                  {0, 15}};
    for (const Absent& a : absent) {
        const PartitionLayout* l = Layout(a.id);
        ASSERT_NE(l, nullptr) << a.id;
        // Comparing the whole row as bytes also catches characters left over anywhere in the name
        // array, which a string comparison would miss after the first zero.
        EXPECT_EQ(memcmp(&l->rows[a.row], &zero, sizeof zero), 0) << a.id << "/" << a.row;
    }
}

// Every slot an installation step can reach must name a device: through a
// supported kind, or through a slave row that has a size.
TEST(Platform, ReachableSlotsHaveDevices)
{
    for (const PlatformProfileEntry& e : PLATFORM_ProfileDirectory()) {
        // The layout has to come from the layout directory under the same id, because
        // e.profile->layout is null for directory entries.
        const PartitionLayout* l = Layout(e.id);
        ASSERT_NE(l, nullptr) << e.id;
        for (const SlotRole& r : kSlotRoles) {
            if (Reachable(*e.profile, *l, r)) {
                EXPECT_NE(e.profile->slots[r.slot].device, nullptr) << "profile " << e.id << " slot " << r.slot;
            }
        }
    }
}

// Rows are half-open ranges, so neighbours that touch do not overlap: in layout 8, env ends at
// 0xc0000 + 0x80000 = 0x140000, just where fenv begins. The sums are taken in 64 bits, since
// 0xc0000000 + 0x40000000 would wrap to 0 in 32.
bool Overlap(const PartitionRow& a, const PartitionRow& b)
{
    return uint64_t{a.offset} < uint64_t{b.offset} + b.size && uint64_t{b.offset} < uint64_t{a.offset} + a.size;
}

// A row that ends exactly where the outer one ends still counts as inside, and a row is inside
// itself, so callers have to leave out the row they are testing.
bool Inside(const PartitionRow& inner, const PartitionRow& outer)
{
    return inner.offset >= outer.offset && uint64_t{inner.offset} + inner.size <= uint64_t{outer.offset} + outer.size;
}

// What every map promises: present rows named and sized, one erase size, a
// power of two, throughout; rows inside the whole-device row (the eMMC board
// 5 gives that row no size); partitions on erase-block boundaries and apart
// from each other. The one exception the boards have: the boot logos of
// boards 2 and 4 are areas of less than a block inside the environment's
// block, so a row off the boundaries must lie inside an aligned one.
TEST(Platform, EveryLayoutKeepsItsRowsInsideTheChipAlignedAndApart)
{
    for (const PartitionLayoutEntry& e : PLATFORM_LayoutDirectory()) {
        const PartitionLayout& l = *e.layout;
        const PartitionRow& chip = l.rows[0];
        // Row 0 describes the whole device, and its erase size is the measure for all the other
        // rows of the layout.
        const uint32_t erase = chip.eraseSize;
        SCOPED_TRACE("layout " + std::to_string(e.id));
        // This has to end the test, since the aligned check below divides by the erase size.
        ASSERT_NE(erase, 0u);
        // A power of two has a single bit set, so taking away one clears it and sets all the lower
        // bits: 0x20000 & 0x1ffff is 0.
        EXPECT_EQ(erase & (erase - 1), 0u);
        // Either a size or a name makes a row present, so a half-filled row is not skipped but
        // fails one of the checks for name and size below.
        auto present = [](const PartitionRow& r) { return r.size != 0 || r.name[0] != '\0'; };
        // Both the start and the length must be whole blocks. The bootlogo_non.gz row of layout 2
        // is not aligned: 0x4b000 % 0x10000 leaves 0xb000, and its size of 0x5000 is less than one
        // block.
        auto aligned = [erase](const PartitionRow& r) { return r.offset % erase == 0 && r.size % erase == 0; };
        // A whole-device row of size 0, as on board 5, passes as well, since 0 is a multiple of
        // any block size.
        EXPECT_TRUE(aligned(chip));
        for (unsigned i = 1; i < PLATFORM_LAYOUT_ROWS; ++i) {
            const PartitionRow& r = l.rows[i];
            if (!present(r)) continue;
            SCOPED_TRACE("row " + std::to_string(i) + " " + r.name);
            EXPECT_NE(r.name[0], '\0');
            // A zero in the last byte means that even the longest name is terminated within its
            // array.
            EXPECT_EQ(r.name[sizeof r.name - 1], '\0');
            EXPECT_NE(r.size, 0u);
            EXPECT_EQ(r.eraseSize, erase);
            EXPECT_TRUE(r.flag == 0 || r.flag == 1) << r.flag;
            if (chip.size != 0) {
                EXPECT_TRUE(Inside(r, chip));
            }
            // Set when some other, aligned row holds this one completely; it matters only for a
            // row that is itself off the block boundaries.
            bool inAligned = false;
            for (unsigned j = 1; j < PLATFORM_LAYOUT_ROWS; ++j) {
                const PartitionRow& o = l.rows[j];
                if (j == i || !present(o)) continue;
                // Only two aligned rows have to be apart. A small logo area shares its block with
                // the environment on purpose, so a pair with an unaligned row is left to the check
                // after the loop.
                if (aligned(r) && aligned(o)) {
                    EXPECT_FALSE(Overlap(r, o)) << "with row " << j << " " << o.name;
                }
                if (aligned(o) && Inside(r, o)) inAligned = true;
            }
            if (!aligned(r)) {
                EXPECT_TRUE(inAligned) << "off the erase blocks and inside no aligned row";
            }
        }
    }
}

} // namespace
