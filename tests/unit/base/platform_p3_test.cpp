/*
 * Checks that PLATFORM_Init binds profile 3 together with layout 3: the bound profile is compared
 * with the directory entry found by id, its layout pointer with the layout lookup, while directory
 * entry 8 must stay without a layout.
 */
#include "base/platform.h"

#include <gtest/gtest.h>

namespace {

TEST(Platform3, InitBindsTheNorBoard)
{
    const PlatformProfile* profile = nullptr;
    ASSERT_EQ(PLATFORM_Init(&profile), 0);
    ASSERT_NE(profile, nullptr);
    const PlatformProfileEntry* three = PLATFORM_FindProfile(3);
    ASSERT_NE(three, nullptr);
    ASSERT_NE(PLATFORM_FindLayout(3), nullptr);
    EXPECT_EQ(profile->imageMask, three->profile->imageMask);
    EXPECT_EQ(profile->slots[PLATFORM_SLOT_SLAVE_KERNEL].device,
              three->profile->slots[PLATFORM_SLOT_SLAVE_KERNEL].device);
    EXPECT_EQ(profile->layout, PLATFORM_FindLayout(3)->layout);
    EXPECT_EQ(profile->flashKind, 1u);
    ASSERT_NE(profile->layout, nullptr);
    EXPECT_EQ(profile->layout->rows[10].size, 0x300000u);
    EXPECT_EQ(PLATFORM_FindProfile(8)->profile->layout, nullptr);
}

} // namespace
