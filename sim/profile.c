// The recorder's profile format; see profile.h and sim/README.md.
#define _GNU_SOURCE
#include "profile.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

// Bits of the given masks, which tell a key that was never set from one set to 0. oobsize has no
// bit because it is optional and defaults to 0.
enum { CHIP_TYPE = 1, CHIP_SIZE = 2, CHIP_ERASESIZE = 4, CHIP_WRITESIZE = 8 };
enum { MTD_CHIP = 1, MTD_OFFSET = 2, MTD_SIZE = 4 };
#define MAX_WORDS 16
#define MAX_LINE 1024

// Puts the message, prefixed with origin and line, into ps->error and returns -1, so parsers can
// fail with a single return statement. A line of 0 or less leaves the number out.
static int Error(struct SimParse* ps, const char* origin, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
static int Error(struct SimParse* ps, const char* origin, int line, const char* fmt, ...)
{
    int n = line > 0 ? snprintf(ps->error, sizeof ps->error, "%s:%d: ", origin, line)
                     : snprintf(ps->error, sizeof ps->error, "%s: ", origin);
    // The prefix alone filled the buffer. Going on would make the remaining size below wrap to a
    // huge value.
    if (n < 0 || (size_t)n >= sizeof ps->error)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ps->error + n, sizeof ps->error - (size_t)n, fmt, ap);
    va_end(ap);
    return -1;
}

// Accepts decimal, 0x and octal numbers up to 32 bits, and writes *out only on success.
int SimParseNumber(const char* text, uint32_t* out)
{
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    // strtoull accepts a minus sign and wraps the result: -18446744073709551615 would come back as
    // 1 and pass the range check, so the sign is tested separately.
    if (errno || end == text || *end || v > UINT32_MAX || text[0] == '-')
        return -1;
    *out = (uint32_t)v;
    return 0;
}

// Takes both mtd3 and /dev/mtd3 and gives 3. The test for a digit after mtd keeps out the blanks
// and signs that strtoull would skip; trailing text, as in mtd3ro, gives -1.
int SimMtdNumber(const char* name)
{
    uint32_t n;
    if (strncmp(name, "/dev/", 5) == 0)
        name += 5;
    if (strncmp(name, "mtd", 3) != 0 || name[3] < '0' || name[3] > '9' || SimParseNumber(name + 3, &n) != 0 ||
        n >= SIM_MAX_MTDS)
        return -1;
    return (int)n;
}

static int FindChip(const struct SimProfile* p, const char* name)
{
    for (int i = 0; i < p->nchips; i++)
        if (strcmp(p->chips[i].name, name) == 0)
            return i;
    return -1;
}

// A chip name wins over a device name. Device offsets are translated to chip offsets, which needs
// the device's chip index, so SimProfileFinish must have resolved it; before that the index is -1
// and the call fails.
static int AddBad(const struct SimProfile* p, struct SimBadList* list, const char* where, uint32_t off)
{
    int chip = FindChip(p, where);
    int dev = SimMtdNumber(where);
    if (chip < 0 && dev >= 0 && p->mtds[dev].present) {
        chip = p->mtds[dev].chip;
        off += p->mtds[dev].offset;
    }
    if (chip < 0)
        return -1;
    // A full list drops the entry and still reports success; an unknown name has already failed
    // above.
    if (list->n >= SIM_MAX_BAD)
        return 0;
    // Rounds down to the start of the erase block. For a device at 0x100000 with 0x20000-byte
    // blocks, offset 0x21000 becomes 0x121000 on the chip and is stored as 0x120000. The erase
    // size must not be 0, which SimProfileFinish checks.
    off -= off % p->chips[chip].erasesize;
    list->e[list->n].chip = chip;
    list->e[list->n].offset = off;
    list->n++;
    return 0;
}

int SimBadListAdd(const struct SimProfile* p, struct SimBadList* list, const char* where, const char* offset)
{
    uint32_t off;
    if (SimParseNumber(offset, &off) != 0)
        return -1;
    return AddBad(p, list, where, off);
}

// Cuts up text in place, so the caller must pass a writable string it no longer needs. Comments,
// lines with fewer than two words and entries that SimBadListAdd refuses are skipped without an
// error.
void SimBadListAddLines(const struct SimProfile* p, struct SimBadList* list, char* text)
{
    for (char *save = NULL, *line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char where[64], offset[64];
        if (line[0] != '#' && sscanf(line, "%63s %63s", where, offset) == 2)
            SimBadListAdd(p, list, where, offset);
    }
}

