// The ways of computing the package CRC. UPDATE_PackageCrcStep picks the
// fastest one the processor runs; tests and benchmarks reach each directly.
#pragma once
#include <cstddef>
#include <cstdint>

using PackageCrcFunc = uint32_t (*)(const unsigned char* data, size_t len, uint32_t crc);

struct PackageCrcPath {
    const char* name;
    PackageCrcFunc step;
    bool available; // the processor of this run has what the path needs
};

// One byte per step through the 256-entry table: the reference.
uint32_t UPDATE_PackageCrcByTable(const unsigned char* data, size_t len, uint32_t crc);
// Sixteen bytes per step through sixteen tables.
uint32_t UPDATE_PackageCrcBySlices(const unsigned char* data, size_t len, uint32_t crc);
// Six interleaved lanes of 4-byte words, three table lookups per word: the
// portable path, the one used where the processor has no faster one.
uint32_t UPDATE_PackageCrcByBraid(const unsigned char* data, size_t len, uint32_t crc);

// Carry-less multiplication over 128-, 256- and 512-bit registers: the paths
// of x86 processors, in crc_x86/clmul.cpp, which only x86 builds compile
// (they define UPDATE_PACKAGE_CRC_X86 for the dispatcher). Fills every
// entry, each marked with whether this processor runs it.
constexpr size_t UPDATE_X86_CRC_PATH_COUNT = 3;
void UPDATE_ListX86PackageCrcPaths(PackageCrcPath (&paths)[UPDATE_X86_CRC_PATH_COUNT]);

// Every path built into this program, simplest first; the last available
// one is the one UPDATE_PackageCrcStep uses.
const PackageCrcPath* UPDATE_ListPackageCrcPaths(size_t* count);

constexpr uint32_t UPDATE_PACKAGE_CRC_POLY = 0x04C11DB7;

// The register r followed by n zero bits: r * x^n modulo the polynomial.
constexpr uint32_t UPDATE_PackageCrcShiftInZeros(uint32_t r, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ UPDATE_PACKAGE_CRC_POLY : r << 1;
    return r;
}
