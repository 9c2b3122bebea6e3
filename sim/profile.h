// The recorder's profile format (sim/profiles/*, sim/README.md), read in this
// one place: by recorder-profile, which expands a profile into its normalized
// form for the launcher, and by the flash library, which reads that form.
//
// The parser neither allocates nor keeps hidden state, and reads its files
// through the kernel directly, so the preloaded library may use it inside
// any program.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_MAX_CHIPS 4
#define SIM_MAX_MTDS 64
#define SIM_MAX_BAD 256
#define SIM_MAX_FILES 32
#define SIM_MAX_INCLUDE_DEPTH 8
// The largest normalized profile the flash library reads.
#define SIM_MAX_PROFILE_TEXT 65536

struct SimChip {
    char name[32];
    int nand;
    int badQueryUnsupported;
    uint32_t size, erasesize, writesize, oobsize;
    unsigned given; // keys given so far, for the checks at the end
    const char* origin; // where it was first named, for messages
    int line;
};

struct SimMtd {
    int present;
    char name[64];
    char chipName[32]; // resolved into chip at the end
    int chip;
    uint32_t offset, size;
    unsigned given;
    const char* origin; // where the line stood, for messages
    int line;
};

struct SimBadBlock {
    int chip;
    uint32_t offset; // of the erase block on the chip
};

struct SimBadList {
    int n;
    struct SimBadBlock e[SIM_MAX_BAD];
};

// A device file: its body points into the text it was parsed from.
struct SimFile {
    char path[256];
    char tag[32];
    const char* body;
    size_t len;
};

// "badblock" lines wait for the end, when chips and devices are known.
struct SimPendingBad {
    char where[32];
    uint32_t offset;
    const char* origin;
    int line;
};

struct SimProfile {
    int platform; // 0 when the profile does not say
    int nchips;
    struct SimChip chips[SIM_MAX_CHIPS];
    struct SimMtd mtds[SIM_MAX_MTDS];
    struct SimBadList bad;
    int nfiles;
    struct SimFile files[SIM_MAX_FILES];
    int npending;
    struct SimPendingBad pending[SIM_MAX_BAD];
};

// "include NAME" of a profile read from ORIGIN: the reader parses the named
// profile into the same profile (SimProfileParse), or refuses. Without one,
// includes are refused (a normalized profile has none).
typedef int (*SimIncludeFn)(void* ctx, struct SimProfile* p, const char* origin, int line, const char* name,
                            int depth, char* err, size_t errSize);

struct SimParse {
    SimIncludeFn include;
    void* ctx;
    char error[512]; // "ORIGIN:LINE: what is wrong"
};

// Parses profile text (not necessarily NUL-terminated); later lines change
// what earlier ones said. TEXT must outlive the profile (file bodies point
// into it). 0, or -1 with ps->error set.
int SimProfileParse(struct SimParse* ps, struct SimProfile* p, const char* origin, const char* text, size_t len,
                    int depth);
// After the last text: places bad blocks, links devices to their chips and
// checks that every chip and device is complete. 0, or -1 with ps->error.
int SimProfileFinish(struct SimParse* ps, struct SimProfile* p);

// Writes the normalized form: a profile without includes or repeated lines,
// every number and key spelled out, which parses to the same profile.
int SimProfileWrite(FILE* out, const struct SimProfile* p);

// The device file of PATH, or NULL.
const struct SimFile* SimProfileFile(const struct SimProfile* p, const char* path);

// Decimal or 0x-hexadecimal, as strtoul with base 0; 0 or -1.
int SimParseNumber(const char* text, uint32_t* out);
// "mtdN" or "/dev/mtdN": N, or -1.
int SimMtdNumber(const char* name);
// Adds the bad block "WHERE OFFSET" (WHERE a chip, OFFSET on it, or a device
// such as mtd5, OFFSET in it) to LIST; -1 when WHERE names neither.
int SimBadListAdd(const struct SimProfile* p, struct SimBadList* list, const char* where, const char* offset);
// Adds the "WHERE OFFSET" lines of TEXT (a state directory's "badblocks";
// '#' starts a comment line) to LIST; lines that name nothing are passed over.
void SimBadListAddLines(const struct SimProfile* p, struct SimBadList* list, char* text);

#ifdef __cplusplus
}
#endif
