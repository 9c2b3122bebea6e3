// The buffers that packages are read through. read() fills a buffer that
// starts a page faster than one that starts a few bytes past it (1.1 to 1.33
// times on the x86 machine of bench/README.md), and the CRC then reads it
// with aligned loads.
#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "base/owners.h"

constexpr size_t UPDATE_BUFFER_ALIGN = 4096;

// A zeroed byte buffer whose first byte starts a page.
class UpdatePageBuffer {
public:
    UpdatePageBuffer() = default;
    // Throws std::bad_alloc, as a vector would.
    explicit UpdatePageBuffer(size_t size) { Allocate(size); }
    void Allocate(size_t size)
    {
        m_data.reset(static_cast<unsigned char*>(::operator new(size, std::align_val_t{UPDATE_BUFFER_ALIGN})));
        memset(m_data.get(), 0, size);
        m_size = size;
    }
    unsigned char* data() { return m_data.get(); }
    size_t size() const { return m_size; }

private:
    struct Free {
        void operator()(unsigned char* p) const { ::operator delete(p, std::align_val_t{UPDATE_BUFFER_ALIGN}); }
    };
    std::unique_ptr<unsigned char, Free> m_data;
    size_t m_size = 0;
};

// buf becomes size zero bytes; false when the memory cannot be had.
inline bool UPDATE_AllocZeroed(UpdatePageBuffer* buf, size_t size)
{
    return UPDATE_TryAlloc([&] { buf->Allocate(size); });
}
