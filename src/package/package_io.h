// The zeroed copy buffers of the package readers, whose allocation failure
// has a message of its own.
#pragma once
#include <cstddef>
#include <new>
#include <vector>

#include "base/owners.h"

// read() fills a buffer that starts a page markedly faster than one that
// starts a few bytes past it (about 1.5 times on x86), and the CRC reads it
// with aligned loads: every buffer that a package is read through is aligned
// to this.
constexpr size_t UPDATE_BUFFER_ALIGN = 4096;

template <typename T>
struct UpdatePageAllocator {
    using value_type = T;
    UpdatePageAllocator() = default;
    template <typename U>
    UpdatePageAllocator(const UpdatePageAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{UPDATE_BUFFER_ALIGN})); }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t{UPDATE_BUFFER_ALIGN}); }
    template <typename U>
    bool operator==(const UpdatePageAllocator<U>&) const noexcept
    {
        return true;
    }
};

// A byte buffer whose first byte starts a page.
using UpdatePageBuffer = std::vector<unsigned char, UpdatePageAllocator<unsigned char>>;

// Fills buf with size zero bytes; false when the memory cannot be had.
template <typename Alloc>
bool UPDATE_AllocZeroed(std::vector<unsigned char, Alloc>* buf, size_t size)
{
    try {
        buf->assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