// The result points into the profile's own array and changes when a later block for the same path
// is parsed.
const struct SimFile* SimProfileFile(const struct SimProfile* p, const char* path)
{
    for (int i = 0; i < p->nfiles; i++)
        if (strcmp(p->files[i].path, path) == 0)
            return &p->files[i];
    return NULL;
}

// Splits KEY=VALUE in place; NULL when the word has no '='.
static char* ValueOf(char* word)
{
    char* eq = strchr(word, '=');
    // Only the first = splits, so a value may contain more of them. An empty key counts as no
    // pair; an empty value is passed on for the caller to judge.
    if (!eq || eq == word)
        return NULL;
    *eq = '\0';
    return eq + 1;
}

static int CopyName(char* to, size_t size, const char* from)
{
    // The size includes the terminating NUL, so a 64-byte field holds at most 63 characters. A
    // longer name is refused, not cut.
    if (strlen(from) >= size)
        return -1;
    strcpy(to, from);
    return 0;
}

// A second line for a known chip changes only the keys it names, so a profile can adjust a chip
// that an include described. The origin and line kept for later messages are those of the first
// mention.
static int ChipLine(struct SimParse* ps, struct SimProfile* p, const char* origin, int line, char** w, int n)
{
    int c = FindChip(p, w[1]);
    if (c < 0) {
        if (p->nchips >= SIM_MAX_CHIPS)
            return Error(ps, origin, line, "more than %d chips", SIM_MAX_CHIPS);
        c = p->nchips;
        memset(&p->chips[c], 0, sizeof p->chips[c]);
        if (CopyName(p->chips[c].name, sizeof p->chips[c].name, w[1]) != 0)
            return Error(ps, origin, line, "chip name too long: %s", w[1]);
        p->chips[c].origin = origin;
        p->chips[c].line = line;
        // Counted only once the name has fitted, so a refused new name leaves no half-made chip
        // behind.
        p->nchips++;
    }
    struct SimChip* chip = &p->chips[c];
    for (int i = 2; i < n; i++) {
        char* v = ValueOf(w[i]);
        // The numeric keys only choose a target and a bit here; the parsing and its error message
        // are shared below the chain. For type and badblock-query number stays NULL, and nothing
        // more is parsed.
        uint32_t* number = NULL;
        unsigned bit = 0;
        if (!v)
            return Error(ps, origin, line, "not KEY=VALUE: %s", w[i]);
        if (strcmp(w[i], "type") == 0) {
            if (strcmp(v, "nand") != 0 && strcmp(v, "nor") != 0)
                return Error(ps, origin, line, "type must be nand or nor, not %s", v);
            chip->nand = strcmp(v, "nand") == 0;
            chip->given |= CHIP_TYPE;
        } else if (strcmp(w[i], "badblock-query") == 0) {
            if (strcmp(v, "supported") != 0 && strcmp(v, "unsupported") != 0)
                return Error(ps, origin, line, "badblock-query must be supported or unsupported, not %s", v);
            chip->badQueryUnsupported = strcmp(v, "unsupported") == 0;
        } else if (strcmp(w[i], "size") == 0) {
            number = &chip->size, bit = CHIP_SIZE;
        } else if (strcmp(w[i], "erasesize") == 0) {
            number = &chip->erasesize, bit = CHIP_ERASESIZE;
        } else if (strcmp(w[i], "writesize") == 0) {
            number = &chip->writesize, bit = CHIP_WRITESIZE;
        } else if (strcmp(w[i], "oobsize") == 0) {
            number = &chip->oobsize;
        } else {
            return Error(ps, origin, line, "unknown chip key %s", w[i]);
        }
        if (number && SimParseNumber(v, number) != 0)
            return Error(ps, origin, line, "%s: not a number: %s", w[i], v);
        chip->given |= bit;
    }
    return 0;
}

