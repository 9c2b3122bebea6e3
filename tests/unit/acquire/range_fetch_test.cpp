// Range requests of the adaptive download against nginx (its own single and
// multipart answers) and the fault-injecting server: what the sink receives
// must always be the file's bytes at their offsets, in order, and nothing of
// an answer for other bytes than asked.
#include "acquire/range_fetch.h"
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testsupport::ReadFile;

constexpr size_t kFileSize = 1024 * 1024 + 7;

// What the sink received, call by call.
struct Received {
    std::vector<std::pair<uint64_t, std::string>> calls;
    int refuseAt = -1; // the call that answers false
    UpdateRangeSink Sink()
    {
        return [this](uint64_t offset, const unsigned char* data, size_t len) {
            calls.emplace_back(offset, std::string(reinterpret_cast<const char*>(data), len));
            return static_cast<int>(calls.size()) - 1 != refuseAt;
        };
    }
    uint64_t Bytes() const
    {
        uint64_t n = 0;
        for (const auto& c : calls) n += c.second.size();
        return n;
    }
};

// Empty when the calls hand over the wanted ranges' bytes of the file in
// order, each call inside one range, up to some point (to the end when whole);
// otherwise what went wrong first.
std::string CheckCalls(const Received& got, const std::vector<UpdateByteRange>& wanted, bool whole)
{
    size_t i = 0;
    uint64_t done = 0;
    for (const auto& [offset, bytes] : got.calls) {
        if (i == wanted.size()) return "bytes past the last range at " + std::to_string(offset);
        if (offset != wanted[i].offset + done) return "call at " + std::to_string(offset) + " out of order";
        if (bytes.empty() || bytes.size() > wanted[i].length - done) return "call at " + std::to_string(offset) + " crosses its range";
        if (bytes != testsupport::Pattern(offset, bytes.size())) return "wrong bytes at " + std::to_string(offset);
        done += bytes.size();
        if (done == wanted[i].length) {
            ++i;
            done = 0;
        }
    }
    if (whole && i != wanted.size()) return "ranges missing from " + std::to_string(i);
    return "";
}

// count ranges of length bytes, step bytes apart from first on.
std::vector<UpdateByteRange> Spaced(uint64_t first, uint64_t length, uint64_t step, size_t count)
{
    std::vector<UpdateByteRange> r;
    for (size_t i = 0; i < count; ++i) r.push_back({first + i * step, length});
    return r;
}

uint64_t Sum(const std::vector<UpdateByteRange>& ranges)
{
    uint64_t n = 0;
    for (const auto& r : ranges) n += r.length;
    return n;
}

class RangeFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        mkdir("/var/log", 0755);
        UPDATE_OpenLog();
        root_ = testsupport::MakeTempDir();
        ASSERT_FALSE(root_.empty());
        testsupport::WritePatternFile(root_ + "/Program.bin", kFileSize);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        testsupport::RemoveTree(root_);
    }
    std::string root_;
};

class NginxRangeTest : public RangeFetchTest {
protected:
    void SetUp() override
    {
        RangeFetchTest::SetUp();
        work_ = testsupport::MakeTempDir();
        ASSERT_EQ(system(("sh " + testsupport::ServersDir() + "/make_test_ca.sh " + work_).c_str()), 0);
        std::ofstream("/etc/ssl/certs/ca-certificates.crt", std::ios::app) << ReadFile(work_ + "/ca.pem");
        nginx_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{"sh", testsupport::ServersDir() + "/start_nginx.sh", work_, root_, work_},
            work_ + "/nginx.out");
        for (int port : {80, 443}) ASSERT_TRUE(testsupport::WaitForTcpPort(port, 10)) << ReadFile(work_ + "/error.log");
    }
    void TearDown() override
    {
        nginx_.reset();
        testsupport::RemoveTree(work_);
        RangeFetchTest::TearDown();
    }
    // nginx's validator of the file: its modification time and size in hex.
    std::string ETag()
    {
        struct stat st {};
        EXPECT_EQ(stat((root_ + "/Program.bin").c_str(), &st), 0);
        char tag[64];
        snprintf(tag, sizeof tag, "\"%lx-%lx\"", static_cast<unsigned long>(st.st_mtime),
                 static_cast<unsigned long>(st.st_size));
        return tag;
    }
    std::string work_;
    std::unique_ptr<testsupport::Process> nginx_;
};

