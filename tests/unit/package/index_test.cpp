// The index beside a package: built from a package file, written, parsed
// back, refused when damaged, and the chunk search over a source.
#include "package/package_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/owners.h"
#include "package/format.h"
#include "support/support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Lays out packages in memory, writes them to a scratch directory and checks the index made from
// them: its encoding, its parsing, the refusal of damaged input and the search for its chunks in
// another source. MakePackage produces the bytes, and Build turns them into an index and leaves
// the package open in fd_ for the chunk checks. BuildError and ParseError expect a refusal and
// return its text, so that a test can tell one reason from another. Find runs the search over a
// buffer by way of ReadBuffer and collects what is reported.
Bytes Random(size_t n, unsigned seed)
{
    std::string s = testsupport::RandomBytes(n, seed);
    return Bytes(s.begin(), s.end());
}

// The index is the row's slot in the table. Its place in the file comes from its position in the
// list handed to MakePackage, so the two orders can differ.
struct Row {
    uint32_t index;
    Bytes image;
};

// A package: the header with the table, then the images in the order given
// (gap bytes before each one and after the last when asked).
Bytes MakePackage(const std::vector<Row>& rows, size_t gap = 0)
{
    // The header starts as zeros, so a table slot that no row fills stays empty.
    Bytes pkg(UPDATE_HEADER_SIZE, 0);
    memcpy(pkg.data(), "V1$$B1$0", 8);
    uint32_t count = 0;
    // The count is the highest slot plus one: rows 6, 0 and 1 give 7, with slots 2 to 5 left
    // empty.
    for (const Row& r : rows) count = std::max(count, r.index + 1);
    UPDATE_PutLe32(pkg.data() + UPDATE_COUNT_OFFSET, count);
    for (const Row& r : rows) {
        pkg.insert(pkg.end(), gap, 0x5A);
        SubImageEntry e{};
        snprintf(e.name, sizeof e.name, "row%u", r.index);
        e.length = static_cast<uint32_t>(r.image.size());
        // The offset is the package size after the gap and before the image is appended, so this
        // line must stay between the two inserts. With a gap of 1000, a first image of 300000
        // bytes starts at 5096 and the next one at 306096.
        e.offset = static_cast<uint32_t>(pkg.size());
        // The address is taken from pkg.data() again for each row, because the inserts may move
        // the buffer.
        UPDATE_EncodeSubImageEntry(e, pkg.data() + UPDATE_TABLE_OFFSET + r.index * UPDATE_ENTRY_SIZE);
        pkg.insert(pkg.end(), r.image.begin(), r.image.end());
    }
    pkg.insert(pkg.end(), gap, 0xA5);
    return pkg;
}

class PackageIndexTest : public testsupport::ScratchTest {
protected:
    // Writes the package and builds its index; the open package in fd_.
    UpdatePackageIndex Build(const Bytes& pkg, uint32_t avg = 16384)
    {
        std::string path = Path("P.bin");
        EXPECT_TRUE(testsupport::WriteFile(path, std::string(pkg.begin(), pkg.end())));
        fd_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        UpdatePackageIndex index;
        std::string why;
        // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
        // returns a value. After a failure the caller still gets an index, though not a usable
        // one.
        EXPECT_TRUE(UPDATE_BuildPackageIndex(fd_.get(), UPDATE_ChunkParams(avg), &index, &why)) << why;
        return index;
    }
    // Uses a file and a descriptor of its own, so a package opened by Build stays in fd_.
    std::string BuildError(const Bytes& pkg, const UpdateChunkParams& params = UPDATE_ChunkParams())
    {
        std::string path = Path("bad.bin");
        EXPECT_TRUE(testsupport::WriteFile(path, std::string(pkg.begin(), pkg.end())));
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        UpdatePackageIndex index;
        std::string why;
        EXPECT_FALSE(UPDATE_BuildPackageIndex(fd.get(), params, &index, &why));
        return why;
    }
    // The package of the latest Build. It stays open after Build returns because
    // UPDATE_CheckIndexChunks reads the chunks from it.
    UniqueFd fd_;
};