// Unlike ChipLine, a second line for the same number replaces the whole entry. It is built in a
// local and stored at the end, so a faulty line leaves the earlier entry as it was.
static int MtdLine(struct SimParse* ps, struct SimProfile* p, const char* origin, int line, char** w, int n)
{
    uint32_t num;
    if (SimParseNumber(w[1], &num) != 0 || num >= SIM_MAX_MTDS)
        return Error(ps, origin, line, "device number must be below %d: %s", SIM_MAX_MTDS, w[1]);
    if (n < 3)
        return Error(ps, origin, line, "mtd %s has no name", w[1]);
    struct SimMtd m;
    memset(&m, 0, sizeof m);
    m.present = 1;
    // The chip is kept by name until SimProfileFinish looks it up, so a device line may come
    // before the line of its chip.
    m.chip = -1;
    m.origin = origin;
    m.line = line;
    if (CopyName(m.name, sizeof m.name, w[2]) != 0)
        return Error(ps, origin, line, "device name too long: %s", w[2]);
    for (int i = 3; i < n; i++) {
        char* v = ValueOf(w[i]);
        if (!v)
            return Error(ps, origin, line, "not KEY=VALUE: %s", w[i]);
        if (strcmp(w[i], "chip") == 0) {
            if (CopyName(m.chipName, sizeof m.chipName, v) != 0)
                return Error(ps, origin, line, "chip name too long: %s", v);
            m.given |= MTD_CHIP;
        } else if (strcmp(w[i], "offset") == 0 || strcmp(w[i], "size") == 0) {
            // Only offset and size reach this branch, so the first letter tells them apart.
            int isOffset = w[i][0] == 'o';
            if (SimParseNumber(v, isOffset ? &m.offset : &m.size) != 0)
                return Error(ps, origin, line, "%s: not a number: %s", w[i], v);
            m.given |= isOffset ? MTD_OFFSET : MTD_SIZE;
        } else {
            return Error(ps, origin, line, "unknown mtd key %s", w[i]);
        }
    }
    p->mtds[num] = m;
    return 0;
}

