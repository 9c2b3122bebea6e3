/*
 * Checks that PLATFORM_Init hands out the profile and layout found under number 3, and that the
 * profile for number 8 has no layout.
 */
#include "base/platform.h"

#include <gtest/gtest.h>

namespace {

TEST(Platform3, InitBindsTheNorBoard)
{
    const PlatformProfile* profile = nullptr;
    ASSERT_EQ(PLATFORM_Init(&profile), 0);
    EXPECT_EQ(profile, PLATFORM_FindProfile(3)->profile);
    EXPECT_EQ(profile->layout, PLATFORM_FindLayout(3)->layout);
    EXPECT_EQ(profile->flashKind, 1u);
    EXPECT_EQ(profile->layout->rows[10].size, 0x300000u);
    EXPECT_EQ(PLATFORM_FindProfile(8)->profile->layout, nullptr);
}

} // namespace
