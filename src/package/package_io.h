// The zeroed copy buffer of the package readers, whose allocation failure
// has a message of its own.
#pragma once
#include <cstddef>
#include <new>
#include <vector>

#include "base/owners.h"

// Fills buf with size zero bytes; false when the memory cannot be had.
inline bool UPDATE_AllocZeroed(std::vector<unsigned char>* buf, size_t size)
{
    try {
        buf->assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
