// Content-defined chunking of package images, the same on the host (the
// index beside a package) and on the device (what its partitions hold), so
// that equal bytes cut into equal chunks wherever they lie.
//
// A gear hash (hash = (hash << 1) + gear[byte]) rolls over the bytes; since
// each byte's term is shifted out after 64 steps, the hash at a position
// depends on the last 64 bytes alone. A chunk ends where the hash's top bits
// are zero: more of them (a rarer cut) before the normal size, fewer after,
// which gathers chunk lengths around the average; never before the minimum
// length, always at the maximum. A cut thus depends only on the 64 bytes
// before it and on the distance from the chunk's start, so after an insertion
// or deletion the cuts fall in step again within a few chunks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct UpdateChunkParams {
    uint32_t minSize = 0;
    uint32_t avgSize = 0; // a power of two: the normal size
    uint32_t maxSize = 0;
};

// The sizes the index uses: an average of 16 KiB, a quarter of it at least,
// four times it at most (bench/README.md says why).
constexpr uint32_t UPDATE_CHUNK_AVG_DEFAULT = 16384;
UpdateChunkParams UPDATE_ChunkParams(uint32_t avgSize = UPDATE_CHUNK_AVG_DEFAULT);

// Limits of any parameters the device accepts (from an index, say): the
// largest chunk is held in memory whole.
constexpr uint32_t UPDATE_CHUNK_MIN_LIMIT = 64;
constexpr uint32_t UPDATE_CHUNK_MAX_LIMIT = 1u << 20;
bool UPDATE_ChunkParamsValid(const UpdateChunkParams& params);

// The streaming form: bytes are fed block by block, in order, and the
// chunker says where the current chunk ends.
class UpdateChunker {
public:
    // params must be valid (UPDATE_ChunkParamsValid).
    explicit UpdateChunker(const UpdateChunkParams& params);
    // Scans from data on: returns how many of the len bytes belong to the
    // current chunk, and sets *cut when the chunk ends after them (the next
    // byte starts a new chunk). Without a cut every byte was taken.
    size_t Scan(const unsigned char* data, size_t len, bool* cut);
    // The length of the current chunk so far (the last chunk of a stream is
    // whatever is left at its end).
    uint64_t pending() const { return m_length; }
    // Starts a new chunk, as at the start of a stream.
    void Reset();

private:
    UpdateChunkParams m_params;
    uint64_t m_maskSmall; // before the normal size: more bits, a rarer cut
    uint64_t m_maskLarge;
    uint64_t m_hash = 0;
    uint64_t m_length = 0;
};

// The one-shot form: the chunk lengths of a buffer, summing to len (none for
// an empty buffer).
std::vector<uint32_t> UPDATE_ChunkLengths(const unsigned char* data, size_t len, const UpdateChunkParams& params);