std::string ParseError(const Bytes& bytes)
{
    UpdatePackageIndex index;
    std::string why;
    EXPECT_FALSE(UPDATE_ParseIndex(bytes.data(), bytes.size(), &index, &why));
    return why;
}

TEST_F(PackageIndexTest, RoundTripTilesThePackageAndMatchesItsBytes)
{
    // Rows out of offset order in the table, and bytes no row names.
    Bytes pkg = MakePackage({{6, Random(300000, 1)}, {0, Random(70000, 2)}, {1, Random(5, 3)}}, 1000);
    UpdatePackageIndex index = Build(pkg);
    unsigned char sha[UPDATE_SHA256_SIZE];
    ASSERT_TRUE(UPDATE_Sha256(pkg.data(), pkg.size(), sha));
    EXPECT_EQ(index.packageSize, pkg.size());
    EXPECT_EQ(memcmp(index.packageSha256, sha, sizeof sha), 0);

    // header, gap, row 6, gap, row 0, gap, row 1, gap
    std::vector<std::pair<UpdateIndexKind, uint32_t>> kinds;
    for (const UpdateIndexSection& s : index.sections) kinds.emplace_back(s.kind, s.row);
    using K = UpdateIndexKind;
    // The sections follow the offsets in the file, not the slots of the table. Header and gap
    // sections carry row 0, so the kind has to be looked at before the row number means anything.
    std::vector<std::pair<UpdateIndexKind, uint32_t>> want = {{K::Header, 0}, {K::Gap, 0}, {K::Row, 6}, {K::Gap, 0},
                                                              {K::Row, 0},    {K::Gap, 0}, {K::Row, 1}, {K::Gap, 0}};
    EXPECT_EQ(kinds, want);
    ASSERT_NE(index.Row(6), nullptr);
    EXPECT_EQ(index.Row(6)->length, 300000u);
    // At an average of 16384 bytes, 300000 bytes come to about 18 chunks. The loose bound leaves
    // room for cuts that don't fall at even distances.
    EXPECT_GT(index.Row(6)->chunkCount, 8u);
    // Slot 2 lies below the count of 7 but is empty, and an empty slot has no section.
    EXPECT_EQ(index.Row(2), nullptr);

    Bytes bytes = UPDATE_EncodeIndex(index);
    // The encoding is made of records of fixed size with nothing between or behind them.
    EXPECT_EQ(bytes.size(), UPDATE_INDEX_HEADER_SIZE + index.sections.size() * UPDATE_INDEX_SECTION_SIZE +
                                index.chunks.size() * UPDATE_INDEX_CHUNK_SIZE);
    UpdatePackageIndex back;
    std::string why;
    ASSERT_TRUE(UPDATE_ParseIndex(bytes.data(), bytes.size(), &back, &why)) << why;
    // Encoding the parsed index again compares every encoded field at once.
    EXPECT_EQ(UPDATE_EncodeIndex(back), bytes);
    ASSERT_EQ(back.chunks.size(), index.chunks.size());
    // Each chunk must start where the one before it ended, from 0 up to the package size. So the
    // chunks cover header and gaps too, and no byte is left without a digest.
    uint64_t end = 0;
    for (const UpdateIndexChunk& c : back.chunks) {
        EXPECT_EQ(c.offset, end);
        unsigned char csha[UPDATE_SHA256_SIZE];
        ASSERT_TRUE(UPDATE_Sha256(pkg.data() + c.offset, c.length, csha));
        EXPECT_EQ(memcmp(csha, c.sha256, sizeof csha), 0) << c.offset;
        end += c.length;
    }
    EXPECT_EQ(end, pkg.size());
    EXPECT_TRUE(UPDATE_IndexNamesPackage(back, pkg.size(), sha, &why)) << why;
    EXPECT_TRUE(UPDATE_CheckIndexChunks(back, fd_.get(), &why)) << why;

    // Fed one byte at a time, and read from a file, the same index.
    UpdateIndexParser parser;
    // No field longer than a byte arrives whole this way, so the parser has to carry unfinished
    // records from one call to the next.
    for (unsigned char b : bytes) ASSERT_TRUE(parser.Feed(&b, 1)) << parser.error();
    UpdatePackageIndex fed;
    ASSERT_TRUE(parser.Finish(&fed)) << parser.error();
    EXPECT_EQ(UPDATE_EncodeIndex(fed), bytes);
    std::string idx = Path("P.bin.idx");
    ASSERT_TRUE(testsupport::WriteFile(idx, std::string(bytes.begin(), bytes.end())));
    UpdatePackageIndex read;
    unsigned char fileSha[UPDATE_SHA256_SIZE];
    unsigned char expectSha[UPDATE_SHA256_SIZE];
    ASSERT_TRUE(UPDATE_ReadIndexFile(idx.c_str(), &read, fileSha, &why)) << why;
    ASSERT_TRUE(UPDATE_Sha256(bytes.data(), bytes.size(), expectSha));
    // This digest is that of the index file itself, not of the package it describes.
    EXPECT_EQ(memcmp(fileSha, expectSha, sizeof fileSha), 0);
}

