// CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first, no
// reflection, no final exclusive-or) over the package data.
//
// This file stands alone (no logging, no other module) so that the 32-bit ARM
// benchmark can build it by itself.
#include "base/endian.h"
#include "package/crc_paths.h"
#include "package/format.h"

#include <array>
#include <bit>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kPoly = 0x04C11DB7;

// The register r followed by n zero bits: r * x^n modulo the polynomial.
constexpr uint32_t ShiftInZeros(uint32_t r, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
    return r;
}

using Table = std::array<uint32_t, 256>;

constexpr Table MakeTable()
{
    Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        t[i] = ShiftInZeros(i << 24, 8);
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
    for (unsigned i = 0; i < 32; ++i) bit[i] = ByteSwap32(ShiftInZeros(ByteSwap32(1u << i), 8 * kRound));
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

#if defined(__x86_64__) || defined(__i386__)
// Folding with carry-less multiplication. Sixteen message bytes, byte-reversed
// into one 128-bit lane, are the polynomial A = H*x^64 + L with the first byte
// holding the highest powers (bit i is the coefficient of x^i). Moving A over
// D further message bits multiplies it by x^D, and modulo the CRC polynomial
//   A*x^D == H*(x^(D+64) mod P) + L*(x^D mod P),
// two 64x32-bit products of at most 95 bits that sit in a lane D bits later.
// The 128 bits left at the end need A*x^32 mod P, which is the table CRC of
// those sixteen bytes from a register of 0.
namespace {

constexpr uint32_t XPowModP(unsigned n)
{
    return ShiftInZeros(1, n);
}
static_assert(XPowModP(32) == kPoly);

struct FoldConst {
    long long lo; // x^D mod P, multiplies L
    long long hi; // x^(D+64) mod P, multiplies H
};
constexpr FoldConst Fold(unsigned bits)
{
    return {static_cast<long long>(XPowModP(bits)), static_cast<long long>(XPowModP(bits + 64))};
}

__attribute__((target("pclmul,ssse3"))) inline __m128i ByteReverse(__m128i v)
{
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i Load128(const unsigned char* p)
{
    return ByteReverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i Fold128(__m128i a, FoldConst k)
{
    __m128i kv = _mm_set_epi64x(k.hi, k.lo);
    return _mm_xor_si128(_mm_clmulepi64_si128(a, kv, 0x11), _mm_clmulepi64_si128(a, kv, 0x00));
}

// One lane A in hand, the message going on at p: folds the remaining whole
// lanes into A, reduces it and finishes the tail through the tables.
__attribute__((target("pclmul,ssse3"))) uint32_t FinishLanes(__m128i a, const unsigned char* p, size_t len)
{
    while (len >= 16) {
        a = _mm_xor_si128(Fold128(a, Fold(128)), Load128(p));
        p += 16;
        len -= 16;
    }
    alignas(16) unsigned char last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), ByteReverse(a));
    uint32_t crc = UPDATE_PackageCrcBySlices(last, sizeof last, 0);
    return UPDATE_PackageCrcBySlices(p, len, crc);
}

__attribute__((target("pclmul,ssse3"))) uint32_t CrcByClmul128(const unsigned char* p, size_t len, uint32_t crc)
{
    if (len < 64) return UPDATE_PackageCrcBySlices(p, len, crc);
    // The running register is the first 32 message bits' partner: it goes
    // into the top of the first lane.
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i x1 = Load128(p + 16);
    __m128i x2 = Load128(p + 32);
    __m128i x3 = Load128(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
        x0 = _mm_xor_si128(Fold128(x0, Fold(512)), Load128(p));
        x1 = _mm_xor_si128(Fold128(x1, Fold(512)), Load128(p + 16));
        x2 = _mm_xor_si128(Fold128(x2, Fold(512)), Load128(p + 32));
        x3 = _mm_xor_si128(Fold128(x3, Fold(512)), Load128(p + 48));
        p += 64;
        len -= 64;
    }
    __m128i a = _mm_xor_si128(_mm_xor_si128(Fold128(x0, Fold(384)), Fold128(x1, Fold(256))),
                              _mm_xor_si128(Fold128(x2, Fold(128)), x3));
    return FinishLanes(a, p, len);
}

// The same with two lanes per 256-bit register.
__attribute__((target("avx2,vpclmulqdq,pclmul,ssse3"))) inline __m256i Load256(const unsigned char* p)
{
    const __m256i rev = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5,
                                        6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), rev);
}

