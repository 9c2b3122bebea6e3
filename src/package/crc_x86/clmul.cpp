// The package CRC by carry-less multiplication (PCLMULQDQ, and VPCLMULQDQ
// with AVX2 and with AVX-512): the fast paths of x86 processors. Only x86
// builds compile this file; the dispatcher in package_crc.cpp lists these
// paths when the build defines UPDATE_PACKAGE_CRC_X86.
#if !defined(__x86_64__) && !defined(__i386__)
#error "crc_x86/clmul.cpp is for x86 targets only"
#endif

#include "package/crc_paths.h"

#include <cpuid.h>
#include <immintrin.h>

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
    return UPDATE_PackageCrcShiftInZeros(1, n);
}
static_assert(XPowModP(32) == UPDATE_PACKAGE_CRC_POLY);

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

// The same with four lanes per 512-bit register (AVX-512), and the two
// products and the next message block joined by one three-way exclusive-or.
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,avx2,pclmul,ssse3"))) inline __m512i Load512(const unsigned char* p)
{
    // Bytes 15 .. 0 of each 128-bit lane.
    const __m512i rev = _mm512_set4_epi64(0x0001020304050607, 0x08090A0B0C0D0E0F, 0x0001020304050607, 0x08090A0B0C0D0E0F);
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), rev);
}

__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,avx2,pclmul,ssse3"))) inline __m512i FoldConst512(FoldConst k)
{
    return _mm512_set4_epi64(k.hi, k.lo, k.hi, k.lo);
}

// a moved over the bits k stands for, plus b.
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,avx2,pclmul,ssse3"))) inline __m512i Fold512(__m512i a, __m512i k, __m512i b)
{
    // 0x96: the exclusive-or of all three operands.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x11), _mm512_clmulepi64_epi128(a, k, 0x00), b,
                                     0x96);
}

__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,avx2,pclmul,ssse3"))) uint32_t CrcByClmul512(const unsigned char* p, size_t len, uint32_t crc)
{
    if (len < 1024) return CrcByClmul256(p, len, crc);
    // Sixteen lanes, 512 bytes per round, in eight registers: enough products
    // in flight to cover the multiplier's latency.
    __m512i z0 = _mm512_xor_si512(Load512(p), _mm512_zextsi128_si512(_mm_set_epi32(static_cast<int>(crc), 0, 0, 0)));
    __m512i z1 = Load512(p + 64);
    __m512i z2 = Load512(p + 128);
    __m512i z3 = Load512(p + 192);
    __m512i z4 = Load512(p + 256);
    __m512i z5 = Load512(p + 320);
    __m512i z6 = Load512(p + 384);
    __m512i z7 = Load512(p + 448);
    p += 512;
    len -= 512;
    const __m512i k4096 = FoldConst512(Fold(4096));
    while (len >= 512) {
        z0 = Fold512(z0, k4096, Load512(p));
        z1 = Fold512(z1, k4096, Load512(p + 64));
        z2 = Fold512(z2, k4096, Load512(p + 128));
        z3 = Fold512(z3, k4096, Load512(p + 192));
        z4 = Fold512(z4, k4096, Load512(p + 256));
        z5 = Fold512(z5, k4096, Load512(p + 320));
        z6 = Fold512(z6, k4096, Load512(p + 384));
        z7 = Fold512(z7, k4096, Load512(p + 448));
        p += 512;
        len -= 512;
    }
    // Register j lies 512 * (7 - j) bits in front of the last one.
    const __m512i k512 = FoldConst512(Fold(512));
    __m512i z = Fold512(z3, FoldConst512(Fold(2048)), z7);
    z = Fold512(z2, FoldConst512(Fold(2560)), z);
    z = Fold512(z1, FoldConst512(Fold(3072)), z);
    z = Fold512(z0, FoldConst512(Fold(3584)), z);
    z = Fold512(z4, FoldConst512(Fold(1536)), z);
    z = Fold512(z5, FoldConst512(Fold(1024)), z);
    z = Fold512(z6, k512, z);
    while (len >= 64) {
        z = Fold512(z, k512, Load512(p));
        p += 64;
        len -= 64;
    }
    // The lower half lies 256 bits in front of the upper one, and so on down.
    // (The masked extracts: GCC 12 warns about its own unmasked ones.)
    __m256i y = _mm256_xor_si256(Fold256(_mm512_maskz_extracti64x4_epi64(0xFF, z, 0), Fold(256)),
                                 _mm512_maskz_extracti64x4_epi64(0xFF, z, 1));
    __m128i a = _mm_xor_si128(Fold128(_mm256_castsi256_si128(y), Fold(128)), _mm256_extracti128_si256(y, 1));
    return FinishLanes(a, p, len);
}

struct CpuFeatures {
    bool clmul128 = false;
    bool clmul256 = false;
    bool clmul512 = false;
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
    bool avx512 = (b & (1u << 16)) != 0 && (b & (1u << 30)) != 0 && (b & (1u << 31)) != 0; // F, BW, VL
    bool zmmState = (xlo & 0xE6u) == 0xE6u; // and the mask and upper ZMM registers
    f.clmul512 = f.clmul256 && avx512 && zmmState;
    return f;
}

} // namespace

void UPDATE_ListX86PackageCrcPaths(PackageCrcPath (&paths)[UPDATE_X86_CRC_PATH_COUNT])
{
    CpuFeatures cpu = ReadCpuFeatures();
    paths[0] = {"clmul128", CrcByClmul128, cpu.clmul128};
    paths[1] = {"clmul256", CrcByClmul256, cpu.clmul256};
    paths[2] = {"clmul512", CrcByClmul512, cpu.clmul512};
}
