// The adaptive assembly: chunks taken from partitions the recorder's own
// nandwrite wrote (over bad blocks), the rest through a fetch that serves
// the package's bytes, each way of a fetch going wrong refused with nothing
// left behind; and which partitions a request reads.
#include "acquire/adaptive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/endian.h"
#include "base/owners.h"
#include "base/platform.h"
#include "base/request.h"
#include "package/format.h"
#include "support/support.h"

namespace {

using testsupport::Exists;
using testsupport::RandomBytes;

// A package with the header and the given rows, images in that order.
std::string MakePackage(const std::vector<std::pair<uint32_t, std::string>>& rows)
{
    std::string pkg(UPDATE_HEADER_SIZE, '\0');
    memcpy(pkg.data(), "V1$$B1$0", 8);
    auto* head = reinterpret_cast<unsigned char*>(pkg.data());
    UPDATE_PutLe32(head + UPDATE_COUNT_OFFSET, 14);
    for (const auto& [row, image] : rows) {
        SubImageEntry e{};
        snprintf(e.name, sizeof e.name, "row%u", row);
        e.length = static_cast<uint32_t>(image.size());
        e.offset = static_cast<uint32_t>(pkg.size());
        UPDATE_EncodeSubImageEntry(e, reinterpret_cast<unsigned char*>(pkg.data()) + UPDATE_TABLE_OFFSET +
                                          row * UPDATE_ENTRY_SIZE);
        pkg += image;
    }
    return pkg;
}

enum class Fault { None, FlippedByte, SkippedBytes, EndsShort, Fails, BytesNotAskedFor };

// Serves the ranges from the package's bytes, in pieces of an odd size,
// with the fault asked for.
AdaptiveFetch Serve(const std::string& pkg, Fault fault)
{
    return [pkg, fault](const std::vector<AdaptiveRange>& ranges, const AdaptiveSink& sink, uint64_t* fetched,
                        std::string* why) {
        if (fault == Fault::Fails) {
            *why = "server gone";
            return false;
        }
        for (size_t r = 0; r < ranges.size(); ++r) {
            std::string bytes = pkg.substr(ranges[r].offset, ranges[r].length);
            uint64_t at = ranges[r].offset;
            if (r == ranges.size() - 1) {
                if (fault == Fault::FlippedByte) bytes[bytes.size() / 2] ^= 1;
                if (fault == Fault::SkippedBytes) {
                    bytes.erase(0, 100);
                    at += 100;
                }
                if (fault == Fault::EndsShort) bytes.resize(bytes.size() - 1);
                if (fault == Fault::BytesNotAskedFor) bytes += "more";
            }
            for (size_t i = 0; i < bytes.size(); i += 7001) {
                size_t n = std::min<size_t>(7001, bytes.size() - i);
                *fetched += n;
                if (!sink(at + i, reinterpret_cast<const unsigned char*>(bytes.data() + i), n)) return false;
            }
        }
        return true;
    };
}

class AdaptiveTest : public testsupport::ScratchTest {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        ScratchTest::SetUp();
        const PlatformProfile* profile = nullptr;
        ASSERT_EQ(PLATFORM_Init(&profile), 0);
    }
    // The package and its index.
    UpdatePackageIndex Index(const std::string& pkg)
    {
        std::string path = Make("P.bin", pkg);
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        UpdatePackageIndex index;
        std::string why;
        EXPECT_TRUE(UPDATE_BuildPackageIndex(fd.get(), UPDATE_IndexParamsFor(pkg.size()), &index, &why)) << why;
        return index;
    }
    void Flash(const char* device, const std::string& image)
    {
        std::string file = Make("image", image);
        std::string cmd = std::string("/usr/sbin/nandwrite -p ") + device + " -g 0 -l " +
                          std::to_string(image.size()) + " -m " + file + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    const std::string out_ = "/tmp/Assembled.bin";
};

TEST_F(AdaptiveTest, ChunksComeFromThePartitionsAndTheRestIsFetched)
{
    ASSERT_TRUE(testsupport::WriteFile(testsupport::StateFile("badblocks"), "mtd4 0x20000\nmtd5 0x0\n"));
    const std::string kernel = RandomBytes(900001, 1);
    std::string program = RandomBytes(1500007, 2);
    Flash("/dev/mtd4", kernel);
    // The running program differs from the new one in one place.
    std::string running = program;
    for (size_t i = 700000; i < 704096; ++i) running[i] = static_cast<char>(~running[i]);
    Flash("/dev/mtd5", running);

    const std::string pkg = MakePackage({{3, kernel}, {4, program}, {8, RandomBytes(50000, 3)}});
    const UpdatePackageIndex index = Index(pkg);
    AdaptiveStats stats;
    std::string why;
    // The kernel's row named twice (two kinds of one row): taken once.
    ASSERT_TRUE(UPDATE_AssembleAdaptive(index, {{3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {3, "/dev/mtd4"}},
                                        Serve(pkg, Fault::None), out_.c_str(), &stats, &why))
        << why;
    EXPECT_TRUE(testsupport::ReadFile(out_) == pkg);
    EXPECT_EQ(stats.reused + stats.fetched, pkg.size());
    // The header, the updater row and about the changed chunks of the program.
    EXPECT_LE(stats.fetched, UPDATE_HEADER_SIZE + 50000 + 4 * 65536);
    EXPECT_GE(stats.reused, kernel.size() + program.size() - 4 * 65536);
}

TEST_F(AdaptiveTest, EveryFetchFaultRefusesTheAssemblyAndLeavesNothing)
{
    const std::string pkg = MakePackage({{3, RandomBytes(300001, 4)}, {4, RandomBytes(400003, 5)}});
    const UpdatePackageIndex index = Index(pkg);
    const struct {
        Fault fault;
        const char* why;
    } cases[] = {
        {Fault::FlippedByte, "fetched with another SHA-256"},
        {Fault::SkippedBytes, "were due"},
        {Fault::EndsShort, "ended short"},
        {Fault::Fails, "server gone"},
        {Fault::BytesNotAskedFor, "past the last chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string why;
        EXPECT_FALSE(UPDATE_AssembleAdaptive(index, {}, Serve(pkg, c.fault), out_.c_str(), nullptr, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_FALSE(Exists(out_));
    }
}

TEST_F(AdaptiveTest, AnUnreadablePartitionRefusesTheAssembly)
{
    const std::string pkg = MakePackage({{3, RandomBytes(300001, 6)}});
    std::string why;
    EXPECT_FALSE(UPDATE_AssembleAdaptive(Index(pkg), {{3, "/dev/mtd12"}}, Serve(pkg, Fault::None), out_.c_str(),
                                         nullptr, &why));
    EXPECT_NE(why.find("/dev/mtd12"), std::string::npos) << why;
    EXPECT_FALSE(Exists(out_));
}

TEST_F(AdaptiveTest, TheRequestsKindsNameTheirPartitions)
{
    auto rows = [](uint32_t kinds) {
        std::string text;
        for (const AdaptiveSource& s : UPDATE_AdaptiveSources(kinds)) {
            text += std::to_string(s.row) + ":" + s.device + " ";
        }
        return text;
    };
    // The carried updater's row (8) from the running one.
    EXPECT_EQ(rows(UPDATE_TYPE_ALL), "3:/dev/mtd4 4:/dev/mtd5 5:/dev/mtd6 8:/proc/self/exe ");
    EXPECT_EQ(rows(UPDATE_TYPE_KERNEL), "3:/dev/mtd4 8:/proc/self/exe ");
    EXPECT_EQ(rows(UPDATE_TYPE_UBOOT | UPDATE_TYPE_PROGRAM), "0:/dev/mtd1 4:/dev/mtd5 8:/proc/self/exe ");
    // The configuration is never written from an image; platform 8 has no slaves.
    EXPECT_EQ(rows(UPDATE_TYPE_CONFIG | UPDATE_TYPE_SLAVE_KERNEL | UPDATE_TYPE_OEM), "8:/proc/self/exe ");
    EXPECT_EQ(rows(0), "");
}

} // namespace