// "file PATH <<TAG": the body runs up to the line TAG. Returns the position
// after that line, or -1.
static long FileBlock(struct SimParse* ps, struct SimProfile* p, const char* origin, int* line, char** w, int n,
                      const char* text, size_t len, size_t at)
{
    // Reading starts at the line after the header. The caller's line counter is moved along with
    // the body, so errors further down still show the right number.
    if (n != 3 || w[1][0] != '/' || strncmp(w[2], "<<", 2) != 0 || !w[2][2])
        return Error(ps, origin, *line, "expected file /PATH <<TAG");
    const char* tag = w[2] + 2;
    for (const char* c = tag; *c; c++)
        if (!(*c == '_' || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9')))
            return Error(ps, origin, *line, "a tag has letters, digits and _ only: %s", tag);
    struct SimFile f;
    memset(&f, 0, sizeof f);
    if (CopyName(f.path, sizeof f.path, w[1]) != 0 || CopyName(f.tag, sizeof f.tag, tag) != 0)
        return Error(ps, origin, *line, "path or tag too long");
    // Remembered so that a missing end tag is reported at the block's header and not at the end of
    // the text.
    int start = *line;
    size_t tagLen = strlen(tag);
    // The body is not copied. The text passed in must stay in memory for as long as the profile is
    // used.
    f.body = text + at;
    for (size_t pos = at; pos < len;) {
        const char* nl = memchr(text + pos, '\n', len - pos);
        size_t end = nl ? (size_t)(nl - text) : len;
        ++*line;
        // The tag must fill the whole line; a trailing blank or carriage return makes the line
        // part of the body.
        if (end - pos == tagLen && memcmp(text + pos, tag, tagLen) == 0) {
            // The length includes the newline of the last body line but not the tag line: the
            // lines a and b give 4 bytes. An empty body gives 0.
            f.len = pos - at;
            // A later block for the same path replaces the earlier one.
            struct SimFile* slot = (struct SimFile*)SimProfileFile(p, f.path);
            if (!slot) {
                if (p->nfiles >= SIM_MAX_FILES)
                    return Error(ps, origin, start, "more than %d device files", SIM_MAX_FILES);
                slot = &p->files[p->nfiles++];
            }
            *slot = f;
            return (long)(nl ? end + 1 : end);
        }
        pos = nl ? end + 1 : len;
    }
    return Error(ps, origin, start, "file %s: no line %s ends it", f.path, tag);
}

// Reads the text line by line and stores what each line says; links between chips, devices and bad
// blocks are left to SimProfileFinish, which must run afterwards. Entries keep the origin pointer
// for later messages, so that string must outlive them.
int SimProfileParse(struct SimParse* ps, struct SimProfile* p, const char* origin, const char* text, size_t len,
                    int depth)
{
    int line = 0;
    for (size_t at = 0; at < len;) {
        const char* nl = memchr(text + at, '\n', len - at);
        size_t end = nl ? (size_t)(nl - text) : len;
        size_t next = nl ? end + 1 : len;
        line++;
        // strtok_r writes into its input, so it works on a copy of the line. The words point into
        // this buffer and are gone with the next line; whatever is kept must be copied.
        char buf[MAX_LINE];
        if (end - at >= sizeof buf)
            return Error(ps, origin, line, "line longer than %d characters", MAX_LINE - 1);
        memcpy(buf, text + at, end - at);
        buf[end - at] = '\0';
        // Moved on before the line is handled, because FileBlock takes at as the start of the
        // body.
        at = next;

        char* w[MAX_WORDS];
        int n = 0;
        char* save = NULL;
        // The carriage return is a separator, so lines ending in CRLF read the same as others.
        for (char* tok = strtok_r(buf, " \t\r", &save); tok; tok = strtok_r(NULL, " \t\r", &save)) {
            if (n == MAX_WORDS)
                return Error(ps, origin, line, "more than %d words", MAX_WORDS);
            w[n++] = tok;
        }
        if (n == 0 || w[0][0] == '#')
            continue;
        if (strcmp(w[0], "file") == 0) {
            long after = FileBlock(ps, p, origin, &line, w, n, text, len, at);
            if (after < 0)
                return -1;
            at = (size_t)after;
            continue;
        }
        if (n < 2)
            return Error(ps, origin, line, "%s needs more words", w[0]);
        if (strcmp(w[0], "include") == 0) {
            if (n != 2)
                return Error(ps, origin, line, "expected include NAME");
            if (!ps->include)
                return Error(ps, origin, line, "include is not allowed here");
            // Stops files that include each other from recursing without end; it relies on the
            // callback handing the depth it gets to the nested parse.
            if (depth + 1 >= SIM_MAX_INCLUDE_DEPTH)
                return Error(ps, origin, line, "includes nest too deep");
            char err[sizeof ps->error];
            err[0] = '\0';
            // The callback fills the same profile at this point, so lines after the include can
            // override what it brought in. Its message is taken over without a prefix of this
            // file.
            if (ps->include(ps->ctx, p, origin, line, w[1], depth + 1, err, sizeof err) != 0) {
                snprintf(ps->error, sizeof ps->error, "%s", err);
                return -1;
            }
        } else if (strcmp(w[0], "platform") == 0) {
            uint32_t id;
            // 0 is refused because SimProfileWrite takes it to mean that no platform was given.
            if (n != 2 || SimParseNumber(w[1], &id) != 0 || id == 0 || id > INT32_MAX)
                return Error(ps, origin, line, "expected platform N");
            p->platform = (int)id;
        } else if (strcmp(w[0], "chip") == 0) {
            if (ChipLine(ps, p, origin, line, w, n) != 0)
                return -1;
        } else if (strcmp(w[0], "mtd") == 0) {
            if (MtdLine(ps, p, origin, line, w, n) != 0)
                return -1;
        } else if (strcmp(w[0], "badblock") == 0) {
            if (n != 3)
                return Error(ps, origin, line, "expected badblock WHERE OFFSET");
            if (p->npending >= SIM_MAX_BAD)
                return Error(ps, origin, line, "more than %d bad blocks", SIM_MAX_BAD);
            // Bad blocks wait here because the chip or device may be described further down. The
            // slot counts only after both words have been accepted.
            struct SimPendingBad* b = &p->pending[p->npending];
            if (CopyName(b->where, sizeof b->where, w[1]) != 0 || SimParseNumber(w[2], &b->offset) != 0)
                return Error(ps, origin, line, "expected badblock WHERE OFFSET");
            b->origin = origin;
            b->line = line;
            p->npending++;
        } else {
            return Error(ps, origin, line, "unknown line: %s", w[0]);
        }
    }
    return 0;
}

// Checks and links a fully parsed profile, and the order matters: chips first, so that erase sizes
// are known to be nonzero; then devices, which need the chips; then bad blocks, which need both.
int SimProfileFinish(struct SimParse* ps, struct SimProfile* p)
{
    static const struct {
        unsigned bit;
        const char* key;
    } required[] = {{CHIP_TYPE, "type"}, {CHIP_SIZE, "size"}, {CHIP_ERASESIZE, "erasesize"},
                    {CHIP_WRITESIZE, "writesize"}};
    for (int c = 0; c < p->nchips; c++) {
        const struct SimChip* chip = &p->chips[c];
        for (size_t k = 0; k < sizeof required / sizeof required[0]; k++)
            if (!(chip->given & required[k].bit))
                return Error(ps, chip->origin, chip->line, "chip %s has no %s", chip->name, required[k].key);
        if (!chip->size || !chip->erasesize || !chip->writesize)
            return Error(ps, chip->origin, chip->line, "chip %s: size, erasesize and writesize must not be 0", chip->name);
    }
    for (int i = 0; i < SIM_MAX_MTDS; i++) {
        struct SimMtd* m = &p->mtds[i];
        if (!m->present)
            continue;
        if ((m->given & (MTD_CHIP | MTD_OFFSET | MTD_SIZE)) != (MTD_CHIP | MTD_OFFSET | MTD_SIZE))
            return Error(ps, m->origin, m->line, "mtd %d needs chip=, offset= and size=", i);
        m->chip = FindChip(p, m->chipName);
        if (m->chip < 0)
            return Error(ps, m->origin, m->line, "mtd %d: no chip %s", i, m->chipName);
        const struct SimChip* chip = &p->chips[m->chip];
        // Subtracting avoids 32-bit overflow. On a 0x8000000-byte chip, offset 0x7f00000 leaves
        // 0x100000; a size of 0xfff00000 added to that offset would wrap to 0x7e00000 and seem to
        // fit. The first test keeps the subtraction itself from wrapping.
        if (m->offset > chip->size || m->size > chip->size - m->offset)
            return Error(ps, m->origin, m->line, "mtd %d lies outside chip %s", i, chip->name);
    }
    // Rebuilt from the pending entries, so a second run does not add the blocks twice.
    p->bad.n = 0;
    for (int i = 0; i < p->npending; i++) {
        const struct SimPendingBad* b = &p->pending[i];
        if (AddBad(p, &p->bad, b->where, b->offset) != 0)
            return Error(ps, b->origin, b->line, "badblock: no chip or device %s", b->where);
    }
    return 0;
}

// Writes the profile in the syntax SimProfileParse reads, with includes already merged. It needs a
// finished profile, since the chip indexes of devices and bad blocks are used unchecked.
int SimProfileWrite(FILE* out, const struct SimProfile* p)
{
    if (p->platform)
        fprintf(out, "platform %d\n", p->platform);
    for (int c = 0; c < p->nchips; c++) {
        const struct SimChip* chip = &p->chips[c];
        fprintf(out, "chip %s type=%s size=0x%" PRIx32 " erasesize=0x%" PRIx32 " writesize=0x%" PRIx32
                     " oobsize=0x%" PRIx32 " badblock-query=%s\n",
                chip->name, chip->nand ? "nand" : "nor", chip->size, chip->erasesize, chip->writesize,
                chip->oobsize, chip->badQueryUnsupported ? "unsupported" : "supported");
    }
    for (int i = 0; i < SIM_MAX_MTDS; i++) {
        const struct SimMtd* m = &p->mtds[i];
        if (m->present)
            fprintf(out, "mtd %d %s chip=%s offset=0x%" PRIx32 " size=0x%" PRIx32 "\n", i, m->name,
                    p->chips[m->chip].name, m->offset, m->size);
    }
    // Written with chip names and rounded chip offsets, whichever form the profile used, so
    // reading them back gives the same blocks.
    for (int i = 0; i < p->bad.n; i++)
        fprintf(out, "badblock %s 0x%" PRIx32 "\n", p->chips[p->bad.e[i].chip].name, p->bad.e[i].offset);
    for (int i = 0; i < p->nfiles; i++) {
        const struct SimFile* f = &p->files[i];
        fprintf(out, "file %s <<%s\n", f->path, f->tag);
        // The body has no terminating NUL, so it is written by length. It is empty or ends in a
        // newline, which puts the tag on a line of its own.
        fwrite(f->body, 1, f->len, out);
        fprintf(out, "%s\n", f->tag);
    }
    // The stream's error flag covers the unchecked writes above, and fflush brings out failures of
    // data still in the buffer.
    return fflush(out) == 0 && !ferror(out) ? 0 : -1;
}