TEST_F(NginxRangeTest, RangesArriveWholeCoalescedAndSplitOverRequests)
{
    struct Case {
        const char* what;
        const char* url;
        std::vector<UpdateByteRange> ranges;
        uint32_t requests;
        // Bytes on the wire: exactly these, or (multipart framing) at most
        // framing per range above the wanted ones.
        uint64_t exactBytes;
        uint64_t framingPerRange;
    };
    // Ranges 100 bytes apart go as one; 8 KiB apart each is a part.
    const std::vector<UpdateByteRange> close = Spaced(5000, 4000, 4100, 20);
    const std::vector<UpdateByteRange> far = Spaced(0, 4096, 12288, 10);
    const std::vector<UpdateByteRange> many = Spaced(100, 1000, 6000, 150);
    const Case cases[] = {
        {"one range", "http://127.0.0.1/Program.bin", {{12345, 54321}}, 1, 54321, 0},
        {"the file's last byte", "http://127.0.0.1/Program.bin", {{kFileSize - 1, 1}}, 1, 1, 0},
        {"over HTTPS", "https://127.0.0.1/Program.bin", {{0, 70000}}, 1, 70000, 0},
        {"close ranges coalesced", "http://127.0.0.1/Program.bin", close, 1, 20 * 4100 - 100, 0},
        {"far ranges in one multipart", "http://127.0.0.1/Program.bin", far, 1, 0, 160},
        {"150 ranges over three requests", "http://127.0.0.1/Program.bin", many, 3, 0, 160},
    };
    for (const Case& c : cases) {
        Received got;
        RangeFetchStats stats;
        EXPECT_EQ(UPDATE_FetchRanges(c.url, c.ranges, nullptr, got.Sink(), &stats), RangeFetchResult::Ok) << c.what;
        EXPECT_EQ(CheckCalls(got, c.ranges, true), "") << c.what;
        EXPECT_EQ(stats.requests, c.requests) << c.what;
        if (c.exactBytes != 0) {
            EXPECT_EQ(stats.bytesFetched, c.exactBytes) << c.what;
            EXPECT_EQ(stats.rangeBytes, c.exactBytes) << c.what;
        } else {
            EXPECT_EQ(stats.rangeBytes, Sum(c.ranges)) << c.what;
            EXPECT_GT(stats.bytesFetched, Sum(c.ranges)) << c.what;
            EXPECT_LE(stats.bytesFetched, Sum(c.ranges) + c.framingPerRange * c.ranges.size()) << c.what;
        }
    }
}

TEST_F(NginxRangeTest, IfRangeTakesRangesOnlyOfTheSameFile)
{
    const std::vector<UpdateByteRange> ranges = Spaced(1000, 3000, 20000, 5);
    Received same;
    EXPECT_EQ(UPDATE_FetchRanges("http://127.0.0.1/Program.bin", ranges, ETag().c_str(), same.Sink(), nullptr),
              RangeFetchResult::Ok);
    EXPECT_EQ(CheckCalls(same, ranges, true), "");

    // Another file's validator: nginx answers the whole file, which is not
    // read on.
    Received other;
    RangeFetchStats stats;
    EXPECT_EQ(UPDATE_FetchRanges("http://127.0.0.1/Program.bin", ranges, "\"5f00-1\"", other.Sink(), &stats),
              RangeFetchResult::NoRanges);
    EXPECT_TRUE(other.calls.empty());
    EXPECT_LT(stats.bytesFetched, 256u * 1024);
}

