// The parse of an answer to range requests on arbitrary bytes (it comes from
// the download server): header lines up to the first empty line, the body
// after it. Cut into pieces of two sizes it must give the same result and
// the same bytes; the bytes handed over are always the wanted ranges' in
// order, each call inside one range, and all of them when the result is Ok.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "acquire/range_fetch.h"

namespace {

void Check(bool ok)
{
    if (!ok) abort();
}

// Two ranges close enough to be asked as one, and two apart.
const std::vector<UpdateByteRange> kRanges = {{0, 10}, {100, 20}, {5000, 7}, {9000, 30}};

struct Handed {
    std::string bytes;
    size_t range = 0;
    uint64_t done = 0;
};

RangeFetchResult Parse(const std::vector<std::string>& headers, const std::string& body, size_t piece, Handed* h)
{
    return UPDATE_ParseRangeAnswer(kRanges, headers, body, piece,
                                   [h](uint64_t offset, const unsigned char* data, size_t len) {
                                       Check(h->range < kRanges.size() && len > 0);
                                       const UpdateByteRange& r = kRanges[h->range];
                                       Check(offset == r.offset + h->done && len <= r.length - h->done);
                                       h->bytes.append(reinterpret_cast<const char*>(data), len);
                                       h->done += len;
                                       if (h->done == r.length) {
                                           ++h->range;
                                           h->done = 0;
                                       }
                                       return true;
                                   });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t end = text.find("\r\n\r\n");
    std::string head = text.substr(0, end);
    std::string body = end == std::string::npos ? "" : text.substr(end + 4);
    std::vector<std::string> headers;
    for (size_t at = 0; at <= head.size();) {
        size_t nl = head.find("\r\n", at);
        if (nl == std::string::npos) nl = head.size();
        headers.push_back(head.substr(at, nl - at) + "\r\n");
        at = nl + 2;
    }
    Handed a;
    Handed b;
    RangeFetchResult ra = Parse(headers, body, piece, &a);
    RangeFetchResult rb = Parse(headers, body, body.size() + 1, &b);
    Check(ra == rb && a.bytes == b.bytes);
    if (ra == RangeFetchResult::Ok) Check(a.range == kRanges.size());
    return 0;
}
