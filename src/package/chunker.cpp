#include "package/chunker.h"

#include <array>
#include <bit>

namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): part of the
// index format, so host and device must share them exactly.
constexpr std::array<uint64_t, 256> MakeGear()
{
    std::array<uint64_t, 256> gear{};
    uint64_t x = 0x6a09e667f3bcc908ull;
    for (uint64_t& g : gear) {
        x += 0x9e3779b97f4a7c15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        g = z ^ (z >> 31);
    }
    return gear;
}
constexpr std::array<uint64_t, 256> kGear = MakeGear();

// The top bits of the hash: its low bits depend on the last few bytes only.
constexpr uint64_t TopBits(unsigned bits)
{
    return bits == 0 ? 0 : ~0ull << (64 - bits);
}

// The gear hash is a function of the last 64 bytes, so hashing may start
// that far before the first position tested without changing a cut.
constexpr uint64_t kWindow = 64;

} // namespace

UpdateChunkParams UPDATE_ChunkParams(uint32_t avgSize)
{
    UpdateChunkParams p;
    p.avgSize = avgSize;
    p.minSize = avgSize / 4;
    p.maxSize = avgSize * 4;
    return p;
}

bool UPDATE_ChunkParamsValid(const UpdateChunkParams& p)
{
    return p.minSize >= UPDATE_CHUNK_MIN_LIMIT && std::has_single_bit(p.avgSize) && p.minSize <= p.avgSize &&
           p.avgSize <= p.maxSize && p.maxSize <= UPDATE_CHUNK_MAX_LIMIT;
}

UpdateChunker::UpdateChunker(const UpdateChunkParams& params) : m_params(params)
{
    // Normalised chunking: two bits more than the average's before the
    // normal size, two fewer after it.
    unsigned bits = static_cast<unsigned>(std::countr_zero(params.avgSize));
    m_maskSmall = TopBits(bits + 2);
    m_maskLarge = TopBits(bits > 2 ? bits - 2 : 1);
}

void UpdateChunker::Reset()
{
    m_hash = 0;
    m_length = 0;
}

size_t UpdateChunker::Scan(const unsigned char* data, size_t len, bool* cut)
{
    *cut = false;
    size_t i = 0;
    const uint64_t minSize = m_params.minSize;
    const uint64_t normal = m_params.avgSize;
    const uint64_t maxSize = m_params.maxSize;
    // Below the minimum no cut is tested, and the hash need only cover the
    // last window before it.
    const uint64_t hashFrom = minSize > kWindow ? minSize - kWindow : 0;
    if (m_length < hashFrom) {
        uint64_t skip = hashFrom - m_length;
        if (skip >= len) {
            m_length += len;
            return len;
        }
        i = static_cast<size_t>(skip);
        m_length = hashFrom;
    }
    uint64_t hash = m_hash;
    uint64_t length = m_length;
    while (i < len) {
        hash = (hash << 1) + kGear[data[i]];
        ++i;
        ++length;
        if (length < minSize) continue;
        uint64_t mask = length < normal ? m_maskSmall : m_maskLarge;
        if ((hash & mask) == 0 || length >= maxSize) {
            *cut = true;
            break;
        }
    }
    if (*cut) {
        Reset();
    } else {
        m_hash = hash;
        m_length = length;
    }
    return i;
}

std::vector<uint32_t> UPDATE_ChunkLengths(const unsigned char* data, size_t len, const UpdateChunkParams& params)
{
    std::vector<uint32_t> lengths;
    UpdateChunker chunker(params);
    size_t pos = 0;
    size_t start = 0;
    while (pos < len) {
        bool cut = false;
        pos += chunker.Scan(data + pos, len - pos, &cut);
        if (cut) {
            lengths.push_back(static_cast<uint32_t>(pos - start));
            start = pos;
        }
    }
    if (start < len) lengths.push_back(static_cast<uint32_t>(len - start));
    return lengths;
}
