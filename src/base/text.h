// Bounded text fields: every text value of the updater is cut to its buffer.
#pragma once
#include <cstddef>
#include <cstring>

// Copies at most size-1 characters of src into dst and terminates it; a null
// src gives an empty text. Returns the number of characters stored.
inline size_t UPDATE_CopyText(char* dst, size_t size, const char* src)
{
    if (size == 0) return 0;
    size_t n = 0;
    if (src != nullptr) {
        while (n + 1 < size && src[n] != '\0') {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = '\0';
    return n;
}

template <size_t N>
inline size_t UPDATE_CopyText(char (&dst)[N], const char* src)
{
    return UPDATE_CopyText(dst, N, src);
}

// Appends src to the text in dst, never beyond size-1 characters.
inline size_t UPDATE_AppendText(char* dst, size_t size, const char* src)
{
    size_t used = strnlen(dst, size);
    if (used >= size) return used;
    return used + UPDATE_CopyText(dst + used, size - used, src);
}

template <size_t N>
inline size_t UPDATE_AppendText(char (&dst)[N], const char* src)
{
    return UPDATE_AppendText(dst, N, src);
}