__attribute__((target("avx2,vpclmulqdq,pclmul,ssse3"))) inline __m256i Fold256(__m256i a, FoldConst k)
{
    __m256i kv = _mm256_set_epi64x(k.hi, k.lo, k.hi, k.lo);
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(a, kv, 0x11), _mm256_clmulepi64_epi128(a, kv, 0x00));
}

__attribute__((target("avx2,vpclmulqdq,pclmul,ssse3"))) inline __m256i Step256(__m256i a, FoldConst k, const unsigned char* p)
{
    return _mm256_xor_si256(Fold256(a, k), Load256(p));
}

__attribute__((target("avx2,vpclmulqdq,pclmul,ssse3"))) uint32_t CrcByClmul256(const unsigned char* p, size_t len, uint32_t crc)
{
    if (len < 256) return CrcByClmul128(p, len, crc);
    // Eight lanes of 128 bits, 256 bytes per round, in four registers.
    __m256i y0 = _mm256_xor_si256(Load256(p), _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0));
    __m256i y1 = Load256(p + 32);
    __m256i y2 = Load256(p + 64);
    __m256i y3 = Load256(p + 96);
    __m256i y4 = Load256(p + 128);
    __m256i y5 = Load256(p + 160);
    __m256i y6 = Load256(p + 192);
    __m256i y7 = Load256(p + 224);
    p += 256;
    len -= 256;
    constexpr FoldConst k2048 = Fold(2048);
    while (len >= 256) {
        y0 = Step256(y0, k2048, p);
        y1 = Step256(y1, k2048, p + 32);
        y2 = Step256(y2, k2048, p + 64);
        y3 = Step256(y3, k2048, p + 96);
        y4 = Step256(y4, k2048, p + 128);
        y5 = Step256(y5, k2048, p + 160);
        y6 = Step256(y6, k2048, p + 192);
        y7 = Step256(y7, k2048, p + 224);
        p += 256;
        len -= 256;
    }
    // Register j lies 256 * (7 - j) bits in front of the last one.
    __m256i y = _mm256_xor_si256(
        _mm256_xor_si256(_mm256_xor_si256(Fold256(y0, Fold(1792)), Fold256(y1, Fold(1536))),
                         _mm256_xor_si256(Fold256(y2, Fold(1280)), Fold256(y3, Fold(1024)))),
        _mm256_xor_si256(_mm256_xor_si256(Fold256(y4, Fold(768)), Fold256(y5, Fold(512))),
                         _mm256_xor_si256(Fold256(y6, Fold(256)), y7)));
    __m128i a = _mm_xor_si128(Fold128(_mm256_castsi256_si128(y), Fold(128)), _mm256_extracti128_si256(y, 1));
    return FinishLanes(a, p, len);
}

struct CpuFeatures {
    bool clmul128 = false;
    bool clmul256 = false;
};

CpuFeatures ReadCpuFeatures()
{
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    bool pclmul = (c & (1u << 1)) != 0;
    bool ssse3 = (c & (1u << 9)) != 0;
    bool osxsave = (c & (1u << 27)) != 0;
    bool avx = (c & (1u << 28)) != 0;
    f.clmul128 = pclmul && ssse3;
    if (!f.clmul128 || !osxsave || !avx) return f;
    unsigned xlo = 0, xhi = 0;
    __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
    bool ymmState = (xlo & 6u) == 6u; // the system saves SSE and AVX registers
    if (!ymmState || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    bool avx2 = (b & (1u << 5)) != 0;
    bool vpclmul = (c & (1u << 10)) != 0;
    f.clmul256 = avx2 && vpclmul;
    return f;
}

} // namespace
#endif

namespace {

struct PathList {
    std::array<PackageCrcPath, 5> paths{};
    size_t count = 0;
    PathList()
    {
        paths[count++] = {"table", UPDATE_PackageCrcByTable, true};
        paths[count++] = {"slice16", UPDATE_PackageCrcBySlices, true};
        paths[count++] = {"braid", UPDATE_PackageCrcByBraid, true};
#if defined(__x86_64__) || defined(__i386__)
        CpuFeatures cpu = ReadCpuFeatures();
        paths[count++] = {"clmul128", CrcByClmul128, cpu.clmul128};
        paths[count++] = {"clmul256", CrcByClmul256, cpu.clmul256};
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
