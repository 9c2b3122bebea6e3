/*
 * Checks three pieces of the environment update on plain values, without touching a flash device:
 * whether a rewrite is needed, which block length a package version asks for, and the CRC-32. The
 * decision runs through one table, and each case is judged by the return value and by the text its
 * own call added to the log. The length and CRC tests need neither the scratch directory nor the
 * log.
 */
#include "custom/env.h"

#include <gtest/gtest.h>

#include <string>

#include "test_dir.h"

namespace {

// The first 15 characters, up to H07, are what counts; the tail shows that text behind them is
// ignored. kInnerB ends exactly at its 15th character.
constexpr const char* kInnerA = "MXLBQ410T002H07-2019";
constexpr const char* kInnerB = "WPKSQ410T001H11";
constexpr const char* kBoard = "HUB-K700-M16";

struct DecisionCase {
    const char* what;
    const char* inner;
    const char* board;
    const char* rev;
    const char* pub;
    int need;
    const char* message; // nullptr: nothing logged
};

class EnvDecisionTest : public ScratchDirTest {};

TEST_F(EnvDecisionTest, DecisionTable)
{
    // A package below V1.22.15 needs the rewrite whatever the boot loader, hence RV99 in those
    // rows. From V1.22.15 on the revision decides: 57 gives 1, 58 gives 0.
    const DecisionCase cases[] = {
        {"other device", "MXLBQ410T002H08", kBoard, "RV10", "V1.21.00", 0, nullptr},
        {"prefix needs all 15 characters", "MXLBQ410T002H0", kBoard, "RV10", "V1.21.00", 0, nullptr},
        {"first prefix, old package", kInnerA, kBoard, "RV99", "V1.21.99", 1, "Image need to update env"},
        {"second prefix, old package", kInnerB, kBoard, "RV99", "V1.22.14", 1, "Image need to update env"},
        {"excluded board A1", kInnerA, "HUB-K700-M24+A1-X", "RV10", "V1.21.00", 0, nullptr},
        {"excluded board A2", kInnerB, "HUB-K700-M24+A2-X", "RV10", "V1.21.00", 0, nullptr},
        {"board must match exactly", kInnerA, "HUB-K700-M24+A1-X2", "RV99", "V1.21.00", 1, "Image need to update env"},
        {"at threshold, old boot loader", kInnerA, kBoard, "RV57", "V1.22.15", 1, "Local need to update env"},
        {"at threshold, boot loader at 58", kInnerA, kBoard, "RV58", "V1.22.15", 0, nullptr},
        {"at threshold, boot loader above", kInnerA, kBoard, "RV59", "V1.22.15", 0, nullptr},
        {"above threshold in second pair", kInnerA, kBoard, "RV58", "V1.22.16", 0, nullptr},
        {"above threshold in first pair", kInnerA, kBoard, "RV57", "V1.23.00", 1, "Local need to update env"},
        {"3 beats 22 whatever follows", kInnerA, kBoard, "RV58", "V1.3", 0, nullptr},
        {"2 then the end is below 22", kInnerA, kBoard, "RV99", "V1.2", 1, "Image need to update env"},
        {"five characters are below", kInnerA, kBoard, "RV99", "V1.22", 1, "Image need to update env"},
        {"empty package version", kInnerA, kBoard, "RV99", "", 1, "Image need to update env"},
        {"unreadable revision compares above 58", kInnerA, kBoard, "Unknown", "V1.22.15", 0, nullptr},
        {"short revision compares below 58", kInnerA, kBoard, "R", "V1.22.15", 1, "Local need to update env"},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The log grows over the whole loop, so only text behind this mark belongs to the case.
        size_t before = Log().size();
        EXPECT_EQ(UPDATE_NeedUpdateEnvFor(c.inner, c.board, c.rev, c.pub), c.need);
        std::string logged = Log().substr(before);
        if (c.message == nullptr) {
            EXPECT_EQ(logged, "");
        } else {
            // The bracket and the newline pin both ends, so the message must be all that follows
            // the line's prefix.
            EXPECT_NE(logged.find(std::string("]") + c.message + "\n"), std::string::npos) << logged;
        }
    }
}

TEST(EnvLength, FollowsThePackageVersion)
{
    // Parts compare as numbers: 3 is above 22, while V1.22 lacks a third part and counts as below
    // V1.22.15.
    EXPECT_EQ(UPDATE_EnvLength("V1.22.15"), 0x20000u);
    EXPECT_EQ(UPDATE_EnvLength("V1.22.99"), 0x20000u);
    EXPECT_EQ(UPDATE_EnvLength("V1.3"), 0x20000u);
    EXPECT_EQ(UPDATE_EnvLength("V1.22.14"), 0x80000u);
    EXPECT_EQ(UPDATE_EnvLength("V1.22"), 0x80000u);
    EXPECT_EQ(UPDATE_EnvLength("V1.21.99"), 0x80000u);
}

TEST(Crc32, StandardValueAndContinuation)
{
    const char* check = "123456789";
    const auto* bytes = reinterpret_cast<const unsigned char*>(check);
    EXPECT_EQ(UPDATE_Crc32(0, bytes, 9), 0xCBF43926u);
    // The first result is the seed for the remaining five bytes, so a CRC taken in pieces equals
    // one taken in a single run.
    EXPECT_EQ(UPDATE_Crc32(UPDATE_Crc32(0, bytes, 4), bytes + 4, 5), 0xCBF43926u);
    EXPECT_EQ(UPDATE_Crc32(0, bytes, 0), 0u);
}

} // namespace