// Larger packages get larger chunks, so that their index stays within what
// a device holds.
TEST(PackageIndexParams, TheAverageGrowsBeyond256MiB)
{
    const uint64_t MiB = 1 << 20;
    // 256 MiB is the last size with the smallest average, and one byte more doubles it. 600 MiB
    // lies above 512 MiB, hence 65536, and the largest 32-bit size lies just under 4 GiB, 16 times
    // the first limit, hence 16 times 16384.
    const std::pair<uint64_t, uint32_t> cases[] = {
        {4096, 16384}, {256 * MiB, 16384}, {256 * MiB + 1, 32768}, {600 * MiB, 65536}, {0xFFFFFFFFull, 262144}};
    for (const auto& [size, avg] : cases) {
        UpdateChunkParams p = UPDATE_IndexParamsFor(size);
        EXPECT_EQ(p.avgSize, avg) << size;
        EXPECT_TRUE(UPDATE_ChunkParamsValid(p));
        // Two thirds of 24576 is 16384, which 256 MiB at an average of 16384 reaches exactly. The
        // remaining third is room for chunks that turn out shorter than the average.
        EXPECT_LE(size / p.avgSize, UPDATE_INDEX_MAX_CHUNKS * 2 / 3) << size;
    }
}

TEST_F(PackageIndexTest, PackagesWithoutAnIndexAreNamed)
{
    EXPECT_NE(BuildError(Bytes(100, 0)).find("shorter than a package header"), std::string::npos);
    Bytes pkg = MakePackage({{0, Random(1000, 1)}, {1, Random(1000, 2)}});
    Bytes overlap = pkg;
    // Rewrites the offset of row 1 to 4596, which lies inside row 0 with its bytes 4096 to 5095.
    UPDATE_PutLe32(overlap.data() + UPDATE_TABLE_OFFSET + UPDATE_ENTRY_SIZE + 132, UPDATE_HEADER_SIZE + 500);
    EXPECT_NE(BuildError(overlap).find("overlaps another row"), std::string::npos);
    Bytes past = pkg;
    // Row 1 ends at 6096 and the file now holds 6095 bytes, so a single missing byte is enough.
    past.resize(pkg.size() - 1);
    EXPECT_NE(BuildError(past).find("row 1 lies outside"), std::string::npos);
    // More chunks than a device holds (64-byte chunks of 1.6 MB).
    Bytes many = MakePackage({{0, Random(UPDATE_INDEX_MAX_CHUNKS * 64 + 64, 3)}});
    // With all three sizes equal every full chunk is 64 bytes, and the image alone needs 24577 of
    // them, one above the limit.
    EXPECT_EQ(BuildError(many, {64, 64, 64}), "more than 24576 chunks, more than a device holds");
}

