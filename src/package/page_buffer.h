// The buffers that packages are read through. read() fills a buffer that
// starts a page markedly faster than one that starts a few bytes past it
// (1.33 times on the x86 machine of bench/README.md), and the CRC then reads
// it with aligned loads.
#pragma once
#include <cstddef>
#include <new>
#include <vector>

#include "base/owners.h"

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

// buf becomes size zero bytes; false when the memory cannot be had.
inline bool UPDATE_AllocZeroed(UpdatePageBuffer* buf, size_t size)
{
    return UPDATE_TryAlloc([&] { buf->assign(size, 0); });
}
