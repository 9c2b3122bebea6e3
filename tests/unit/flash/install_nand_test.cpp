// The installation sequence of one call on the platform-8 recorder (NAND,
// yaffs2 root): order, milestones, the package check and the failure codes.
#include "install_fixture.h"

namespace installtest {
namespace {

// Rows of platform 8's package table.
constexpr uint32_t kRowUboot = 0;
constexpr uint32_t kRowKernel = 3;
constexpr uint32_t kRowProgram = 4;
constexpr uint32_t kRowActivex = 5;

constexpr const char* kAllMilestones = "60657080859095";

class InstallNand : public InstallTest {
protected:
    Package ThreeImages(const std::string& path)
    {
        kernel_ = ImageData(300000, 1);
        program_ = ImageData(500001, 2);
        activex_ = ImageData(70000, 3);
        return WritePackage(path, {{kRowKernel, "uImage", kernel_},
                                   {kRowProgram, "program.img", program_},
                                   {kRowActivex, "activex.img", activex_},
                                   {kRowUboot, "u-boot.bin", ImageData(4000, 4)}});
    }
    // One direct call of mask: its result, and the milestones it published.
    struct Outcome {
        int result;
        std::string rates;
    };
    Outcome InstallMask(const Package& pkg, uint32_t mask)
    {
        UpdateRequest req{};
        req.UpdateType = static_cast<uint16_t>(mask);
        InstallContext ctx = Context(req, pkg, mask, "Any.bin");
        RelaunchLink link{};
        RateHistory rates;
        const int result = UPDATE_InstallPackage(&ctx, &link);
        return {result, rates.Take()};
    }
    std::string kernel_, program_, activex_;
};

// The whole-update set of platform 8 writes kernel, program and ActiveX in
// that order, passes every milestone, and provides the flash applets from an
// updater left at /tmp/update.
TEST_F(InstallNand, WholeUpdateWritesKernelProgramActivexInOrder)
{
    ASSERT_EQ(symlink(UPDATE_BINARY_DIR "/update", "/tmp/update"), 0);
    ASSERT_EQ(mkdir("/tmp/oem", 0755), 0);
    WriteFile("/tmp/oem/left-over", "x");
    Package pkg = ThreeImages(dir_.Path("Program.bin"));
    UpdateRequest req{};
    req.UpdateType = UPDATE_TYPE_ALL;
    InstallContext ctx = Context(req, pkg, UPDATE_TYPE_ALL);
    RelaunchLink link{};
    link.linked = 7;

    RateHistory rates;
    EXPECT_EQ(UPDATE_InstallPackage(&ctx, &link), 0);
    EXPECT_EQ(rates.Take(), kAllMilestones);
    EXPECT_EQ(link.linked, 0);

    EXPECT_EQ(ReadDevice("/dev/mtd4", kernel_.size()), kernel_);
    EXPECT_EQ(ReadDevice("/dev/mtd5", program_.size()), program_);
    EXPECT_EQ(ReadDevice("/dev/mtd6", activex_.size()), activex_);
    char target[64] = {};
    EXPECT_GT(readlink(UPDATE_UPDATER_PATH, target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/tmp/update");
    EXPECT_FALSE(Exists("/tmp/oem"));

    const std::string log = Log();
    EXPECT_TRUE(InOrder(log, {"rm oem ", "customization length: 0.", "update uImage......",
                              "read FileName:uImage, FileLength:300000, FileOffset: 4096, FlashOffset:0",
                              "mtd:/dev/mtd4", "update program......", "mtd:/dev/mtd5",
                              "update web oem activex & logo......", "mtd:/dev/mtd6"}));
    EXPECT_EQ(log.find("u-boot"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

// The package is checked again before anything else; a forced call skips
// the CRC. Only the OEM kind is asked for, which writes no partition.
TEST_F(InstallNand, PackageCrcIsCheckedUnlessForced)
{
    struct Case {
        uint16_t force;
        int result;
        const char* rates;
        bool packageKept;
    };
    for (const Case& c : {Case{0, -4, "", false}, Case{1, 0, kAllMilestones, true}}) {
        SCOPED_TRACE(c.force);
        ClearLog();
        MakeExecutable(UPDATE_UPDATER_PATH, "#!/bin/sh\necho \"$*\" >> " + dir_.Path("busybox.calls") + "\n");
        Package pkg = ThreeImages(UPDATE_PACKAGE_PATH);
        pkg.crc ^= 0x100;
        UpdateRequest req{};
        req.UpdateType = UPDATE_TYPE_OEM;
        req.ForceFlag = c.force;
        InstallContext ctx = Context(req, pkg, UPDATE_TYPE_OEM, "Oem.bin");
        RelaunchLink link{};

        RateHistory rates;
        EXPECT_EQ(UPDATE_InstallPackage(&ctx, &link), c.result);
        EXPECT_EQ(rates.Take(), c.rates);
        EXPECT_EQ(Exists(UPDATE_PACKAGE_PATH), c.packageKept);
        EXPECT_EQ(BusyboxCalls(), "");
        const std::string log = Log();
        EXPECT_EQ(log.find("update check crc failed.") != std::string::npos, c.result == -4) << log;
        EXPECT_EQ(log.find("rm oem ") != std::string::npos, c.result == 0) << log;
        unlink(UPDATE_UPDATER_PATH);
    }
}

// A failed kernel or boot-loader write ends the call with the writer's
// result before the next milestone; a failed ActiveX write or configuration
// erase does not reach the result and the later steps still run.
TEST_F(InstallNand, FailedWritesAndTheStepsThatIgnoreThem)
{
    struct Case {
        const char* failDevice;
        uint32_t mask;
        int result;
        const char* rates;
        std::vector<std::string> logged;
        const char* erases; // the erase calls made, in order
    };
    const Case cases[] = {
        {"/dev/mtd4", 0x23, 3, "", {"update uImage......", "update uImage failed."}, "/dev/mtd4 "},
        {"/dev/mtd6", 0x23, 0, kAllMilestones,
         {"update uImage......", "update program......", "update web oem activex & logo......", "Erase flash failed."},
         "/dev/mtd4 /dev/mtd5 /dev/mtd6 "},
        {"/dev/mtd1", 0x24, 3, "60657080", {"update web oem activex & logo......", "loading u-boot.bin....",
                                            "update uboot failed."},
         "/dev/mtd6 /dev/mtd1 "},
        {"/dev/mtd3", 0x8, 0, kAllMilestones,
         {"remount config mtd as read-only", "loading config....", "Erase flash failed."}, "/dev/mtd3 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failDevice);
        ClearLog();
        FailingEraseBusybox(c.failDevice);
        const Outcome out = InstallMask(ThreeImages(dir_.Path("Program.bin")), c.mask);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.rates, c.rates);
        EXPECT_TRUE(InOrder(Log(), c.logged));

        EXPECT_EQ(BusyboxErases(), c.erases);
        unlink(dir_.Path("busybox.calls").c_str());
        unlink(UPDATE_UPDATER_PATH);
    }
}

// The customisation package is applied by any call without the boot loader,
// and a failed application does not reach the result; a call that cannot
// extract it ends with -1 before any partition is erased.
TEST_F(InstallNand, CustomisationPackageStep)
{
    constexpr uint32_t kRowCustom = 10; // ActiveX row 5 + 5
    const std::string custom = ImageData(3000, 11); // no zip archive: unzip refuses it
    struct Case {
        const char* name;
        uint32_t mask;
        bool zipIsDirectory;
        int result;
        const char* rates;
        bool applied;
        const char* logged;
        const char* erases;
    };
    const Case cases[] = {
        {"OEM", UPDATE_TYPE_OEM, false, 0, kAllMilestones, true, "load custom failed.", ""},
        {"boot loader", UPDATE_TYPE_UBOOT, false, 0, kAllMilestones, false, "loading u-boot.bin....", "/dev/mtd1 "},
        {"archive not extracted", UPDATE_TYPE_KERNEL, true, -1, "", false, "update unpack custom file failed.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        testsupport::RemoveTree(UPDATE_CUSTOM_ZIP_PATH);
        if (c.zipIsDirectory) {
            ASSERT_EQ(mkdir(UPDATE_CUSTOM_ZIP_PATH, 0755), 0);
        }
        FailingEraseBusybox("/dev/none");
        Package pkg = WritePackage(dir_.Path("Program.bin"), {{kRowKernel, "uImage", ImageData(4000, 12)},
                                                              {kRowUboot, "u-boot.bin", ImageData(4000, 13)},
                                                              {kRowCustom, "custom.zip", custom}});
        const Outcome out = InstallMask(pkg, c.mask);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.rates, c.rates);
        const std::string log = Log();
        EXPECT_TRUE(InOrder(log, {"customization length: 3000.", c.logged}));
        EXPECT_EQ(log.find("update UPDATE_LoadCustom.") != std::string::npos, c.applied) << log;
        if (!c.zipIsDirectory) {
            EXPECT_EQ(Exists(UPDATE_CUSTOM_ZIP_PATH), c.applied);
            if (c.applied) {
                EXPECT_TRUE(ReadFile(UPDATE_CUSTOM_ZIP_PATH) == custom);
            }
        }
        EXPECT_EQ(BusyboxErases(), c.erases);
        unlink(dir_.Path("busybox.calls").c_str());
        unlink(UPDATE_UPDATER_PATH);
    }
    testsupport::RemoveTree(UPDATE_CUSTOM_ZIP_PATH);
}

// An image the package does not carry is not written: its partition is
// neither erased nor overwritten.
TEST_F(InstallNand, AbsentImageLeavesItsPartitionAlone)
{
    LinkBusybox();
    const std::string kernel = ImageData(200000, 9);
    Package first = WritePackage(dir_.Path("Program.bin"), {{kRowKernel, "uImage", kernel}});
    UpdateRequest req{};
    req.UpdateType = UPDATE_TYPE_KERNEL;
    InstallContext ctx = Context(req, first, UPDATE_TYPE_KERNEL, "uImage.bin");
    RelaunchLink link{};
    ASSERT_EQ(UPDATE_InstallPackage(&ctx, &link), 0);

    Package second = WritePackage(dir_.Path("Program.bin"), {{kRowProgram, "program.img", ImageData(5000, 10)}});
    ctx = Context(req, second, UPDATE_TYPE_KERNEL, "uImage.bin");
    RateHistory rates;
    EXPECT_EQ(UPDATE_InstallPackage(&ctx, &link), 0);
    EXPECT_EQ(rates.Take(), kAllMilestones);
    EXPECT_EQ(ReadDevice("/dev/mtd4", kernel.size()), kernel);
    EXPECT_TRUE(InOrder(Log(), {"update uImage......", "no image for /dev/mtd4 in the package, nothing written."}));
}

} // namespace
} // namespace installtest
