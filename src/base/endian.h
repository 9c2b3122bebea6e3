// Little-endian 32-bit fields (the package header and table, the boot
// environment's CRC), whatever the byte order of the host.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

inline uint32_t UPDATE_GetLe32(const unsigned char* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v); // one word load, also where p is not aligned
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void UPDATE_PutLe32(unsigned char* p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    memcpy(p, &v, sizeof v);
}
