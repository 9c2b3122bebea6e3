// The updater's command line: the words, the address check, the usage text
// and (from base) the words that give an installation back to another updater.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/relaunch_words.h"
#include "base/request.h"

// Fills the request from argv[1..argc-1]; words it does not know go, each
// followed by a blank, into szUnknownWords (a whole word or not at all, so the
// text never grows beyond its 512 bytes). 0, or -1 when the argument count
// breaks the rule of the first word or a word was not recognised. Prints nothing.
[[nodiscard]] int UPDATE_ParseCmdLine(int argc, const char* const argv[], UpdateRequest* pstRequest,
                        char (&szUnknownWords)[UPDATE_UNKNOWN_WORDS_SIZE]);

// How the start line of the log shows a value option's value.
enum class UpdateValueShown : uint8_t {
    Plain,
    Hidden,  // never written (the password)
    Address, // redacted as an address even without a scheme
};

// true for an option whose next word the parser takes as its value; *shown
// (when given) tells how the log shows that value.
bool UPDATE_IsValueOption(const char* word, UpdateValueShown* shown = nullptr);

// 0 when the transfer needs no server address or has a well-formed one.
[[nodiscard]] int UPDATE_CheckRemote(const UpdateRequest* pstRequest);
// 0 for a dotted-quad shape (the group values are not checked), else -1.
[[nodiscard]] int UPDATE_CheckIpFormat(const char* pszAddress);

// The usage text on standard output; the slave lines follow the bound
// profile's supported kinds.
void UPDATE_ShowUsage();

int UPDATE_FixAction(int16_t FixValue);
