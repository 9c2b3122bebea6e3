// The download's hashes taken in a second thread: the hasher must end with
// what it gives when fed in the write callback itself, for every order of
// pieces the download can produce.
#include "acquire/hash_thread.h"
#include "package/format.h"
#include "package/package_hashes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "support/support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One call of the write callback: the bytes [from, from + len) of data at
// file offset at, or a spoiled write.
struct Step {
    uint64_t at;
    size_t from;
    size_t len;
    bool spoil = false;
};

struct Result {
    bool ok;
    PackageHashes hashes;
};

template <typename Sink>
Result Feed(Sink& sink, UpdatePackageHasher& hasher, const Bytes& data, const std::vector<Step>& steps)
{
    for (const Step& s : steps) {
        if (s.spoil) {
            sink.Spoil();
        } else {
            sink.Take(s.at, data.data() + s.from, s.len);
        }
    }
    if constexpr (std::is_same_v<Sink, HashingThread>) sink.Finish();
    Result r{};
    r.ok = hasher.Finish(&r.hashes);
    return r;
}

// The pieces of bytes [from, to) in file order, each len long (the last
// shorter), at their own offsets.
std::vector<Step> Pieces(size_t from, size_t to, size_t len)
{
    std::vector<Step> steps;
    for (size_t at = from; at < to; at += len) steps.push_back({at, at, std::min(len, to - at)});
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HashingThread, EndsWithWhatTheCallbackItselfWouldHaveHashed)
{
    constexpr size_t kSlot = HashingThread::kSlotSize;
    // More than the ring holds, so that the writer waits for the thread.
    const size_t size = HashingThread::kSlots * kSlot * 3 + 12345;
    std::string raw = testsupport::RandomBytes(size, 21);
    const Bytes data(raw.begin(), raw.end());
    const size_t half = size / 2;
    const Step spoil{0, 0, 0, true};
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool ok;
    } cases[] = {
        {"libcurl's 16 KiB pieces", Pieces(0, size, 16384), true},
        {"pieces across slot borders", Pieces(0, size, 100003), true},
        {"pieces larger than a slot", Pieces(0, size, 3 * kSlot + 7), true},
        {"one byte, then the rest", Pieces(0, 1, 1) + Pieces(1, size, 65536), true},
        {"pieces inside the header, then past it", Pieces(0, 3 * UPDATE_HEADER_SIZE, 1000) + Pieces(3 * UPDATE_HEADER_SIZE, size, 16384), true},
        {"a piece of no bytes in the middle", Pieces(0, half, 16384) + std::vector<Step>{{half, half, 0}} + Pieces(half, size, 16384), true},
        {"a transfer begun anew from 0", Pieces(0, half, 16384) + Pieces(0, size, 16384), true},
        {"begun anew after a spoiled write", Pieces(0, half, 16384) + std::vector<Step>{spoil} + Pieces(0, size, 16384), true},
        {"a gap", Pieces(0, half, 16384) + Pieces(half + 1, size, 16384), false},
        {"a piece again", Pieces(0, half, 16384) + Pieces(half - 10, size, 16384), false},
        {"a spoiled write", Pieces(0, half, 16384) + std::vector<Step>{spoil} + Pieces(half, size, 16384), false},
        {"spoiled at the end", Pieces(0, size, 16384) + std::vector<Step>{spoil}, false},
    };
    PackageHashes whole;
    {
        UpdatePackageHasher h;
        ASSERT_TRUE(h.Take(0, data.data(), data.size()) && h.Finish(&whole));
    }
    for (const Case& c : cases) {
        UpdatePackageHasher inlineHasher;
        Result expected = Feed(inlineHasher, inlineHasher, data, c.steps);
        UpdatePackageHasher threadHasher;
        HashingThread thread(&threadHasher);
        ASSERT_TRUE(thread.threaded()) << c.what;
        Result got = Feed(thread, threadHasher, data, c.steps);
        EXPECT_EQ(expected.ok, c.ok) << c.what;
        EXPECT_EQ(got.ok, c.ok) << c.what;
        EXPECT_EQ(threadHasher.length(), inlineHasher.length()) << c.what;
        if (c.ok && got.ok) {
            EXPECT_EQ(got.hashes.crc, whole.crc) << c.what;
            EXPECT_EQ(memcmp(got.hashes.sha256, whole.sha256, UPDATE_SHA256_SIZE), 0) << c.what;
        }
    }
}

// Finished, or ended without finishing, the thread lets go of the hasher:
// it has taken every byte handed over, and later pieces are hashed in the
// caller.
TEST(HashingThread, FinishedOrDroppedItHasHashedEveryPieceHandedOver)
{
    std::string raw = testsupport::RandomBytes(3 * HashingThread::kSlotSize + 5, 22);
    const Bytes data(raw.begin(), raw.end());
    UpdatePackageHasher dropped;
    {
        HashingThread thread(&dropped);
        thread.Take(0, data.data(), 1000);
    }
    EXPECT_EQ(dropped.length(), 1000u);

    UpdatePackageHasher h;
    HashingThread thread(&h);
    thread.Take(0, data.data(), 1000);
    thread.Finish();
    EXPECT_FALSE(thread.threaded());
    EXPECT_EQ(h.length(), 1000u);
    thread.Take(1000, data.data() + 1000, data.size() - 1000);
    EXPECT_EQ(h.length(), data.size());
    thread.Finish();
}

} // namespace
