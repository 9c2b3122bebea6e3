// The parse of answers to range requests, without a server: multipart and
// single answers as servers write them and as they must not, each fed in
// pieces of several sizes, since a transfer may cut a line or a delimiter
// anywhere.
#include "acquire/range_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testsupport::Pattern;

// 2^40 does not fit into 32 bits, so the total in each Content-Range has to be parsed as a 64-bit
// number. It also lies beyond every range used here.
constexpr uint64_t kTotal = 1ull << 40;
// The end of a Content-Range value, "/1099511627776", which the malformed cases need to find and
// rebuild such fields.
const std::string kOf = "/" + std::to_string(kTotal);

// Builds one body part. The leading CRLF belongs to the delimiter, not to the data before it. The
// last offset is inclusive, so 1000 to 3999 carries 3999 - 1000 + 1 = 3000 bytes. Extra headers
// must bring their own CRLF. Pattern derives the bytes from their offset, so data taken from
// another place does not match.
std::string Part(const std::string& boundary, uint64_t first, uint64_t last, const std::string& extraHeaders = "")
{
    return "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n" + extraHeaders +
           "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(kTotal) + "\r\n\r\n" + Pattern(first, last - first + 1);
}

// The closing delimiter differs from the one between parts by the two hyphens after the boundary.
std::string Close(const std::string& boundary)
{
    return "\r\n--" + boundary + "--\r\n";
}

// One string per header line, line end included, as libcurl hands them to a header callback. The
// boundary must stay equal to the one the tests pass to Part and Close.
const std::vector<std::string> kMultipart = {"HTTP/1.1 206 Partial Content\r\n",
                                             "Content-Type: multipart/byteranges; boundary=00000000001\r\n", "\r\n"};

// Headers of an answer with one plain body, whose range stands in the header instead of in a part.
// The last offset is inclusive here too.
std::vector<std::string> Single(uint64_t first, uint64_t last)
{
    return {"HTTP/1.1 206 Partial Content\r\n",
            "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                std::to_string(kTotal) + "\r\n",
            "\r\n"};
}

// Ranges 10 000 bytes apart (each its own requested range), 3000 long.
const std::vector<UpdateByteRange> kRanges = {{1000, 3000}, {14000, 3000}, {27000, 3000}};

struct Collected {
    std::string bytes; // every byte handed over, in order
    std::string error; // the first call that broke the rules
};

// Parses the answer in pieces of 1, 7 and 4096 bytes; every parse must give
// the same result, and hand over the wanted bytes in order up to some point.
RangeFetchResult Parse(const std::vector<std::string>& headers, const std::string& body,
                       std::string* handed = nullptr, const std::vector<UpdateByteRange>& ranges = kRanges)
{
    RangeFetchResult first = RangeFetchResult::Ok;
    // Single bytes split every line and delimiter at each possible place, 7 cuts them at shifting
    // places, and 4096 can hold a whole part together with the start of the next.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
        Collected c;
        // The index of the range being filled, with the bytes of it already received in done.
        size_t i = 0;
        uint64_t done = 0;
        RangeFetchResult r = UPDATE_ParseRangeAnswer(
            ranges, headers, body, piece, [&](uint64_t offset, const unsigned char* data, size_t len) {
                std::string got(reinterpret_cast<const char*>(data), len);
                // Each call must continue at the very next wanted byte and stay inside one range.
                // The index is tested before it is used. After a first error done may exceed the
                // range's length, but then the subtraction is no longer reached.
                if (c.error.empty() && (i >= ranges.size() || offset != ranges[i].offset + done ||
                                        len > ranges[i].length - done || got != Pattern(offset, len)))
                    c.error = "wrong call at " + std::to_string(offset);
                c.bytes += got;
                done += len;
                // A full range moves the expectation on to the next one, so bytes of the gap
                // between them would fail the offset check.
                if (i < ranges.size() && done == ranges[i].length) {
                    ++i;
                    done = 0;
                }
                return true;
            });
        EXPECT_EQ(c.error, "") << "pieces of " << piece;
        // The parse by single bytes sets the result the other sizes are compared with, and gives
        // the bytes returned to the caller.
        if (piece == 1) {
            first = r;
            if (handed != nullptr) *handed = c.bytes;
        }
        EXPECT_EQ(r, first) << "pieces of " << piece;
    }
    return first;
}

// The bytes of the ranges joined without their gaps, 9000 for the default ones.
std::string Wanted(const std::vector<UpdateByteRange>& ranges = kRanges)
{
    std::string s;
    for (const auto& r : ranges) s += Pattern(r.offset, r.length);
    return s;
}

