// Finding an index's chunks in what the device already holds.
#include <algorithm>
#include <cstring>

#include "package/package_index.h"
#include "package/page_buffer.h"

namespace {

// A chunk number of the index with its state; found turns true at the first match, so content that
// the source holds several times is reported once.
struct Wanted {
    uint32_t chunk;
    bool found;
};

// Keeps the wanted chunks sorted by SHA-256, so that a digest from the source is looked up by
// binary search. It refers to the index and does not copy it, so the index must outlive the set.
class WantedSet {
public:
    WantedSet(const UpdatePackageIndex& index, const std::vector<uint32_t>& wanted) : m_index(index)
    {
        for (uint32_t c : wanted) {
            // Numbers beyond the index are dropped without an error, because Sha() and Take() use
            // them as subscripts unchecked.
            if (c < index.chunks.size()) m_items.push_back({c, false});
        }
        std::sort(m_items.begin(), m_items.end(), [&](const Wanted& a, const Wanted& b) {
            return memcmp(Sha(a), Sha(b), UPDATE_SHA256_SIZE) < 0;
        });
        // Compares chunk numbers, not digests: two different chunks with equal content both stay
        // and are both reported.
        m_items.erase(std::unique(m_items.begin(), m_items.end(),
                                  [](const Wanted& a, const Wanted& b) { return a.chunk == b.chunk; }),
                      m_items.end());
    }

    // Reports every wanted, not yet found chunk of this digest and length.
    bool Take(const unsigned char sha[UPDATE_SHA256_SIZE], uint32_t length, const unsigned char* data,
              const UpdateChunkFound& found, UpdateMatchStats* stats)
    {
        // Lands on the first item of a run of equal digests; the loop below walks the run to its
        // end.
        auto it = std::lower_bound(m_items.begin(), m_items.end(), sha, [&](const Wanted& w, const unsigned char* s) {
            return memcmp(Sha(w), s, UPDATE_SHA256_SIZE) < 0;
        });
        for (; it != m_items.end() && memcmp(Sha(*it), sha, UPDATE_SHA256_SIZE) == 0; ++it) {
            if (it->found || m_index.chunks[it->chunk].length != length) continue;
            it->found = true;
            ++stats->chunksFound;
            stats->bytesFound += length;
            // Returning false from the callback ends the whole search with false. The data lies in
            // the caller's buffer, which the next source chunk overwrites, so the callback must
            // use it before it returns.
            if (!found(it->chunk, data)) return false;
        }
        return true;
    }

    // The lengths of wanted chunks that end their section, shortest first.
    std::vector<uint32_t> TailLengths() const
    {
        std::vector<uint32_t> lengths;
        for (const UpdateIndexSection& s : m_index.sections) {
            uint32_t last = s.firstChunk + s.chunkCount - 1;
            for (const Wanted& w : m_items) {
                if (w.chunk == last) lengths.push_back(m_index.chunks[last].length);
            }
        }
        std::sort(lengths.begin(), lengths.end());
        lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
        return lengths;
    }

private:
    const unsigned char* Sha(const Wanted& w) const { return m_index.chunks[w.chunk].sha256; }
    const UpdatePackageIndex& m_index;
    std::vector<Wanted> m_items;
};

} // namespace

bool UPDATE_FindChunks(const UpdatePackageIndex& index, const std::vector<uint32_t>& wanted,
                       const UpdateSourceRead& read, const UpdateChunkFound& found, UpdateMatchStats* stats)
{
    UpdateMatchStats ignored;
    // Counts are added to what the caller's stats already hold; they are not reset here.
    if (stats == nullptr) stats = &ignored;
    // Must come before the buffer is sized and the chunker built, since both rely on valid
    // parameters.
    if (!UPDATE_ChunkParamsValid(index.params)) return false;
    WantedSet set(index, wanted);
    const std::vector<uint32_t> tails = set.TailLengths();
    UpdatePageBuffer chunk;
    UpdatePageBuffer input;
    constexpr size_t kReadSize = 65536;
    if (!UPDATE_AllocZeroed(&chunk, index.params.maxSize) || !UPDATE_AllocZeroed(&input, kReadSize)) return false;
    UpdateChunker chunker(index.params);
    size_t fill = 0; // bytes of the current source chunk in `chunk`

    auto endChunk = [&]() {
        unsigned char sha[UPDATE_SHA256_SIZE];
        if (!UPDATE_Sha256(chunk.data(), fill, sha)) return false;
        if (!set.Take(sha, static_cast<uint32_t>(fill), chunk.data(), found, stats)) return false;
        // A section's last chunk may end where the section does and not at a cut, so in the source
        // it can be the head of a longer chunk. With tails of 3000 and 9000 and a source chunk of
        // 8000, the first 3000 bytes are hashed too, and 9000 ends the loop.
        for (uint32_t length : tails) {
            if (length >= fill) break;
            if (!UPDATE_Sha256(chunk.data(), length, sha)) return false;
            if (!set.Take(sha, length, chunk.data(), found, stats)) return false;
        }
        fill = 0;
        return true;
    };

    for (;;) {
        ssize_t n = read(input.data(), kReadSize);
        if (n < 0) return false;
        if (n == 0) break;
        stats->bytesRead += static_cast<uint64_t>(n);
        size_t at = 0;
        while (at < static_cast<size_t>(n)) {
            bool cut = false;
            // A chunk may span several reads, and one read may hold several chunks: Scan stops at
            // a cut, and the next round goes on from there.
            size_t take = chunker.Scan(input.data() + at, static_cast<size_t>(n) - at, &cut);
            // The chunker cuts at maxSize at the latest, so a chunk always fits.
            memcpy(chunk.data() + fill, input.data() + at, take);
            fill += take;
            at += take;
            if (cut && !endChunk()) return false;
        }
    }
    // Bytes left after the last cut form the source's last chunk. The result is true even if
    // wanted chunks were not found.
    return fill == 0 || endChunk();
}
