// The words that give an installation to another updater: its image type and
// its mode. The command line, the relocation and the hand-over build them.
#pragma once
#include <cstddef>
#include <cstdint>

// Relaunch words, appended to a text of size bytes and never beyond it.
// The type word: exactly one kind or exactly "all"; anything else gives "all "
// unless noFallback is 1. The caller removes the first-stage bit first.
void UPDATE_AppendTypeWord(uint32_t updateType, int noFallback, char* pszText, size_t size);
// " -f" when force is 1, then " -r" or " -w".
void UPDATE_AppendModeWords(int forceFlag, int rebootFlag, char* pszText, size_t size);

template <size_t N>
inline void UPDATE_AppendTypeWord(uint32_t updateType, int noFallback, char (&pszText)[N])
{
    UPDATE_AppendTypeWord(updateType, noFallback, pszText, N);
}
template <size_t N>
inline void UPDATE_AppendModeWords(int forceFlag, int rebootFlag, char (&pszText)[N])
{
    UPDATE_AppendModeWords(forceFlag, rebootFlag, pszText, N);
}
