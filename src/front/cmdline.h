// The updater's command line: the words, the address check, the usage text
// and the words that give an installation back to another updater.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/request.h"

// Fills the request from argv[1..argc-1]; words it does not know go, each
// followed by a blank, into szUnknownWords (a whole word or not at all, so the
// text never grows beyond its 512 bytes). 0, or -1 when the argument count
// breaks the rule of the first word or a word was not recognised. Prints nothing.
int UPDATE_ParseCmdLine(int argc, const char* const argv[], UpdateRequest* pstRequest,
                        char (&szUnknownWords)[UPDATE_UNKNOWN_WORDS_SIZE]);

// 0 when the transfer needs no server address or has a well-formed one.
int UPDATE_CheckRemote(const UpdateRequest* pstRequest);
// 0 for a dotted-quad shape (the group values are not checked), else -1.
int UPDATE_CheckIpFormat(const char* pszAddress);

// The usage text on standard output; the slave lines follow the bound
// profile's supported kinds.
void UPDATE_ShowUsage();

int UPDATE_FixAction(int16_t FixValue);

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