TEST_F(RangeFetchTest, FaultyAnswersGiveNothingWrong)
{
    struct Case {
        std::vector<std::string> options;
        bool several; // several ranges asked (a multipart answer), else one
        RangeFetchResult result;
    };
    const Case cases[] = {
        {{"--ignore-range"}, false, RangeFetchResult::NoRanges},
        {{"--ignore-range"}, true, RangeFetchResult::NoRanges},
        {{"--mangle-range"}, false, RangeFetchResult::Failed},
        {{"--mangle-range"}, true, RangeFetchResult::Failed},
        {{"--boundary-wrong"}, true, RangeFetchResult::Failed},
        // Cut short every time: each attempt asks for the rest, until the
        // reconnections are used up.
        {{"--short-range"}, false, RangeFetchResult::Failed},
        {{"--short-range"}, true, RangeFetchResult::Failed},
        {{"--status", "404"}, false, RangeFetchResult::Failed},
        {{"--status", "500"}, true, RangeFetchResult::Failed},
        // Answers that span runs of the asked ranges exactly are taken.
        {{"--whole-span"}, true, RangeFetchResult::Ok},
        {{"--merge-ranges"}, true, RangeFetchResult::Ok},
        // Cut once: the rest is asked again.
        {{"--short-range", "--cut-times", "1"}, false, RangeFetchResult::Ok},
        {{"--short-range", "--cut-times", "1"}, true, RangeFetchResult::Ok},
    };
    const std::vector<UpdateByteRange> one = {{300000, 100000}};
    const std::vector<UpdateByteRange> several = Spaced(4096, 8192, 65536, 7);
    for (const Case& c : cases) {
        std::string what = c.options[0] + (c.options.size() > 1 ? " once" : "") + (c.several ? ", several" : ", one");
        const std::vector<UpdateByteRange>& ranges = c.several ? several : one;
        testsupport::FaultyHttp server(root_, c.options);
        Received got;
        RangeFetchStats stats;
        EXPECT_EQ(UPDATE_FetchRanges(server.Url("/Program.bin").c_str(), ranges, nullptr, got.Sink(), &stats, 5, 0),
                  c.result)
            << what;
        EXPECT_EQ(CheckCalls(got, ranges, c.result == RangeFetchResult::Ok), "") << what;
        EXPECT_EQ(stats.requests, server.Requests().size()) << what;
        if (c.result == RangeFetchResult::Ok) continue;
        if (c.options[0] == "--short-range") {
            // A correct beginning came before the cuts.
            EXPECT_GT(got.Bytes(), 0u) << what;
            EXPECT_EQ(stats.requests, 1u + UPDATE_RANGE_RECONNECTS) << what;
        } else {
            EXPECT_TRUE(got.calls.empty()) << what;
            EXPECT_EQ(stats.requests, 1u) << what;
        }
        if (c.result == RangeFetchResult::NoRanges) {
            // The whole file is not read: the fetch stops at its first bytes.
            EXPECT_LT(stats.bytesFetched, 256u * 1024) << what;
        }
    }
}

// The server away after a cut, as while it restarts: its connections are
// refused. The fetch waits as the whole download does, within the outage
// budget; giving up at once would leave the fallback download to meet the
// same outage with nothing received, which ends it.
TEST_F(RangeFetchTest, ServerAwayAfterACutIsWaitedForWithinTheBudget)
{
    struct Case {
        const char* down; // seconds the server refuses connections after the cut
        long budgetMs;
        RangeFetchResult result;
    };
    const Case cases[] = {
        {"1", 5000, RangeFetchResult::Ok},
        {"600", 1500, RangeFetchResult::Failed},
    };
    const std::vector<UpdateByteRange> ranges = {{300000, 100000}};
    for (const Case& c : cases) {
        testsupport::FaultyHttp server(root_, {"--short-range", "--cut-times", "1", "--down-after-cut", c.down});
        Received got;
        RangeFetchStats stats;
        EXPECT_EQ(UPDATE_FetchRanges(server.Url("/Program.bin").c_str(), ranges, nullptr, got.Sink(), &stats, 5, 100,
                                     c.budgetMs),
                  c.result)
            << "down " << c.down;
        EXPECT_EQ(CheckCalls(got, ranges, c.result == RangeFetchResult::Ok), "") << "down " << c.down;
        // Refused attempts came between the cut and the end.
        EXPECT_GE(stats.requests, 3u) << "down " << c.down;
    }
}

