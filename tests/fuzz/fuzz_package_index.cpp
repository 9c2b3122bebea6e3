// The index parser on arbitrary bytes (an index comes from the download
// server): whole or fed in two pieces it must give the same answer, and an
// index it accepts must encode back to exactly the bytes read, tile its
// package and keep every chunk inside its bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "package/package_index.h"

namespace {

void Check(bool ok)
{
    if (!ok) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UpdatePackageIndex whole;
    std::string why;
    bool ok = UPDATE_ParseIndex(data, size, &whole, &why);
    Check(ok || !why.empty());

    size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    UpdateIndexParser parser;
    UpdatePackageIndex pieces;
    bool ok2 = parser.Feed(data, cut) && parser.Feed(data + cut, size - cut) && parser.Finish(&pieces);
    Check(ok == ok2);
    if (!ok) return 0;

    std::vector<unsigned char> back = UPDATE_EncodeIndex(whole);
    Check(back.size() == size && std::equal(back.begin(), back.end(), data));
    Check(whole.chunks.size() <= UPDATE_INDEX_MAX_CHUNKS);
    uint64_t end = 0;
    for (const UpdateIndexChunk& c : whole.chunks) {
        Check(c.offset == end && c.length > 0);
        end += c.length;
    }
    Check(end == whole.packageSize);
    for (const UpdateIndexSection& s : whole.sections) {
        Check(s.firstChunk + s.chunkCount <= whole.chunks.size());
        const UpdateIndexChunk& last = whole.chunks[s.firstChunk + s.chunkCount - 1];
        Check(whole.chunks[s.firstChunk].offset == s.offset && uint64_t{last.offset} + last.length == uint64_t{s.offset} + s.length);
    }
    return 0;
}
