// The flash unlock at the end of an update on a NOR recorder (platform 3).
#include "front/driver.h"

#include <gtest/gtest.h>

#include "driver_fixture.h"

namespace {

using UnlockTest = drivertest::DriverTest;

TEST_F(UnlockTest, NorFlashIsUnlockedWhole)
{
    UPDATE_UnlockFlash();
    EXPECT_TRUE(testsupport::Contains(Log(), "unlock flash success!")) << Log();
}

} // namespace