TEST_F(PackageIndexTest, ATamperedIndexOrPackageIsRefused)
{
    Bytes pkg = MakePackage({{0, Random(200000, 4)}, {1, Random(100000, 5)}});
    UpdatePackageIndex index = Build(pkg);
    const Bytes bytes = UPDATE_EncodeIndex(index);
    std::string why;
    // The byte position of chunk record 5, behind the index header and all section records. Within
    // the record the length is at 8 and the digest starts at 12.
    size_t chunk5 = UPDATE_INDEX_HEADER_SIZE + index.sections.size() * UPDATE_INDEX_SECTION_SIZE +
                    5 * UPDATE_INDEX_CHUNK_SIZE;

    // A changed digest still parses: the signature and the chunk check catch it.
    Bytes digest = bytes;
    digest[chunk5 + 12] ^= 1;
    UpdatePackageIndex parsed;
    ASSERT_TRUE(UPDATE_ParseIndex(digest.data(), digest.size(), &parsed, &why)) << why;
    // The parser has no package bytes to compare with, so a wrong digest shows only here, where
    // the package in fd_ is read.
    EXPECT_FALSE(UPDATE_CheckIndexChunks(parsed, fd_.get(), &why));
    EXPECT_NE(why.find("chunk 5 "), std::string::npos) << why;

    // So does a changed package against the index.
    Bytes changed = pkg;
    // The byte is the fourth of chunk 7, so the other chunks still match and the message must name
    // this one.
    changed[index.chunks[7].offset + 3] ^= 0x80;
    std::string other = Path("other.bin");
    ASSERT_TRUE(testsupport::WriteFile(other, std::string(changed.begin(), changed.end())));
    UniqueFd ofd(open(other.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(UPDATE_CheckIndexChunks(index, ofd.get(), &why));
    EXPECT_NE(why.find("chunk 7 "), std::string::npos) << why;

    // Structure: each of these fields changed is refused by the parser.
    struct Case {
        const char* name;
        // The position of a little-endian 32-bit value in the encoded index, which the case
        // replaces.
        size_t at;
        uint32_t value;
        const char* error;
    };
    // The record behind the header's own section. With no gaps in this package it describes row 0.
    size_t sec1 = UPDATE_INDEX_HEADER_SIZE + UPDATE_INDEX_SECTION_SIZE;
    // Position 28 is the upper half of the package size: 304096 plus 4294967296 is 4295271392,
    // hence the message beginning with 4295. The last case is noticed one record late: chunk 5
    // grown by one byte passes by itself, and then chunk 6 doesn't start where chunk 5 ends.
    const Case cases[] = {
        {"magic", 0, 0x21444142, "not an index"},
        {"unknown version", 8, 7, "unknown index version 7"},
        {"minimum chunk size", 12, 1, "chunk sizes 1/"},
        {"package of 4 GiB", 28, 1, "package size 4295"},
        {"no section", 64, 0, "section count 0 out of bounds"},
        {"too many chunks", 68, UPDATE_INDEX_MAX_CHUNKS + 1, "chunk count 24577 out of bounds"},
        {"header not first", UPDATE_INDEX_HEADER_SIZE, 1, "section 0: the header section comes first"},
        {"unknown kind", sec1, 9, "section 1: unknown kind 9"},
        {"row out of bounds", sec1 + 4, 14, "section 1: row 14 out of bounds"},
        {"section not contiguous", sec1 + 8, UPDATE_HEADER_SIZE + 1, "section 1: starts at 4097, not at 4096"},
        {"section past the package", sec1 + 16, 0x7FFFFFFF, "section 1: length 2147483647 out of bounds"},
        {"chunk not contiguous", chunk5, index.chunks[5].offset + 1, "chunk 5: starts at"},
        {"chunk longer than the maximum", chunk5 + 8, 1u << 20, "chunk 5: length 1048576 out of bounds"},
        {"chunk past its section", chunk5 + 8, index.chunks[5].length + 1, "chunk 6: starts at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that exactly one field is wrong and the error can come
        // from nothing else.
        Bytes t = bytes;
        UPDATE_PutLe32(t.data() + c.at, c.value);
        std::string error = ParseError(t);
        // rfind from position 0 finds the text only at the very start, so this is a prefix test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST_F(PackageIndexTest, AnIndexOfAnotherPackageIsRefused)
{
    Bytes a = MakePackage({{1, Random(100000, 8)}});
    Bytes b = a;
    b[UPDATE_HEADER_SIZE + 500] ^= 1; // same size, other bytes
    UpdatePackageIndex index = Build(a);
    unsigned char sha[UPDATE_SHA256_SIZE];
    ASSERT_TRUE(UPDATE_Sha256(b.data(), b.size(), sha));
    std::string why;
    // The sizes agree, so the digest has to decide.
    EXPECT_FALSE(UPDATE_IndexNamesPackage(index, b.size(), sha, &why));
    EXPECT_EQ(why.rfind("the index describes another package (SHA-256 ", 0), 0u) << why;
    ASSERT_TRUE(UPDATE_Sha256(a.data(), a.size(), sha));
    // The other way round: the digest is right and the size is one too large.
    EXPECT_FALSE(UPDATE_IndexNamesPackage(index, a.size() + 1, sha, &why));
    EXPECT_NE(why.find("a package of"), std::string::npos) << why;
}

TEST_F(PackageIndexTest, ATruncatedOrLongerIndexIsRefused)
{
    UpdatePackageIndex index = Build(MakePackage({{0, Random(150000, 9)}}));
    const Bytes bytes = UPDATE_EncodeIndex(index);
    // Before its header the index cannot know its length.
    auto expected = [&](size_t len) {
        // Below the header size the message can name only the header's length. From a complete
        // header on, it names the full length.
        return std::to_string(len < UPDATE_INDEX_HEADER_SIZE ? UPDATE_INDEX_HEADER_SIZE : bytes.size()) + " expected)";
    };
    // The lengths lie on both sides of the header's end: one byte short of it, exactly on it and
    // beyond it, then one byte short of the whole.
    for (size_t len : {size_t{0}, size_t{10}, UPDATE_INDEX_HEADER_SIZE - 1, UPDATE_INDEX_HEADER_SIZE,
                       UPDATE_INDEX_HEADER_SIZE + 40, bytes.size() - 1}) {
        Bytes cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
        EXPECT_EQ(ParseError(cut), "truncated index (" + std::to_string(len) + " bytes, " + expected(len)) << len;
    }
    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(ParseError(longer).rfind("trailing bytes", 0), 0u);
    std::string why;
    UpdatePackageIndex none;
    // The null pointer means that no digest of the index file is wanted.
    EXPECT_FALSE(UPDATE_ReadIndexFile(Path("missing.idx").c_str(), &none, nullptr, &why));
    EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
}

// A source reading a buffer in pieces of `piece` bytes.
UpdateSourceRead ReadBuffer(const Bytes& data, size_t piece, size_t* pos)
{
    // The reader holds a reference to the data and a pointer to the position, so both must outlive
    // it.
    return [&data, piece, pos](unsigned char* buf, size_t len) -> ssize_t {
        // The smallest of the three wins: a request for 65536 bytes with pieces of 4096 gets 4096.
        // At the end of the data the result is 0, which tells the search that the source is
        // finished.
        size_t n = std::min({len, piece, data.size() - *pos});
        memcpy(buf, data.data() + *pos, n);
        *pos += n;
        return static_cast<ssize_t>(n);
    };
}

// What one search gave: the bytes by chunk number, the counts and the result of the call.
struct Search {
    std::map<uint32_t, Bytes> found;
    UpdateMatchStats stats;
    bool ok = false;
};

Search Find(const UpdatePackageIndex& index, const std::vector<uint32_t>& wanted, const Bytes& source,
            size_t piece = 4096)
{
    Search s;
    size_t pos = 0;
    s.ok = UPDATE_FindChunks(index, wanted, ReadBuffer(source, piece, &pos),
                             [&](uint32_t chunk, const unsigned char* data) {
                                 // Assigning to the map would hide a second report of the same
                                 // chunk, so the count is checked first.
                                 EXPECT_EQ(s.found.count(chunk), 0u) << "chunk " << chunk << " reported twice";
                                 // The callback gets only a pointer, so the length comes from the
                                 // index. The bytes are copied to be compared after the search.
                                 s.found[chunk] = Bytes(data, data + index.chunks[chunk].length);
                                 return true;
                             },
                             &s.stats);
    return s;
}

TEST_F(PackageIndexTest, ChunksAreFoundInTheOldImage)
{
    const Bytes old = Random(1 << 20, 21);
    Bytes image = old;
    Bytes inserted = Random(16384, 22);
    // From byte 200000 on, the image holds the old bytes 16384 further along, so a chunk behind
    // that point can be found only if the search doesn't depend on equal offsets.
    image.insert(image.begin() + 200000, inserted.begin(), inserted.end());
    Bytes pkg = MakePackage({{1, image}});
    UpdatePackageIndex index = Build(pkg);
    std::vector<uint32_t> wanted = index.ChunksOf(*index.Row(1));

    // As a partition holds it: the old image, then erased flash.
    Bytes partition = old;
    partition.insert(partition.end(), 300000, 0xFF);
    Search s = Find(index, wanted, partition);
    ASSERT_TRUE(s.ok);
    // The source is read to its end, 1348576 bytes with the erased tail, because some chunks are
    // still missing.
    EXPECT_EQ(s.stats.bytesRead, partition.size());
    for (const auto& [chunk, data] : s.found) {
        const UpdateIndexChunk& c = index.chunks[chunk];
        // The expected bytes are taken at the chunk's offset in the package, wherever in the
        // source it was found.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), pkg.begin() + c.offset)) << chunk;
    }
    // The insertion spoils the chunk it lands in and a neighbour or two; the
    // rest, the image's last chunk (cut by its end) included, come from the
    // old image.
    size_t missing = wanted.size() - s.found.size();
    // The inserted bytes are not in the old image, so at least one chunk can't be found there.
    EXPECT_GE(missing, 1u);
    EXPECT_LE(missing, 4u);
    EXPECT_EQ(s.found.count(wanted.back()), 1u);
    EXPECT_EQ(s.stats.chunksFound, s.found.size());

    // The same image whole: every chunk, whatever the read size.
    Search same = Find(index, wanted, image, 1);
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(same.found.size(), wanted.size());
    // The chunks of a row neither overlap nor leave holes, so their lengths add up to the image's
    // 1064960 bytes.
    EXPECT_EQ(same.stats.bytesFound, image.size());

    // Only the chunks asked for are reported.
    Search part = Find(index, {wanted[0], wanted[2]}, image);
    // The chunk between the two is in the source as well but must not be reported.
    EXPECT_EQ(part.found.size(), 2u);
}

TEST_F(PackageIndexTest, EqualChunksAreEachReportedAndAReadErrorStops)
{
    // A run of one value: many chunks of the same digest at other offsets.
    Bytes pkg = MakePackage({{0, Bytes(600000, 0xFF)}});
    UpdatePackageIndex index = Build(pkg);
    std::vector<uint32_t> wanted = index.ChunksOf(*index.Row(0));
    ASSERT_GT(wanted.size(), 5u);
    Search s = Find(index, wanted, Bytes(700000, 0xFF));
    ASSERT_TRUE(s.ok);
    // The source repeats the same chunk more often than it is wanted. Each wanted number is still
    // reported, and Find has checked that none came twice.
    EXPECT_EQ(s.found.size(), wanted.size());

    size_t calls = 0;
    // Two reads give 100 bytes each and the third fails, so the error comes after data has already
    // been taken in.
    EXPECT_FALSE(UPDATE_FindChunks(index, wanted, [&](unsigned char*, size_t) -> ssize_t { return ++calls < 3 ? 100 : -1; },
                                   [](uint32_t, const unsigned char*) { return true; }, nullptr));
    // A refusal of the consumer (a write that failed) stops the search too.
    size_t pos = 0;
    // A named buffer, because the reader keeps a reference to it.
    Bytes src(700000, 0xFF);
    EXPECT_FALSE(UPDATE_FindChunks(index, wanted, ReadBuffer(src, 65536, &pos),
                                   [](uint32_t, const unsigned char*) { return false; }, nullptr));
}

} // namespace
