// The flash unlock at the end of an update on a NOR recorder (platform 3).
#include "front/driver.h"

#include <gtest/gtest.h>

#include "driver_fixture.h"

namespace {

using UnlockTest = drivertest::DriverTest;

TEST_F(UnlockTest, NorFlashIsUnlockedWhole)
{
    unlink(drivertest::StatePath("unlocked").c_str());
    UPDATE_UnlockFlash();
    EXPECT_TRUE(testsupport::Contains(Log(), "unlock flash success!")) << Log();
    // One request, for the whole chip from its first byte, as the simulated
    // flash granted it (nor3: 33 MiB).
    EXPECT_EQ(testsupport::ReadFile(drivertest::StatePath("unlocked")), "mtd0 0x0 0x2100000\n");
}

} // namespace
