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

// Every path built into this program, simplest first; the last available
// one is the one UPDATE_PackageCrcStep uses.
const PackageCrcPath* UPDATE_ListPackageCrcPaths(size_t* count);