TEST_F(RangeFetchTest, RedirectsAreFollowedToWebServersOnly)
{
    const std::vector<UpdateByteRange> ranges = Spaced(0, 5000, 50000, 3);
    {
        testsupport::FaultyHttp server(root_, {"--redirect", "/Program.bin"});
        Received got;
        EXPECT_EQ(UPDATE_FetchRanges(server.Url("/latest").c_str(), ranges, nullptr, got.Sink(), nullptr, 5, 0),
                  RangeFetchResult::Ok);
        EXPECT_EQ(CheckCalls(got, ranges, true), "");
    }
    testsupport::WriteFile("/var/secret", std::string(200000, 's'));
    testsupport::FaultyHttp server(root_, {"--redirect", "file:///var/secret"});
    Received got;
    EXPECT_EQ(UPDATE_FetchRanges(server.Url("/latest").c_str(), ranges, nullptr, got.Sink(), nullptr, 5, 0),
              RangeFetchResult::Failed);
    EXPECT_TRUE(got.calls.empty());
}

TEST_F(RangeFetchTest, SinkThatRefusesStopsTheFetch)
{
    testsupport::FaultyHttp server(root_, {});
    const std::vector<UpdateByteRange> ranges = Spaced(0, 5000, 6000, 150);
    Received got;
    got.refuseAt = 2;
    RangeFetchStats stats;
    EXPECT_EQ(UPDATE_FetchRanges(server.Url("/Program.bin").c_str(), ranges, nullptr, got.Sink(), &stats, 5, 0),
              RangeFetchResult::Refused);
    EXPECT_EQ(got.calls.size(), 3u);
    EXPECT_EQ(stats.requests, 1u);
}

TEST_F(RangeFetchTest, RangesOutOfOrderOrEmptyAreRefusedUnasked)
{
    testsupport::FaultyHttp server(root_, {});
    const std::vector<std::vector<UpdateByteRange>> bad = {
        {{5000, 100}, {1000, 100}},       // not sorted
        {{1000, 100}, {1099, 100}},       // overlapping
        {{1000, 0}},                      // empty
        {{UINT64_MAX - 10, 100}},         // past any offset
    };
    for (const auto& ranges : bad) {
        Received got;
        EXPECT_EQ(UPDATE_FetchRanges(server.Url("/Program.bin").c_str(), ranges, nullptr, got.Sink(), nullptr, 5, 0),
                  RangeFetchResult::Failed);
        EXPECT_TRUE(got.calls.empty());
    }
    Received got;
    RangeFetchStats stats;
    EXPECT_EQ(UPDATE_FetchRanges(server.Url("/Program.bin").c_str(), {}, nullptr, got.Sink(), &stats, 5, 0),
              RangeFetchResult::Ok);
    // A validator that would end its header field.
    EXPECT_EQ(UPDATE_FetchRanges(server.Url("/Program.bin").c_str(), {{0, 10}}, "\"a\"\r\nX-Evil: 1", got.Sink(),
                                 &stats, 5, 0),
              RangeFetchResult::Failed);
    EXPECT_EQ(stats.requests, 0u);
    EXPECT_TRUE(server.Requests().empty());
}

} // namespace
