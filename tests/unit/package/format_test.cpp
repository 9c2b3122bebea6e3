/*
 * Checks the package format from its checksum up to its table of sub-images. The running CRC is
 * held to fixed values and, across many lengths, starts and splits, to the table-driven version;
 * after that whole files are checked through a path or a descriptor. MakePackage() builds the
 * table files with the same encoder the package code offers, and a separate test compares that
 * encoder with hand-written bytes. Reading a table and checking its rows are two steps: the row
 * check works on a table that was read before.
 */
#include "package/crc_paths.h"
#include "package/format.h"
#include "package_fixture.h"
#include "support/support.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mbedtls/sha256.h>
#include <random>

namespace {

// CRC-32/MPEG-2 values, computed once with a separate Python routine.
constexpr uint32_t kCrc123456789 = 0x0376E6E7;
constexpr uint32_t kCrcPattern300000 = 0x266b4eb2;      // testsupport::Pattern(0, 300000)
constexpr uint32_t kCrcPattern5000 = 0x5c2f8954;        // testsupport::Pattern(0, 5000)
constexpr uint32_t kCrcLongPackageData = 0x4999e872;    // Pattern(4096, 2 * 262144 + 12345 - 4096)

Bytes PatternBytes(size_t offset, size_t size)
{
    std::string s = testsupport::Pattern(offset, size);
    return Bytes(s.begin(), s.end());
}

// The tests call step only on paths taken from this list, because running one whose instructions
// the processor lacks would end the process.
std::vector<PackageCrcPath> AvailablePaths()
{
    size_t n = 0;
    const PackageCrcPath* p = UPDATE_ListPackageCrcPaths(&n);
    std::vector<PackageCrcPath> out;
    for (size_t i = 0; i < n; ++i)
        if (p[i].available) out.push_back(p[i]);
    return out;
}

// A package: header with the given rows, then the data.
Bytes MakePackage(const std::vector<SubImageEntry>& rows, const Bytes& data, uint32_t count)
{
    Bytes pkg(UPDATE_HEADER_SIZE, 0);
    memcpy(pkg.data(), "V1$res$V1$0", 11);
    size_t tableEnd = UPDATE_TABLE_OFFSET + rows.size() * UPDATE_ENTRY_SIZE;
    // A table longer than the header stretches the package, and the data then starts behind the
    // table instead of at byte 4096. Row offsets are not adjusted, so callers choose them to
    // match.
    if (tableEnd > pkg.size()) pkg.resize(tableEnd, 0);
    // Lowest byte first: 3 becomes 03 00 00 00. The count is the caller's, not rows.size(), so a
    // test can claim more rows than the file holds.
    for (int i = 0; i < 4; ++i) pkg[UPDATE_COUNT_OFFSET + i] = static_cast<unsigned char>(count >> (8 * i));
    for (size_t i = 0; i < rows.size(); ++i)
        UPDATE_EncodeSubImageEntry(rows[i], pkg.data() + UPDATE_TABLE_OFFSET + i * UPDATE_ENTRY_SIZE);
    pkg.insert(pkg.end(), data.begin(), data.end());
    return pkg;
}

SubImageEntry Row(const char* name, uint32_t length, uint32_t offset, uint32_t flashOffset = 0)
{
    SubImageEntry e{};
    // strcpy checks no length, so the name and its NUL must fit the field.
    strcpy(e.name, name);
    e.length = length;
    e.offset = offset;
    e.flashOffset = flashOffset;
    // A recognisable value, so that a reader that drops or misplaces the last field is noticed.
    e.reserved = 0xA5A5A5A5u;
    return e;
}

TEST(PackageCrcStep, CheckValueOnEveryPath)
{
    const auto* digits = reinterpret_cast<const unsigned char*>("123456789");
    EXPECT_EQ(UPDATE_PackageCrcStep(digits, 9, 0xFFFFFFFFu), kCrc123456789);
    // No bytes leave the register as it was, which shows that a step applies no final change of
    // its own and can be chained.
    EXPECT_EQ(UPDATE_PackageCrcStep(digits, 0, 0x12345678u), 0x12345678u);
    for (const auto& path : AvailablePaths()) EXPECT_EQ(path.step(digits, 9, 0xFFFFFFFFu), kCrc123456789) << path.name;

    // Long enough to reach every entry of a table and every lane of a fold.
    const Bytes data = PatternBytes(0, 300000);
    EXPECT_EQ(UPDATE_PackageCrcByTable(data.data(), data.size(), 0xFFFFFFFFu), kCrcPattern300000);
    EXPECT_EQ(UPDATE_PackageCrcStep(data.data(), data.size(), 0xFFFFFFFFu), kCrcPattern300000);
    for (const auto& path : AvailablePaths())
        EXPECT_EQ(path.step(data.data(), data.size(), 0xFFFFFFFFu), kCrcPattern300000) << path.name;
}

// The x86 paths live in a file of their own that only x86 builds add: an
// x86 build that lost it would still pass every check on the other paths.
TEST(PackageCrcStep, X86BuildsCarryTheCarryLessPaths)
{
#if defined(__x86_64__) || defined(__i386__)
    size_t n = 0;
    const PackageCrcPath* p = UPDATE_ListPackageCrcPaths(&n);
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.push_back(p[i].name);
    // The order matters as well as the names, since the checks below pick the carry-less paths by
    // index 3 to 5.
    EXPECT_EQ(names, (std::vector<std::string>{"table", "slice16", "braid", "clmul128", "clmul256", "clmul512"}));
    // The processor's own answer, where Linux gives it, decides which of the
    // carry-less paths run: a path left unselected on a processor that has
    // what it needs is as wrong as one chosen on a processor without it.
    std::ifstream in("/proc/cpuinfo");
    std::string cpuinfo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first processor's flags line, the rest cut off.
    size_t at = cpuinfo.find("\nflags");
    if (at == std::string::npos) GTEST_SKIP() << "no processor flags in /proc/cpuinfo";
    std::string flags = cpuinfo.substr(at, cpuinfo.find('\n', at + 1) - at);
    // Matches whole words, with a space on both sides or at the end of the line. A plain search
    // for pclmulqdq would also succeed inside vpclmulqdq.
    auto has = [&](std::initializer_list<const char*> want) {
        for (const char* f : want)
            if (flags.find(std::string(" ") + f + " ") == std::string::npos && !flags.ends_with(std::string(" ") + f))
                return false;
        return true;
    };
    // The comparison of names above lets the test go on when it fails, so this stops it before an
    // index runs past a shorter list.
    ASSERT_EQ(n, 6u);
    EXPECT_EQ(p[3].available, has({"pclmulqdq", "ssse3"}));
    EXPECT_EQ(p[4].available, has({"pclmulqdq", "ssse3", "avx2", "vpclmulqdq"}));
    EXPECT_EQ(p[5].available, has({"pclmulqdq", "ssse3", "avx2", "vpclmulqdq", "avx512f", "avx512bw", "avx512vl"}));
    RecordProperty("clmul512", p[5].available ? "available" : "not on this processor");
#else
    GTEST_SKIP() << "not an x86 build";
#endif
}

// Every length up to a few folding and lane rounds of the widest path (two
// 512-byte rounds and a tail), then long random ones, each at a random start
// within 64 bytes and at every start within 8, from a random running
// register, and once more split into two calls at a random point.
TEST(PackageCrcStep, EveryPathEqualsTheTable)
{
    const Bytes data = RandomBytes(300000, 7);
    std::mt19937 gen(11);
    std::vector<std::pair<size_t, size_t>> cases; // length, start
    for (size_t len = 0; len <= 2200; ++len) {
        cases.emplace_back(len, gen() % 64);
        for (size_t off = 0; off < 8; ++off) cases.emplace_back(len, off);
    }
    // Lengths run from 1100 to 299899 and starts up to 63, so the furthest read ends at byte
    // 299962, inside the 300000 bytes.
    for (int i = 0; i < 40; ++i) cases.emplace_back(1100 + gen() % (data.size() - 1200), gen() % 64);
    std::string names;
    for (const auto& path : AvailablePaths()) {
        names += std::string(names.empty() ? "" : " ") + path.name;
        for (auto [len, off] : cases) {
            uint32_t init = static_cast<uint32_t>(gen());
            uint32_t want = UPDATE_PackageCrcByTable(data.data() + off, len, init);
            ASSERT_EQ(path.step(data.data() + off, len, init), want) << path.name << " len " << len << " off " << off;
            // The test for 0 avoids a remainder by zero. For other lengths cut stays below len, so
            // the second call has at least one byte, while the first may have none.
            size_t cut = len == 0 ? 0 : gen() % len;
            uint32_t split = path.step(data.data() + off, cut, init);
            // The register returned by the first part starts the second, as when a file is read
            // buffer by buffer; the result must equal that of one call.
            ASSERT_EQ(path.step(data.data() + off + cut, len - cut, split), want)
                << path.name << " len " << len << " cut " << cut;
        }
    }
    RecordProperty("paths", names);
}

class PackageCrcFile : public PackageTest {};

TEST_F(PackageCrcFile, CoversTheBytesBehindTheHeaderOnly)
{
    // With nothing behind the header the CRC keeps its start value, 0xFFFFFFFF or 4294967295 in
    // decimal, whatever the header bytes are.
    struct Case {
        Bytes content;
        uint32_t crc;
    } cases[] = {
        {Bytes(UPDATE_HEADER_SIZE, 0x55), 4294967295u},
        {Bytes(100, 0x55), 0xFFFFFFFFu}, // shorter than the header: nothing covered
        {Bytes(), 0xFFFFFFFFu},
    };
    Bytes digits(UPDATE_HEADER_SIZE, 0);
    for (char c : std::string("123456789")) digits.push_back(static_cast<unsigned char>(c));
    std::string path = Path("Program.bin");
    for (const Case& c : cases) {
        WriteBytes(path, c.content);
        EXPECT_EQ(UPDATE_CheckPackageCrc(c.crc, path.c_str()), 0) << c.content.size();
    }
    WriteBytes(path, digits);
    // 58124007 is 0x0376E6E7, the value for "123456789", which here stands right behind 4096 zero
    // bytes of header.
    EXPECT_EQ(UPDATE_CheckPackageCrc(58124007u, path.c_str()), 0);
}

TEST_F(PackageCrcFile, HeaderBytesDoNotCountAndEveryLaterByteDoes)
{
    // Longer than two CRC buffers, so that reads end in the middle.
    static_assert(UPDATE_CRC_BUFFER_SIZE == 262144 && UPDATE_HEADER_SIZE == 4096);
    Bytes pkg = PatternBytes(0, 2 * UPDATE_CRC_BUFFER_SIZE + 12345);
    // The constant covers the 532537 bytes from 4096 to the end, not the whole 536633 bytes of the
    // file.
    const uint32_t base = kCrcLongPackageData;
    std::string path = Path("Program.bin");
    WriteBytes(path, pkg);
    ASSERT_EQ(UPDATE_CheckPackageCrc(base, path.c_str()), 0);
    for (size_t pos : {size_t{0}, size_t{255}, size_t{2048}, size_t{3000}, size_t{4095}}) {
        Bytes changed = pkg;
        changed[pos] ^= 0x01;
        WriteBytes(path, changed);
        EXPECT_EQ(UPDATE_CheckPackageCrc(base, path.c_str()), 0) << "header byte " << pos;
    }
    // These are the first two covered bytes, the bytes on both sides of the first buffer's end
    // when buffers are counted from byte 4096, and the last byte. A CRC changes with any single
    // flipped bit, so the old value can no longer match.
    for (size_t pos : {size_t{4096}, size_t{4097}, UPDATE_CRC_BUFFER_SIZE + 4095, UPDATE_CRC_BUFFER_SIZE + 4096,
                       pkg.size() - 1}) {
        Bytes changed = pkg;
        changed[pos] ^= 0x80;
        WriteBytes(path, changed);
        EXPECT_EQ(UPDATE_CheckPackageCrc(base, path.c_str()), -1) << "data byte " << pos;
    }
}

TEST_F(PackageCrcFile, CheckLogsBothValuesToTheLogOnly)
{
    // The header gives a count of 1 with no row filled in; the CRC check does not depend on the
    // table, and the 5000 data bytes alone decide the value.
    Bytes pkg = MakePackage({}, PatternBytes(0, 5000), 1);
    uint32_t crc = kCrcPattern5000;
    std::string path = Path("Program.bin");
    WriteBytes(path, pkg);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckPackageCrc(crc + 1, path.c_str()), -1);
    EXPECT_EQ(UPDATE_CheckPackageCrc(crc, Path("missing.bin").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::string log = Log();
    EXPECT_NE(log.find("Read head crc: " + std::to_string(crc + 1) + ", count file crc: " + std::to_string(crc) + ".\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("open file " + Path("missing.bin") + " failed!\n"), std::string::npos) << log;
}

TEST_F(PackageCrcFile, CountFailuresGoToTheConsole)
{
    // A pipe cannot seek, and a directory descriptor can be positioned but not read, which makes
    // the two steps fail separately.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int dirFd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    struct Case {
        int fd;
        const char* console;
    } cases[] = {
        {pipeFds[0], "lseek packet file failed!\n"},
        {dirFd, "read head file failed!\n"},
    };
    for (const Case& c : cases) {
        uint32_t crc = 7;
        unsigned char sha[32];
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CountPackageCrc(c.fd, &crc), -1);
        EXPECT_EQ(UPDATE_HashPackage(c.fd, &crc, sha), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.console) + c.console);
        // A failed pass leaves the caller's value as it was.
        EXPECT_EQ(crc, 7u);
    }
    EXPECT_EQ(Log(), "");
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(dirFd);
}

TEST_F(PackageCrcFile, HashPackageGivesTheCrcAndTheWholeFileDigest)
{
    // Sizes around the header end and the buffer end; the values were
    // computed once with Python (hashlib and a separate CRC routine).
    struct Case {
        // Sizes 0, 100 and 4096 have the start value as CRC but different digests, since the
        // digest includes the header. 266241 is the header plus one buffer plus one byte, and
        // 786449 is three buffers plus 17 bytes.
        size_t size;
        uint32_t crc;
        const char* sha256;
    } cases[] = {
        {0, 0xffffffffu, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {100, 0xffffffffu, "ba19a8e407d5b2242f16d71a93f04a10fccfb74208b99718d51e639ba1cf7e6a"},
        {4096, 0xffffffffu, "c89db7222126863309183fc023c7091fb18392d16a397dac76a96a022cd62cef"},
        {4097, 0x4e08bfb4u, "8e36624968f26f712e219b98da5223720add5dc5c78035a6d20b3c384a0ad67b"},
        {262144, 0xc1e3f2b8u, "4a35a59aabf394adb1d83cda6d3c2e799553e35ba7e4ee55537c8add209532a7"},
        {266241, 0xf62af12du, "79837e8e1411c0bae2675e97dfafd91751a2e8526a5988a2ea4b56477496baad"},
        {786449, 0x762ffc5fu, "5b5de9d6f9daaf6eee4bf6951b87f916f1a5444f89b79325fdc7a0afd7b94fb2"},
    };
    static_assert(UPDATE_CRC_BUFFER_SIZE == 262144 && UPDATE_HEADER_SIZE == 4096);
    std::string path = Path("Program.bin");
    for (const Case& c : cases) {
        WriteBytes(path, PatternBytes(0, c.size));
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        lseek(fd, 1234, SEEK_SET); // the pass starts at byte 0 wherever the file stands
        uint32_t crc = 0;
        unsigned char sha[32] = {};
        ASSERT_EQ(UPDATE_HashPackage(fd, &crc, sha), 0) << c.size;
        close(fd);
        EXPECT_EQ(crc, c.crc) << c.size;
        // Room for 64 digits and a NUL. Each snprintf writes two digits and a NUL, which the next
        // one overwrites.
        char hex[65];
        for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", sha[i]);
        EXPECT_STREQ(hex, c.sha256) << c.size;
    }
}

TEST(SubImageEntry, DecodesLittleEndianFieldsAtAnyAddress)
{
    unsigned char buf[1 + UPDATE_ENTRY_SIZE] = {};
    unsigned char* row = buf + 1; // odd address
    memcpy(row, "Update.bin", 10);
    // Four little-endian words behind the 128-byte name: length, offset, flashOffset, reserved.
    // The bytes 78 56 34 12 give 0x12345678, and the top bit set in the last two words would
    // expose a sign mistake.
    const unsigned char fields[16] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x10, 0x00, 0x00,
                                      0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x00, 0x00, 0x80};
    memcpy(row + 128, fields, sizeof fields);
    SubImageEntry e = UPDATE_DecodeSubImageEntry(row);
    EXPECT_STREQ(e.name, "Update.bin");
    EXPECT_EQ(e.length, 0x12345678u);
    EXPECT_EQ(e.offset, 0x1000u);
    EXPECT_EQ(e.flashOffset, 0xDEADBEEFu);
    EXPECT_EQ(e.reserved, 0x80000001u);

    unsigned char again[1 + UPDATE_ENTRY_SIZE];
    // Filled with 0xFF so that the comparison also proves the encoder writes the zero bytes behind
    // the 10-character name rather than leaving them.
    memset(again, 0xFF, sizeof again);
    UPDATE_EncodeSubImageEntry(e, again + 1);
    EXPECT_EQ(memcmp(again + 1, row, UPDATE_ENTRY_SIZE), 0);

    memset(row, 'n', 128); // a name without its NUL
    // The last of the 128 characters gives way to the NUL, so strlen stays inside the field.
    EXPECT_EQ(strlen(UPDATE_DecodeSubImageEntry(row).name), 127u);
}

class SubImageTableTest : public PackageTest {};

TEST_F(SubImageTableTest, ReadsTheRowsTheCountNames)
{
    // The absent row sits in the middle to show that it keeps its place: Program.bin is still row
    // 2, and Row(1) gives null although rows[1] exists.
    std::vector<SubImageEntry> rows = {Row("uImage.bin", 100, 4096, 0x20000), Row("absent", 0, 0),
                                       Row("Program.bin", 200, 4196)};
    std::string path = Path("Program.bin");
    WriteBytes(path, MakePackage(rows, RandomBytes(300, 2), 3));
    SubImageTable table;
    ASSERT_TRUE(UPDATE_ReadSubImageTable(path.c_str(), &table));
    ASSERT_EQ(table.count(), 3u);
    EXPECT_STREQ(table.rows[2].name, "Program.bin");
    EXPECT_EQ(table.rows[0].flashOffset, 0x20000u);
    EXPECT_EQ(table.rows[2].reserved, 0xA5A5A5A5u);
    ASSERT_NE(table.Row(0), nullptr);
    EXPECT_EQ(table.Row(0)->length, 100u);
    EXPECT_EQ(table.Row(1), nullptr); // length 0
    EXPECT_EQ(table.Row(3), nullptr); // beyond the count
    EXPECT_NE(Log().find("]sub image count 3\n"), std::string::npos);
}

TEST_F(SubImageTableTest, TableMayRunIntoTheDataWhenItLiesInTheFile)
{
    std::vector<SubImageEntry> rows;
    // The offsets lie past the end of a file that holds no data; reading the table succeeds all
    // the same, because positions are judged by UPDATE_CheckSubImageRows().
    for (int i = 0; i < 20; ++i) rows.push_back(Row("img", 10u + i, 8192u + i));
    std::string path = Path("Program.bin");
    WriteBytes(path, MakePackage(rows, {}, 20)); // ends with the last row
    SubImageTable table;
    ASSERT_TRUE(UPDATE_ReadSubImageTable(path.c_str(), &table));
    ASSERT_EQ(table.count(), 20u);
    ASSERT_NE(table.Row(14), nullptr);
    EXPECT_EQ(table.Row(14)->length, 24u);
    EXPECT_EQ(table.Row(19)->offset, 8192u + 19);
}

// Rows must lie in the data behind the header; an absent row is never looked at.
TEST_F(SubImageTableTest, RowsOutsideTheDataAreRefused)
{
    // This is 5096, the exclusive end of the data: a row may end at 5096 but not beyond, so 4096 +
    // 1000 passes and 4097 + 1000 does not.
    const uint32_t size = UPDATE_HEADER_SIZE + 1000;
    struct Case {
        const char* what;
        SubImageEntry row;
        const char* refusal; // nullptr: accepted
    } cases[] = {
        {"the whole data", Row("k.bin", 1000, 4096), nullptr},
        {"its last byte", Row("k.bin", 1, size - 1), nullptr},
        {"absent, anywhere", Row("k.bin", 0, 0xFFFFFFFFu), nullptr},
        {"one byte past the end", Row("k.bin", 1000, 4097),
         "sub image 1 (k.bin) at bytes 4097 to 5097 lies outside the package data, bytes 4096 to 5096, package refused."},
        {"wholly behind the end", Row("k.bin", 1, size), 
         "sub image 1 (k.bin) at bytes 5096 to 5097 lies outside the package data, bytes 4096 to 5096, package refused."},
        // In 32 bits 0xFFFFFF00 + 0x200 would be 0x100, inside the file.
        {"wrapping", Row("k.bin", 0x200, 0xFFFFFF00u),
         "sub image 1 (k.bin) at bytes 4294967040 to 4294967552 lies outside the package data, bytes 4096 to 5096, "
         "package refused."},
        {"inside the header", Row("k.bin", 100, 4095),
         "sub image 1 (k.bin) at bytes 4095 to 4195 lies outside the package data, bytes 4096 to 5096, package refused."},
        {"at 0", Row("k.bin", 100, 0),
         "sub image 1 (k.bin) at bytes 0 to 100 lies outside the package data, bytes 4096 to 5096, package refused."},
    };
    std::string path = Path("Program.bin");
    for (const Case& c : cases) {
        // Row 0 is valid, so a refusal has to name row 1, counting from 0.
        WriteBytes(path, MakePackage({Row("a.bin", 10, 4096), c.row}, RandomBytes(1000, 3), 2));
        SubImageTable table;
        ASSERT_TRUE(UPDATE_ReadSubImageTable(path.c_str(), &table)) << c.what;
        EXPECT_EQ(table.fileSize, size);
        ClearLog();
        EXPECT_EQ(UPDATE_CheckSubImageRows(table), c.refusal != nullptr ? -1 : 0) << c.what;
        std::string log = Log();
        if (c.refusal != nullptr) {
            EXPECT_NE(log.find(std::string("]") + c.refusal + "\n"), std::string::npos) << c.what << ": " << log;
        } else {
            EXPECT_EQ(log, "") << c.what;
        }
    }
}

TEST_F(SubImageTableTest, RefusedTables)
{
    std::string path = Path("Program.bin");
    Bytes oneRow = MakePackage({Row("a", 1, 4096)}, {}, 1);
    // Ends after two of the count's four bytes.
    Bytes shortCount(oneRow.begin(), oneRow.begin() + UPDATE_COUNT_OFFSET + 2);
    Bytes cutTable = MakePackage({Row("a", 1, 4096), Row("b", 1, 4097)}, {}, 2);
    // Ten bytes of the second row remain, so the first row is whole but the table that the count
    // describes is not.
    cutTable.resize(UPDATE_TABLE_OFFSET + UPDATE_ENTRY_SIZE + 10);
    // For the last case, 29826162 * 144 is 4294967328, which is 32 more than 2^32. A size computed
    // in 32 bits would come out as 32 and make that table seem to fit in the file.
    struct Case {
        const char* what;
        Bytes content;
        const char* message;
    } cases[] = {
        {"count 0", MakePackage({Row("a", 1, 4096)}, {}, 0), "Read image file failed. BinFile:%s"},
        {"no count", shortCount, "Read image file failed. BinFile:%s"},
        {"table past the end", cutTable, "Read image file failed. BinFile:%s"},
        {"count 2^32-1", MakePackage({Row("a", 1, 4096)}, RandomBytes(100000, 5), 0xFFFFFFFFu),
         "Read image file failed. BinFile:%s"},
        {"count 2^32/144", MakePackage({Row("a", 1, 4096)}, {}, 29826162u), "Read image file failed. BinFile:%s"},
    };
    for (const Case& c : cases) {
        WriteBytes(path, c.content);
        ClearLog();
        SubImageTable table;
        table.rows.resize(2); // a failed read leaves no rows behind
        EXPECT_FALSE(UPDATE_ReadSubImageTable(path.c_str(), &table)) << c.what;
        EXPECT_EQ(table.count(), 0u) << c.what;
        char msg[512];
        // The message serves as the format, so it must hold exactly one %s and no other percent
        // sign.
        snprintf(msg, sizeof msg, c.message, path.c_str());
        std::string log = Log();
        EXPECT_NE(log.find(std::string("]") + msg + "\n"), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(log.find("sub image count"), std::string::npos) << c.what;
    }
    ClearLog();
    SubImageTable table;
    EXPECT_FALSE(UPDATE_ReadSubImageTable(Path("none.bin").c_str(), &table));
    EXPECT_NE(Log().find("]Get patifition failed. BinFile:" + Path("none.bin") + "\n"), std::string::npos);
}

} // namespace
