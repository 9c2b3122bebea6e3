// CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first, no
// reflection, no final exclusive-or) over the package data.
//
// This file stands alone (no logging, no other module) so that the 32-bit ARM
// benchmark can build it by itself; the x86 paths are in crc_x86/clmul.cpp.
#include "base/endian.h"
#include "package/crc_paths.h"
#include "package/format.h"

#include <array>
#include <bit>
#include <utility>

namespace {

using Table = std::array<uint32_t, 256>;

constexpr Table MakeTable()
{
    Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        t[i] = UPDATE_PackageCrcShiftInZeros(i << 24, 8);
    }
    return t;
}

// kSlices[k][b]: the register after byte b followed by k zero bytes, from 0.
constexpr std::array<Table, 16> MakeSlices()
{
    std::array<Table, 16> s{};
    s[0] = MakeTable();
    for (size_t k = 1; k < 16; ++k)
        for (size_t b = 0; b < 256; ++b) {
            uint32_t c = s[k - 1][b];
            s[k][b] = (c << 8) ^ s[0][c >> 24];
        }
    return s;
}

constexpr std::array<Table, 16> kSlices = MakeSlices();
constexpr const Table& kTable = kSlices[0];
static_assert(kTable[1] == 0x04C11DB7 && kTable[2] == 0x09823B6E);

} // namespace

uint32_t UPDATE_PackageCrcByTable(const unsigned char* data, size_t len, uint32_t crc)
{
    for (size_t i = 0; i < len; ++i) crc = (crc << 8) ^ kTable[(data[i] ^ (crc >> 24)) & 0xFF];
    return crc;
}

namespace {

constexpr uint32_t ByteSwap32(uint32_t v)
{
    return v << 24 | (v & 0xFF00u) << 8 | (v >> 8 & 0xFF00u) | v >> 24;
}

// The contribution of four bytes (first byte lowest in w) followed by
// last-3 .. 0 further bytes up to the end of the block.
inline uint32_t Slice4(uint32_t w, size_t last)
{
    const auto& t = kSlices;
    return t[last][w & 0xFF] ^ t[last - 1][(w >> 8) & 0xFF] ^ t[last - 2][(w >> 16) & 0xFF] ^ t[last - 3][w >> 24];
}

} // namespace

uint32_t UPDATE_PackageCrcBySlices(const unsigned char* p, size_t len, uint32_t crc)
{
    // Whole words are loaded (a byte at a time costs more on small cores and
    // emulators); the register meets the first four bytes in their order.
    while (len >= 16) {
        uint32_t a = UPDATE_GetLe32(p) ^ ByteSwap32(crc);
        uint32_t b = UPDATE_GetLe32(p + 4);
        uint32_t c = UPDATE_GetLe32(p + 8);
        uint32_t d = UPDATE_GetLe32(p + 12);
        crc = Slice4(a, 15) ^ Slice4(b, 11) ^ Slice4(c, 7) ^ Slice4(d, 3);
        p += 16;
        len -= 16;
    }
    return UPDATE_PackageCrcByTable(p, len, crc);
}

