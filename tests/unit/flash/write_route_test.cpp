// The writer's choice of route, for every kind of target the profiles have.
#include "flash/writer.h"
#include "base/platform.h"

#include <gtest/gtest.h>

namespace {

PlatformProfile Profile()
{
    PlatformProfile p{};
    p.flashKind = PLATFORM_FLASH_NAND;
    p.slots[PLATFORM_SLOT_UBOOT].device = "/dev/mtd1";
    p.slots[PLATFORM_SLOT_CONFIG].device = "/dev/mtd3";
    p.slots[PLATFORM_SLOT_KERNEL].device = "/dev/mtd4";
    p.slots[PLATFORM_SLOT_PROGRAM].device = "/dev/mtd5";
    p.slots[PLATFORM_SLOT_ACTIVEX].device = "/dev/mtd6";
    p.slots[PLATFORM_SLOT_SLAVE_PROGRAM].device = "/dev/mtd12";
    p.slots[PLATFORM_SLOT_TVCONFIG].device = "/dev/mtd13";
    return p;
}

constexpr RootFs kUbi{};
constexpr RootFs kYaffs2{true, false, false};
constexpr RootFs kJffs2{false, true, false};
constexpr RootFs kSquashfs{false, false, true};

TEST(WriteRoute, FromFlashRootFileSystemSlotAndEntryPoint)
{
    struct Case {
        uint32_t flashKind;
        bool fromPackage;
        RootFs rootFs;
        const char* device;
        WriteRoute route;
    };
    constexpr uint32_t nor = PLATFORM_FLASH_NOR;
    constexpr uint32_t nand = PLATFORM_FLASH_NAND;
    const Case cases[] = {
        // NOR: the configuration erased, everything else copied.
        {nor, true, kUbi, "/dev/mtd3", WriteRoute::NorErase},
        {nor, false, kYaffs2, "/dev/mtd3", WriteRoute::NorErase},
        {nor, true, kUbi, "/dev/mtd1", WriteRoute::NorCopy},
        {nor, false, kUbi, "/dev/mtd5", WriteRoute::NorCopy},
        // The configuration: emptied on a UBI-style system, erased elsewhere.
        {nand, true, kUbi, "/dev/mtd3", WriteRoute::RuntimeReset},
        {nand, true, kYaffs2, "/dev/mtd3", WriteRoute::NandErase},
        {nand, true, kSquashfs, "/dev/mtd3", WriteRoute::NandErase},
        {nand, false, kUbi, "/dev/mtd3", WriteRoute::NandErase},
        // Boot-like targets exist for package writes on UBI-style systems only.
        {nand, true, kUbi, "/dev/mtd1", WriteRoute::NandBootLoader},
        {nand, true, kJffs2, "/dev/mtd1", WriteRoute::NandPadded},
        {nand, false, kUbi, "/dev/mtd1", WriteRoute::NandPadded},
        {nand, true, kUbi, "/dev/mtd13", WriteRoute::UbiVolume},
        {nand, true, kSquashfs, "/dev/mtd13", WriteRoute::NandPadded},
        {nand, false, kUbi, "/dev/mtd13", WriteRoute::NandPadded},
        // Program-like targets: on a yaffs2 root, and always for single images.
        {nand, true, kYaffs2, "/dev/mtd5", WriteRoute::NandOob},
        {nand, true, kYaffs2, "/dev/mtd6", WriteRoute::NandOob},
        {nand, true, kUbi, "/dev/mtd5", WriteRoute::NandPadded},
        {nand, true, kJffs2, "/dev/mtd6", WriteRoute::NandPadded},
        {nand, false, kUbi, "/dev/mtd6", WriteRoute::NandOob},
        // Everything else, the slave board's partitions included.
        {nand, true, kYaffs2, "/dev/mtd4", WriteRoute::NandPadded},
        {nand, true, kUbi, "/dev/mtd12", WriteRoute::NandPadded},
        {nand, false, kUbi, "/dev/mtd9", WriteRoute::NandPadded},
    };
    const PlatformProfile profile = Profile();
    for (const Case& c : cases) {
        EXPECT_EQ(UPDATE_ChooseWriteRoute(profile, c.flashKind, c.fromPackage, c.rootFs, c.device), c.route)
            << c.device << " flash " << c.flashKind << " package " << c.fromPackage << " yaffs2 " << c.rootFs.yaffs2
            << " jffs2 " << c.rootFs.jffs2 << " squashfs " << c.rootFs.squashfs;
    }
}

// A slot the platform does not have names no device, not even an empty one.
TEST(WriteRoute, MissingSlotMatchesNothing)
{
    PlatformProfile profile = Profile();
    profile.slots[PLATFORM_SLOT_CONFIG].device = nullptr;
    profile.slots[PLATFORM_SLOT_UBOOT].device = nullptr;
    EXPECT_EQ(UPDATE_ChooseWriteRoute(profile, PLATFORM_FLASH_NOR, true, kUbi, ""), WriteRoute::NorCopy);
    EXPECT_EQ(UPDATE_ChooseWriteRoute(profile, PLATFORM_FLASH_NAND, true, kUbi, ""), WriteRoute::NandPadded);
}

} // namespace