TEST(RangeAnswerTest, WellFormedAnswersGiveTheWantedBytes)
{
    const std::string b = "00000000001";
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        std::string body;
    };
    // A part may span several ranges: 1000-16999 covers the first two, and the 10000 bytes from
    // 4000 to 13999 must be dropped. The single body of 29000 bytes likewise yields 9000. A total
    // given as * is accepted, and the header list need not end with the blank line.
    const Case cases[] = {
        {"as nginx writes it", kMultipart,
         Part(b, 1000, 3999) + Part(b, 14000, 16999) + Part(b, 27000, 29999) + Close(b)},
        {"no CRLF before the first delimiter, none after the last", kMultipart,
         Part(b, 1000, 3999).substr(2) + Part(b, 14000, 16999) + Part(b, 27000, 29999) + "\r\n--" + b + "--"},
        {"quoted boundary, field names in other cases, padding, unknown fields",
         {"HTTP/1.1 206 Partial Content\r\n", "content-type: Multipart/ByteRanges; charset=x; boundary=\"a b\"\r\n"},
         Part("a b", 1000, 3999, "X-Note: 1\r\n") + "\r\n--a b  \r\ncontent-range: bytes 14000-16999/*\r\n\r\n" +
             Pattern(14000, 3000) + Part("a b", 27000, 29999) + Close("a b")},
        {"one part for a run of the ranges, the gap dropped", kMultipart,
         Part(b, 1000, 16999) + Part(b, 27000, 29999) + Close(b)},
        {"one body for them all", Single(1000, 29999), Pattern(1000, 29000)},
        {"after a redirect", [] {
             // The header lines of the redirect come first in the same stream. Its Content-Range
             // must be forgotten at the next status line, because a multipart answer that has such
             // a field is rejected.
             std::vector<std::string> h = {"HTTP/1.1 302 Found\r\n", "Content-Range: bytes 0-1/2\r\n",
                                           "Location: /other\r\n", "\r\n"};
             h.insert(h.end(), kMultipart.begin(), kMultipart.end());
             return h;
         }(),
         Part(b, 1000, 3999) + Part(b, 14000, 16999) + Part(b, 27000, 29999) + Close(b)},
    };
    for (const Case& c : cases) {
        std::string handed;
        EXPECT_EQ(Parse(c.headers, c.body, &handed), RangeFetchResult::Ok) << c.what;
        EXPECT_EQ(handed, Wanted()) << c.what;
    }
    // Parts whose bytes end like a delimiter's beginning ("\r", "\r\n") or
    // hold one's first bytes ("\r\n--" at 3031705652).
    const std::vector<UpdateByteRange> tricky = {{40, 13}, {10280, 14}, {3031705650, 10}};
    // These checks guard the test's own premise: if Pattern changed, the ranges would no longer
    // hold the awkward bytes. The first range ends at 40 + 13 - 1 = 52 with a CR, directly before
    // the delimiter's own CR, so a matcher must give up the first one as data and start again at
    // the second. In the third range the byte after the hyphens is not the boundary's first, so
    // all of them are data.
    ASSERT_EQ(Pattern(52, 1), "\r");
    ASSERT_EQ(Pattern(10292, 2), "\r\n");
    ASSERT_EQ(Pattern(3031705652, 5), "\r\n--\x0e");
    std::string handedTricky;
    EXPECT_EQ(Parse(kMultipart, Part(b, 40, 52) + Part(b, 10280, 10293) + Part(b, 3031705650, 3031705659) + Close(b),
                    &handedTricky, tricky),
              RangeFetchResult::Ok);
    EXPECT_EQ(handedTricky, Wanted(tricky));
    // Close ranges are asked as one, so a single body answers them.
    const std::vector<UpdateByteRange> close = {{100, 50}, {400, 50}, {800, 10}};
    std::string handed;
    EXPECT_EQ(Parse(Single(100, 809), Pattern(100, 710), &handed, close), RangeFetchResult::Ok);
    EXPECT_EQ(handed, Wanted(close));
}

