// The content-defined chunker: cuts that survive edits, the size bounds, the
// streaming form against the one-shot form.
#include "package/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Random(size_t n, unsigned seed)
{
    std::string s = testsupport::RandomBytes(n, seed);
    return Bytes(s.begin(), s.end());
}

// The positions where chunks end, the end of the data left out.
std::vector<uint64_t> Cuts(const Bytes& data, const UpdateChunkParams& params)
{
    std::vector<uint64_t> cuts;
    uint64_t pos = 0;
    for (uint32_t len : UPDATE_ChunkLengths(data.data(), data.size(), params)) {
        pos += len;
        if (pos < data.size()) cuts.push_back(pos);
    }
    return cuts;
}

struct Edit {
    const char* name;
    size_t at;
    size_t erase;  // bytes removed at `at`
    size_t insert; // random bytes put in their place
    size_t maxLost; // cuts of the original after the edit that may move
};

// A 4 MiB image cut at a 32 KiB average holds about 128 cuts. Every cut
// before an edit must stay; after it, cuts fall in step again within a
// chunk or two, so at most maxLost of the original's cuts after the edit
// are missing from the edited image (shifted by the edit's length).
TEST(Chunker, CutsAwayFromAnEditStayWhereTheyWere)
{
    const UpdateChunkParams params = UPDATE_ChunkParams(32768);
    const Bytes image = Random(4 << 20, 7);
    const std::vector<uint64_t> before = Cuts(image, params);
    ASSERT_GE(before.size(), 90u);
    ASSERT_LE(before.size(), 170u);
    const Edit edits[] = {
        {"one byte inserted", 1 << 20, 0, 1, 2},
        {"16 KiB inserted near the start", 100000, 0, 16384, 2},
        {"100 bytes deleted", 2 << 20, 100, 0, 2},
        {"4 KiB overwritten", 1536 * 1024, 4096, 4096, 2},
        {"64 KiB deleted", 3 << 20, 65536, 0, 2},
        {"a byte inserted at the start", 0, 0, 1, 2},
        {"the last 10 bytes deleted", (4 << 20) - 10, 10, 0, 0},
    };
    unsigned seed = 100;
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        Bytes edited(image.begin(), image.begin() + static_cast<long>(e.at));
        Bytes ins = Random(e.insert, ++seed);
        edited.insert(edited.end(), ins.begin(), ins.end());
        edited.insert(edited.end(), image.begin() + static_cast<long>(e.at + e.erase), image.end());
        std::vector<uint64_t> after = Cuts(edited, params);
        std::set<uint64_t> moved; // the edited cuts as positions of the original
        for (uint64_t c : after) {
            if (c <= e.at) {
                moved.insert(c);
            } else if (c >= e.at + e.insert) {
                moved.insert(c - e.insert + e.erase);
            }
        }
        size_t lostBefore = 0;
        size_t lostAfter = 0;
        for (uint64_t c : before) {
            if (moved.count(c) != 0) continue;
            if (c <= e.at) {
                ++lostBefore;
            } else if (c >= e.at + e.erase) {
                ++lostAfter;
            }
        }
        EXPECT_EQ(lostBefore, 0u);
        EXPECT_LE(lostAfter, e.maxLost);
    }
}

TEST(Chunker, LengthsStayWithinTheBounds)
{
    for (uint32_t avg : {4096u, 32768u, 65536u}) {
        SCOPED_TRACE(avg);
        const UpdateChunkParams p = UPDATE_ChunkParams(avg);
        ASSERT_TRUE(UPDATE_ChunkParamsValid(p));
        const Bytes data = Random(3 << 20, avg);
        std::vector<uint32_t> lengths = UPDATE_ChunkLengths(data.data(), data.size(), p);
        uint64_t sum = 0;
        for (size_t i = 0; i < lengths.size(); ++i) {
            if (i + 1 < lengths.size()) {
                EXPECT_GE(lengths[i], p.minSize) << i;
            }
            EXPECT_LE(lengths[i], p.maxSize) << i;
            EXPECT_GE(lengths[i], 1u);
            sum += lengths[i];
        }
        EXPECT_EQ(sum, data.size());
        // Normalised chunking keeps the mean near the average.
        double mean = static_cast<double>(sum) / static_cast<double>(lengths.size());
        EXPECT_GT(mean, 0.75 * avg);
        EXPECT_LT(mean, 1.5 * avg);
    }
    // Bytes that never give a cut (a run of one value) cut at the maximum.
    const UpdateChunkParams p = UPDATE_ChunkParams(32768);
    const Bytes ff(1 << 20, 0xFF);
    std::vector<uint32_t> lengths = UPDATE_ChunkLengths(ff.data(), ff.size(), p);
    ASSERT_EQ(lengths.size(), ff.size() / p.maxSize);
    for (uint32_t len : lengths) EXPECT_EQ(len, p.maxSize);
}

TEST(Chunker, EmptyAndTinyInputs)
{
    const UpdateChunkParams p = UPDATE_ChunkParams(32768);
    EXPECT_TRUE(UPDATE_ChunkLengths(nullptr, 0, p).empty());
    const Bytes data = Random(p.minSize + 1, 3);
    for (size_t n : {size_t{1}, size_t{63}, size_t{64}, size_t{p.minSize}}) {
        EXPECT_EQ(UPDATE_ChunkLengths(data.data(), n, p), std::vector<uint32_t>{static_cast<uint32_t>(n)}) << n;
    }
}

TEST(Chunker, ParamsOutOfBoundsAreRefused)
{
    EXPECT_TRUE(UPDATE_ChunkParamsValid(UPDATE_ChunkParams()));
    const UpdateChunkParams bad[] = {
        {0, 32768, 131072},       // no minimum
        {8192, 30000, 131072},    // average not a power of two
        {65536, 32768, 131072},   // minimum above the average
        {8192, 32768, 16384},     // maximum below the average
        {8192, 32768, 4u << 20},  // a chunk larger than the device holds
    };
    for (const UpdateChunkParams& p : bad) EXPECT_FALSE(UPDATE_ChunkParamsValid(p)) << p.minSize << "/" << p.avgSize;
}

// The device feeds partitions in reads of whatever size; the cuts must not
// depend on where the pieces end.
TEST(Chunker, StreamingInPiecesEqualsOneShot)
{
    const UpdateChunkParams p = UPDATE_ChunkParams(16384);
    const Bytes data = Random(2 << 20, 11);
    const std::vector<uint32_t> expected = UPDATE_ChunkLengths(data.data(), data.size(), p);
    const size_t pieces[] = {1, 7, 63, 64, 65, 4096, 100000, 262144};
    for (size_t piece : pieces) {
        SCOPED_TRACE(piece);
        UpdateChunker chunker(p);
        std::vector<uint32_t> got;
        uint64_t start = 0;
        size_t pos = 0;
        while (pos < data.size()) {
            size_t end = std::min(data.size(), pos + piece);
            while (pos < end) {
                bool cut = false;
                pos += chunker.Scan(data.data() + pos, end - pos, &cut);
                if (cut) {
                    got.push_back(static_cast<uint32_t>(pos - start));
                    start = pos;
                }
            }
        }
        EXPECT_EQ(chunker.pending(), data.size() - start);
        if (start < data.size()) got.push_back(static_cast<uint32_t>(data.size() - start));
        EXPECT_EQ(got, expected);
    }
}

} // namespace
