// Packages built by update-pack, read and checked the way the updater does.
#include "package/auth.h"
#include "package/format.h"
#include "package/ver_cmp.h"

#include "auth_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

// Builds a package with the update-pack tool and checks it through the updater's own functions:
// the table, the acceptance check, the CRC and the signature. SetUp writes two images and a
// manifest and runs the tool's create command before each test. Pack sends the tool's output to
// files, which the assertions print on failure. The tests sign with openssl or with the tool and
// verify with both the tool or openssl and the updater, so the sides have to agree on one format.
class PackedPackageTest : public AuthTest {
protected:
    void SetUp() override
    {
        // The directory and the package path used below belong to AuthTest, so its SetUp goes
        // first.
        AuthTest::SetUp();
        WriteFile(dir_ + "/kernel.img", std::string(300000, 'k'));
        WriteFile(dir_ + "/updater.img", "#!/bin/sh\n");
        // The image sizes, 300000 and 10 bytes, fix the offsets the tests expect. The table gets
        // 14 rows of which only 0 and 9 are filled, and row 9 has no flash offset.
        WriteFile(dir_ + "/pack.manifest", "inner-version = V2.1.0 build 230601\n"
                                           "public-version = B1016P02\n"
                                           "compatible = NVR-A1\n"
                                           "compatible = NVR-B2\n"
                                           "rows = 14\n"
                                           "[row 0]\nname = uImage.bin\nfile = kernel.img\nflash-offset = 0x40000\n"
                                           "[row 9]\nname = Update.bin\nfile = updater.img\n");
        ASSERT_EQ(Pack({"create", dir_ + "/pack.manifest", pkg_}), 0) << ReadFile(dir_ + "/pack.err");
    }
    int Pack(std::vector<std::string> args)
    {
        // The program's path has to be the first argument. The list was passed by value, so the
        // caller's copy stays as it was.
        args.insert(args.begin(), UPDATE_BINARY_DIR "/update-pack");
        return UPDATE_RunArgv(args, nullptr, (dir_ + "/pack.out").c_str(), (dir_ + "/pack.err").c_str());
    }
    // The expected CRC as the updater's acceptance check takes it from the header.
    uint32_t ExpectedCrcFromHeader()
    {
        std::string head = ReadFile(pkg_).substr(0, UPDATE_COUNT_OFFSET);
        std::vector<char> version(head.begin(), head.begin() + UPDATE_VERSION_FIELD_SIZE);
        std::vector<char> compat(head.begin() + UPDATE_VERSION_FIELD_SIZE, head.end());
        // The header fields have a fixed width and are cut out without a terminator, while the
        // check takes C strings.
        version.push_back('\0');
        compat.push_back('\0');
        VersionInfo running{};
        // The running versions are older than those in the manifest, and the board is the second
        // compatible entry, so a match on the first entry alone would not do.
        strcpy(running.pubVersion, "B1016P01");
        strcpy(running.innerVersion, "V2.0.0");
        strcpy(running.boardType, "NVR-B2");
        uint32_t crc = 0;
        EXPECT_EQ(UPDATE_CheckUpdateValidWith(0, version.data(), compat.data(), &crc, running), 0);
        return crc;
    }
};

TEST_F(PackedPackageTest, UpdaterReadsTheTableAndVerifiesAnOpensslSignature)
{
    SubImageTable table;
    ASSERT_TRUE(UPDATE_ReadSubImageTable(pkg_.c_str(), &table));
    ASSERT_EQ(table.count(), 14u);
    ASSERT_NE(table.Row(0), nullptr);
    EXPECT_STREQ(table.Row(0)->name, "uImage.bin");
    EXPECT_EQ(table.Row(0)->length, 300000u);
    EXPECT_EQ(table.Row(0)->offset, 4096u);
    EXPECT_EQ(table.Row(0)->flashOffset, 0x40000u);
    ASSERT_NE(table.Row(9), nullptr);
    // Row 9 follows the data of row 0 directly, at 304096, although eight empty rows lie between
    // them in the table.
    EXPECT_EQ(table.Row(9)->offset, 4096u + 300000u);
    EXPECT_EQ(table.Row(1), nullptr);

    // CRC-32/MPEG-2 of the data behind the header (300000 'k', then the
    // updater's ten bytes), computed once with a separate Python routine.
    uint32_t crc = ExpectedCrcFromHeader();
    EXPECT_EQ(crc, 0x0d439db8u);
    SignWithOpenssl("ec");
    EXPECT_EQ(UPDATE_CheckPackageCrcAndSignature(crc, pkg_.c_str(), Pub("ec").c_str()), 0);
    EXPECT_EQ(Pack({"verify", "--key", Pub("ec"), pkg_}), 0) << ReadFile(dir_ + "/pack.out");

    // Version text, compatibility list, count, a table row, data start, last byte.
    size_t size = fs::file_size(pkg_);
    for (size_t offset : {size_t{3}, size_t{260}, size_t{2048}, size_t{2052 + 130}, size_t{4096}, size - 1}) {
        FlipByte(offset);
        // The expected CRC stays that of the intact package. The result is -4 for bytes of the
        // header, which the CRC doesn't cover, and for bytes of the data alike.
        EXPECT_EQ(UPDATE_CheckPackageCrcAndSignature(crc, pkg_.c_str(), Pub("ec").c_str()), -4) << offset;
        EXPECT_EQ(Pack({"verify", "--key", Pub("ec"), pkg_}), 1) << offset;
        // The second flip puts the byte back, so each offset is tested alone.
        FlipByte(offset);
    }
}

// The parameter is the key's name, from which Priv and Pub give the two key files.
class PackSignTest : public PackedPackageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PackSignTest, ToolSignatureVerifiesWithOpensslAndTheUpdater)
{
    ASSERT_EQ(Pack({"sign", "--key", Priv(GetParam()), pkg_}), 0) << ReadFile(dir_ + "/pack.err");
    std::string out = dir_ + "/openssl.out";
    // The tool was given no path for its signature, so this also checks that it wrote it to sig_.
    EXPECT_EQ(UPDATE_RunArgv({"openssl", "dgst", "-sha256", "-verify", Pub(GetParam()), "-signature", sig_, pkg_},
                             nullptr, out.c_str()),
              0);
    EXPECT_EQ(ReadFile(out), "Verified OK\n");
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), Pub(GetParam()).c_str()), 0);
    EXPECT_EQ(UPDATE_CheckPackageCrcAndSignature(ExpectedCrcFromHeader(), pkg_.c_str(), Pub(GetParam()).c_str()), 0);
}

// The same test runs once with an elliptic curve key and once with a 2048-bit RSA key.
INSTANTIATE_TEST_SUITE_P(Keys, PackSignTest, ::testing::Values("ec", "rsa2048"));

} // namespace
