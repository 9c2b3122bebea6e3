// Every profile of the simulated recorder against the built-in tables of the
// platform it stands for: a profile that drifts from its layout would let the
// device scenarios pass on a map no board has.
#include "base/platform.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "profile.h"
#include "slot_roles.h"

namespace {

namespace fs = std::filesystem;

struct Loaded {
    std::string text; // the device files' bodies point into it
    SimProfile profile{};
    std::string error;
};

// The profile as the recorder reads it: expanded by recorder-profile, parsed
// by the one parser.
std::unique_ptr<Loaded> Load(const std::string& name)
{
    auto out = std::make_unique<Loaded>();
    const std::string command = std::string(RECORDER_PROFILE_TOOL) +
                                " normalize --profiles " UPDATE_SOURCE_DIR "/sim/profiles " + name + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        out->error = "popen failed";
        return out;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out->text.append(buf, n);
    int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out->error = out->text;
        return out;
    }
    SimParse ps{};
    if (SimProfileParse(&ps, &out->profile, name.c_str(), out->text.data(), out->text.size(), 0) != 0 ||
        SimProfileFinish(&ps, &out->profile) != 0)
        out->error = ps.error;
    return out;
}

const SimMtd* Mtd(const SimProfile& p, const char* device)
{
    int n = SimMtdNumber(device);
    return n >= 0 && n < SIM_MAX_MTDS && p.mtds[n].present ? &p.mtds[n] : nullptr;
}

std::string Hex(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof text, "%#x", v);
    return text;
}

// A profile stands for one platform: its flash kind and erase block; /dev/mtd0
// the whole chip, /dev/mtd2 and /dev/mtd7 the boot environment's copies; and
// every partition an installation step of that platform reaches, under the
// name its layout row gives. On NOR the images go through /dev/mtd0 at their
// flash offsets, so each of those partitions has its row's offset and size
// exactly and the chip holds the whole layout; the NAND profiles scale the
// layout down (nand8) or keep it (nand8-large), never up.
TEST(SimProfiles, AgreeWithTheLayoutOfTheirPlatform)
{
    unsigned seen = 0;
    for (const fs::directory_entry& f : fs::directory_iterator(UPDATE_SOURCE_DIR "/sim/profiles")) {
        const std::string name = f.path().filename().string();
        ASSERT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << name;
        SCOPED_TRACE("profile " + name);
        ++seen;
        auto loaded = Load(name);
        ASSERT_EQ(loaded->error, "");
        const SimProfile& sim = loaded->profile;
        const PlatformProfileEntry* pe = PLATFORM_FindProfile(static_cast<uint32_t>(sim.platform));
        const PartitionLayoutEntry* le = PLATFORM_FindLayout(static_cast<uint32_t>(sim.platform));
        ASSERT_NE(pe, nullptr) << "platform " << sim.platform;
        ASSERT_NE(le, nullptr) << "platform " << sim.platform;
        const PlatformProfile& profile = *pe->profile;
        const PartitionLayout& layout = *le->layout;

        const SimMtd* whole = Mtd(sim, "/dev/mtd0");
        ASSERT_NE(whole, nullptr);
        const SimChip& chip = sim.chips[whole->chip];
        EXPECT_EQ(whole->offset, 0u);
        EXPECT_EQ(whole->size, chip.size);
        EXPECT_EQ(chip.nand != 0, profile.flashKind != PLATFORM_FLASH_NOR);
        EXPECT_EQ(Hex(chip.erasesize), Hex(layout.rows[0].eraseSize));
        EXPECT_NE(Mtd(sim, "/dev/mtd2"), nullptr);
        EXPECT_NE(Mtd(sim, "/dev/mtd7"), nullptr);
        if (profile.flashKind == PLATFORM_FLASH_NOR) {
            EXPECT_GE(chip.size, layout.rows[0].offset + layout.rows[0].size);
        }

        for (const SlotRole& r : kSlotRoles) {
            if (!Reachable(profile, layout, r)) continue;
            const ImageSlot& slot = profile.slots[r.slot];
            const PartitionRow& row = layout.rows[r.row];
            SCOPED_TRACE("slot " + std::to_string(r.slot) + " " + row.name);
            ASSERT_NE(slot.device, nullptr);
            const SimMtd* m = Mtd(sim, slot.device);
            ASSERT_NE(m, nullptr) << slot.device;
            EXPECT_EQ(m->chip, whole->chip);
            EXPECT_STREQ(m->name, row.name);
            EXPECT_EQ(m->offset % chip.erasesize, 0u);
            EXPECT_EQ(m->size % chip.erasesize, 0u);
            if (profile.flashKind == PLATFORM_FLASH_NOR) {
                EXPECT_EQ(Hex(m->offset), Hex(row.offset));
                EXPECT_EQ(Hex(m->size), Hex(row.size));
            } else {
                EXPECT_LE(m->size, row.size);
            }
        }
    }
    EXPECT_GE(seen, 4u) << "nand8, ubi8, nor3, nand8-large at least";
}

} // namespace
