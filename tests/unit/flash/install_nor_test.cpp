// The installation sequence on the platform-3 recorder (NOR, with the
// partitions of a second board): the slave images follow the main ones.
#include "install_fixture.h"

#include <chrono>

namespace installtest {
namespace {

struct Part {
    uint32_t row;        // in platform 3's package table
    const char* device;  // read back through
    uint32_t flashOffset; // layout 3
};
constexpr Part kUboot{0, "/dev/mtd1", 0x0};
constexpr Part kKernel{3, "/dev/mtd4", 0x270000};
constexpr Part kProgram{4, "/dev/mtd5", 0x570000};
constexpr Part kSlaveUboot{11, "/dev/mtd9", 0x16e0000};
constexpr Part kSlaveKernel{12, "/dev/mtd10", 0x1700000};
constexpr Part kSlaveProgram{13, "/dev/mtd11", 0x1a00000};

class InstallNor : public InstallTest {
protected:
    Package Images(const std::vector<Part>& parts, size_t seed)
    {
        std::vector<Image> images;
        data_.clear();
        for (const Part& p : parts) {
            data_.push_back(ImageData(20000 + 1111 * seed, seed));
            ++seed;
            images.push_back({p.row, p.device, data_.back(), p.flashOffset});
        }
        return WritePackage(dir_.Path("Program.bin"), images);
    }
    std::vector<std::string> data_;
};

// What a package gives each kind to do, and what an installation records as
// written: a second-board image is enough for its main kind, the
// configuration needs no image, a customisation serves the OEM and boot logo.
TEST_F(InstallNor, KindsWithAnImageAndKindsWritten)
{
    constexpr uint32_t kAllKinds = 0xfbf; // every kind, without the first-stage mark
    struct Case {
        std::vector<Part> parts;
        uint32_t found;
    } cases[] = {
        {{kSlaveKernel}, UPDATE_TYPE_CONFIG | UPDATE_TYPE_KERNEL | UPDATE_TYPE_SLAVE_KERNEL},
        {{kUboot, kProgram}, UPDATE_TYPE_CONFIG | UPDATE_TYPE_UBOOT | UPDATE_TYPE_PROGRAM},
        {{{8, "-", 0}}, UPDATE_TYPE_CONFIG}, // the updater alone
        {{{10, "-", 0}}, UPDATE_TYPE_CONFIG | UPDATE_TYPE_OEM | UPDATE_TYPE_BOOTLOGO}, // the customisation
    };
    for (const Case& c : cases) {
        Package pkg = Images(c.parts, 3);
        EXPECT_EQ(UPDATE_KindsWithImage(kAllKinds, &pkg.table), c.found) << c.parts[0].row;
        EXPECT_EQ(UPDATE_KindsWithImage(UPDATE_TYPE_KERNEL | UPDATE_TYPE_ACTIVEX, &pkg.table),
                  c.found & UPDATE_TYPE_KERNEL);
    }

    LinkBusybox();
    Package pkg = Images({kKernel, kSlaveKernel}, 4);
    UpdateRequest req{};
    req.UpdateType = UPDATE_TYPE_KERNEL | UPDATE_TYPE_ACTIVEX;
    InstallContext ctx = Context(req, pkg, req.UpdateType, "Any.bin");
    RelaunchLink link{};
    const uint32_t before = UPDATE_WrittenKinds();
    EXPECT_EQ(UPDATE_InstallPackage(&ctx, &link), 0);
    EXPECT_EQ(UPDATE_WrittenKinds() & ~before, UPDATE_TYPE_KERNEL);
    EXPECT_TRUE(InOrder(Log(), {"no image for /dev/mtd6 in the package, nothing written."}));
}

// Kernel, program and boot loader bring their second-board images with
// them; each reads back through its own partition.
TEST_F(InstallNor, MainImagesBringTheirSlaveImages)
{
    LinkBusybox();
    const std::vector<Part> parts = {kUboot, kKernel, kProgram, kSlaveUboot, kSlaveKernel, kSlaveProgram};
    Package pkg = Images(parts, 1);
    UpdateRequest req{};
    req.UpdateType = 0x7;
    InstallContext ctx = Context(req, pkg, 0x7, "Any.bin");
    RelaunchLink link{};

    RateHistory rates;
    EXPECT_EQ(UPDATE_InstallPackage(&ctx, &link), 0);
    EXPECT_EQ(rates.Take(), "60657080859095");
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(ReadDevice(parts[i].device, data_[i].size()), data_[i]) << parts[i].device;
    }
    EXPECT_TRUE(InOrder(Log(), {"update uImage......", "update program......", "loading u-boot.bin....",
                                "update slave uImage......", "update slave program......",
                                "loading slave u-boot.bin...."}));
}

// A slave kind alone writes only the second board's partition.
TEST_F(InstallNor, SlaveKindAloneLeavesTheMainPartitionAlone)
{
    LinkBusybox();
    Package first = Images({kKernel, kSlaveKernel}, 10);
    const std::string mainKernel = data_[0];
    UpdateRequest req{};
    req.UpdateType = UPDATE_TYPE_KERNEL;
    InstallContext ctx = Context(req, first, UPDATE_TYPE_KERNEL, "uImage.bin");
    RelaunchLink link{};
    ASSERT_EQ(UPDATE_InstallPackage(&ctx, &link), 0);

    Package second = Images({kKernel, kSlaveKernel}, 20);
    req.UpdateType = UPDATE_TYPE_SLAVE_KERNEL;
    ctx = Context(req, second, UPDATE_TYPE_SLAVE_KERNEL, "SlaveKernel.bin");
    EXPECT_EQ(UPDATE_InstallPackage(&ctx, &link), 0);
    EXPECT_EQ(ReadDevice(kKernel.device, mainKernel.size()), mainKernel);
    EXPECT_EQ(ReadDevice(kSlaveKernel.device, data_[1].size()), data_[1]);
    const std::string log = Log();
    EXPECT_EQ(log.rfind("update uImage......"), log.find("update uImage......")) << log;
}

// A failed slave write returns the writer's result after the main kernel
// was written, before the slave milestone. Waits for the writer's real
// pauses between its ten tries.
TEST_F(InstallNor, FailedSlaveWriteEndsTheCallAfterTheMainKernel)
{
    const std::string slaveOffset = std::to_string(kSlaveKernel.flashOffset);
    MakeExecutable(UPDATE_UPDATER_PATH, "#!/bin/sh\ncase \"$*\" in *\" -o " + slaveOffset +
                                            " \"*) exit 1;; esac\nexec " UPDATE_BINARY_DIR "/update \"$@\"\n");
    Package pkg = Images({kKernel, kSlaveKernel}, 30);
    UpdateRequest req{};
    req.UpdateType = UPDATE_TYPE_KERNEL;
    InstallContext ctx = Context(req, pkg, UPDATE_TYPE_KERNEL, "uImage.bin");
    RelaunchLink link{};

    RateHistory rates;
    EXPECT_EQ(UPDATE_InstallPackage(&ctx, &link), -1);
    EXPECT_EQ(rates.Take(), "6065708085");
    EXPECT_EQ(ReadDevice(kKernel.device, data_[0].size()), data_[0]);
    EXPECT_TRUE(InOrder(Log(), {"update slave uImage......", "NOR flash write final failed.",
                                "update slave uImage failed."}));
}

} // namespace
} // namespace installtest