// Braided lanes. The message is a run of 4-byte words dealt in turn to
// kLanes lanes; each lane keeps what its words so far contribute to the
// register, as it stands where the lane's next word begins. Taking in a word
// is then (lane ^ word) * x^(32 * kLanes): its own four bytes and the other
// lanes' words behind it. That product is linear in the 32 bits, so three
// tables over 11, 11 and 10 of them give it (20 KiB, within a small core's
// first-level cache), and the lanes do not wait for each other. Against the
// sixteen byte tables it takes fewer instructions per byte (three lookups for
// four bytes, and few enough tables that each keeps a base register), which
// is what counts under emulation and on small in-order cores.
// Lane words and lane registers are kept byte-swapped (first byte lowest),
// as whole words load on little-endian machines.
namespace {

constexpr size_t kLanes = 6;
constexpr size_t kRound = 4 * kLanes;

struct LaneTables {
    std::array<uint32_t, 2048> low;  // bits 0-10 of a lane word
    std::array<uint32_t, 2048> mid;  // bits 11-21
    std::array<uint32_t, 1024> high; // bits 22-31
};

constexpr LaneTables MakeLaneTables()
{
    std::array<uint32_t, 32> bit{};
    for (unsigned i = 0; i < 32; ++i) bit[i] = ByteSwap32(UPDATE_PackageCrcShiftInZeros(ByteSwap32(1u << i), 8 * kRound));
    LaneTables t{};
    auto fill = [&bit](auto& part, unsigned first) {
        for (uint32_t v = 1; v < part.size(); ++v)
            part[v] = part[v & (v - 1)] ^ bit[first + static_cast<unsigned>(std::countr_zero(v))];
    };
    fill(t.low, 0);
    fill(t.mid, 11);
    fill(t.high, 22);
    return t;
}

constexpr LaneTables kLaneTables = MakeLaneTables();

inline uint32_t LaneStep(uint32_t w)
{
    const LaneTables& t = kLaneTables;
    return t.low[w & 0x7FF] ^ t.mid[(w >> 11) & 0x7FF] ^ t.high[w >> 22];
}

// One word into every lane, written out so that the lanes stay in registers.
template <size_t... I>
inline void BraidRound(uint32_t (&lane)[kLanes], const unsigned char* p, std::index_sequence<I...>)
{
    ((lane[I] = LaneStep(UPDATE_GetLe32(p + 4 * I) ^ lane[I])), ...);
}

} // namespace

uint32_t UPDATE_PackageCrcByBraid(const unsigned char* p, size_t len, uint32_t crc)
{
    if (len < 2 * kRound) return UPDATE_PackageCrcBySlices(p, len, crc);
    // Only the pointer and where it stops are live in the loop besides the
    // lanes and the tables: on 32-bit ARM that is every register there is.
    const unsigned char* lastRound = p + (len / kRound - 1) * kRound;
    const size_t tail = len % kRound;
    uint32_t lane[kLanes] = {ByteSwap32(crc)};
    for (; p != lastRound; p += kRound) BraidRound(lane, p, std::make_index_sequence<kLanes>{});
    // Lane i's register is due at word i of the last round: folded into those
    // words, the round is an ordinary message from a register of 0.
    unsigned char last[kRound];
    for (size_t i = 0; i < kLanes; ++i) {
        uint32_t w = UPDATE_GetLe32(p + 4 * i) ^ lane[i];
        for (size_t k = 0; k < 4; ++k) last[4 * i + k] = static_cast<unsigned char>(w >> (8 * k));
    }
    crc = UPDATE_PackageCrcBySlices(last, kRound, 0);
    return UPDATE_PackageCrcBySlices(p + kRound, tail, crc);
}

namespace {

struct PathList {
    std::array<PackageCrcPath, 3 + UPDATE_X86_CRC_PATH_COUNT> paths{};
    size_t count = 0;
    PathList()
    {
        paths[count++] = {"table", UPDATE_PackageCrcByTable, true};
        paths[count++] = {"slice16", UPDATE_PackageCrcBySlices, true};
        paths[count++] = {"braid", UPDATE_PackageCrcByBraid, true};
#ifdef UPDATE_PACKAGE_CRC_X86
        PackageCrcPath x86[UPDATE_X86_CRC_PATH_COUNT];
        UPDATE_ListX86PackageCrcPaths(x86);
        for (const PackageCrcPath& path : x86) paths[count++] = path;
#endif
    }
};

const PathList& Paths()
{
    static const PathList list;
    return list;
}

PackageCrcFunc ChoosePath()
{
    const PathList& list = Paths();
    PackageCrcFunc best = UPDATE_PackageCrcByTable;
    for (size_t i = 0; i < list.count; ++i)
        if (list.paths[i].available) best = list.paths[i].step;
    return best;
}

} // namespace

const PackageCrcPath* UPDATE_ListPackageCrcPaths(size_t* count)
{
    *count = Paths().count;
    return Paths().paths.data();
}

uint32_t UPDATE_PackageCrcStep(const unsigned char* data, size_t len, uint32_t crc)
{
    static const PackageCrcFunc chosen = ChoosePath();
    return chosen(data, len, crc);
}
