// The whole-update rule the worker, the installation and the driver's
// summary share.
#include "base/request.h"

#include <gtest/gtest.h>

namespace {

TEST(WholeUpdate, EverySupportedWholeKindAndNoOther)
{
    struct Case {
        uint32_t supported;
        uint32_t updateType;
        bool whole;
    };
    const Case cases[] = {
        {0x0a3, 0x0a3, true},
        {0x0a3, 0x0e3, true},  // the first-stage bit is no kind of "all"
        {0x0a3, 0x023, false}, // OEM supported but not asked for
        {0x023, 0x023, true},  // a platform without OEM: "all" is its share
        {0x023, 0x0a3, false}, // a whole kind the platform lacks
        {0xfff, 0x8a3, true},  // kinds outside "all" do not count
        {0x0a3, 0x003, false},
        {0x0a3, 0x000, false},
        {0x000, 0x000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UPDATE_IsWholeUpdate(c.supported, c.updateType), c.whole)
            << std::hex << c.supported << " " << c.updateType;
    }
}

} // namespace