TEST(RangeAnswerTest, MisshapenAnswersFailWithoutWrongBytes)
{
    const std::string b = "00000000001";
    const std::string p1 = Part(b, 1000, 3999);
    const std::string p2 = Part(b, 14000, 16999);
    const std::string p3 = Part(b, 27000, 29999);
    const std::string good = p1 + p2 + p3 + Close(b);
    // Makes headers that differ in the content type alone, so a failure comes from that field.
    auto withType = [](const std::string& type) {
        return std::vector<std::string>{"HTTP/1.1 206 Partial Content\r\n", "Content-Type: " + type + "\r\n"};
    };
    // Changes the first occurrence in a copy of the text. The searched text must occur, otherwise
    // find gives npos and replace throws.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        return s.replace(s.find(from), from.size(), to);
    };
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        std::string body;
        // A count is enough, because Parse has already checked that the bytes are the wanted ones
        // in order. Bytes handed over before a fault are not taken back.
        size_t handedBytes; // the wanted bytes handed over before the fault shows
        RangeFetchResult result = RangeFetchResult::Failed;
    };
    // The counts follow from where the fault shows. A bad header field of the answer shows before
    // the body, so 0. A bad second part is rejected by its own range line, after the first 3000. A
    // part cut by 1000 bytes still gives its first 2000, so 3000 + 2000 = 5000. The short single
    // body ends at 20999, past the second range and before the third at 27000, so 6000. Faults
    // behind the last wanted byte leave all 9000. A status of 200 is NoRanges and not Failed, as
    // the server ignored the ranges.
    const Case cases[] = {
        {"another boundary", kMultipart, Part("00000000002", 1000, 3999) + Close("00000000002"), 0},
        {"no boundary", withType("multipart/byteranges"), good, 0},
        {"an empty boundary", withType("multipart/byteranges; boundary=\"\""), good, 0},
        {"a boundary with a control character", withType("multipart/byteranges; boundary=00000\x01" "000001"), good, 0},
        {"a part for another range", kMultipart, p1 + Part(b, 13999, 16998) + p3 + Close(b), 3000},
        {"a part longer than asked", kMultipart, p1 + Part(b, 14000, 17000) + p3 + Close(b), 3000},
        {"parts out of order", kMultipart, p2 + p1 + p3 + Close(b), 0},
        {"a part twice", kMultipart, p1 + p1 + p2 + p3 + Close(b), 3000},
        {"a part more than asked", kMultipart, good.substr(0, good.size() - Close(b).size()) + Part(b, 40000, 40009) + Close(b), 9000},
        {"a part without its range", kMultipart, replace(good, "Content-Range: bytes 14000-16999" + kOf, "X: y"), 3000},
        {"a part with two ranges", kMultipart,
         replace(good, "Content-Range: bytes 14000", "Content-Range: bytes 14000-16999" + kOf + "\r\nContent-Range: bytes 14000"), 3000},
        {"a range past its total", kMultipart, replace(good, "14000-16999" + kOf, "14000-16999/16999"), 3000},
        {"a malformed range", kMultipart, replace(good, "14000-16999", "14000 -16999"), 3000},
        // The bytes before the next delimiter are handed over, nothing of it.
        {"a part shorter than its range", kMultipart, p1 + p2.substr(0, p2.size() - 10) + p3 + Close(b), 3000 + 2990},
        {"a part shorter by less than a delimiter", kMultipart, p1 + p2.substr(0, p2.size() - 3) + p3 + Close(b),
         3000 + 2997},
        {"no closing delimiter", kMultipart, p1 + p2 + p3, 9000},
        {"cut in a part", kMultipart, p1 + p2.substr(0, p2.size() - 1000), 5000},
        {"bare LF lines", kMultipart, replace(good, "\r\nContent-Type: application/octet-stream\r\n", "\nContent-Type: application/octet-stream\n"), 0},
        {"text before the first delimiter", kMultipart, "preamble\r\n" + good, 0},
        {"a long epilogue", kMultipart, good + std::string(2000, 'x'), 9000},
        {"a line without end", kMultipart, "\r\n--" + b + "\r\nX: " + std::string(5000, 'a'), 0},
        {"a multipart with a Content-Range field",
         {"HTTP/1.1 206 Partial Content\r\n", "Content-Type: multipart/byteranges; boundary=00000000001\r\n",
          "Content-Range: bytes 1000-3999" + kOf + "\r\n"},
         good, 0},
        {"a single answer for the first range only", Single(1000, 3999), Pattern(1000, 3000), 3000},
        {"a single answer starting early", Single(999, 29999), Pattern(999, 29001), 0},
        {"a single answer longer than its range", Single(1000, 29999), Pattern(1000, 29010), 9000},
        {"a single answer short", Single(1000, 29999), Pattern(1000, 20000), 6000},
        {"a single answer without its range", {"HTTP/1.1 206 Partial Content\r\n"}, Pattern(1000, 29000), 0},
        {"two Content-Range fields",
         {"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 1000-29999" + kOf + "\r\n",
          "Content-Range: bytes 1000-29999" + kOf + "\r\n"},
         Pattern(1000, 29000), 0},
        {"an encoded answer",
         {"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 1000-29999" + kOf + "\r\n",
          "Content-Encoding: gzip\r\n"},
         Pattern(1000, 29000), 0},
        {"not satisfiable", {"HTTP/1.1 416 Range Not Satisfiable\r\n", "Content-Range: bytes */20\r\n"}, "", 0},
        {"an error page", {"HTTP/1.1 404 Not Found\r\n"}, "<html>not found</html>", 0},
        {"the whole file", {"HTTP/1.1 200 OK\r\n"}, Pattern(0, 40000), 0, RangeFetchResult::NoRanges},
        {"the whole file, empty", {"HTTP/1.1 200 OK\r\n"}, "", 0, RangeFetchResult::NoRanges},
    };
    for (const Case& c : cases) {
        std::string handed;
        // Parse also demands the same result for all three piece sizes, so a fault may not depend
        // on where the transfer was cut.
        EXPECT_EQ(Parse(c.headers, c.body, &handed), c.result) << c.what;
        EXPECT_EQ(handed.size(), c.handedBytes) << c.what;
    }
}

} // namespace
