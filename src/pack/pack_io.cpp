/*
 * Holds what the commands share: messages, argument parsing, reading a package header, copying
 * streams and writing output files. Most functions keep no state and report through their result,
 * with errno or a printed message for the cause. PackOutputFile does hold state: Open makes a
 * temporary file, the caller writes to fd(), and Commit puts it under the final name. An object
 * destroyed without Commit removes its temporary file.
 */
#include "pack/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/endian.h"
#include "base/owners.h"
#include "package/page_buffer.h"

void PACK_Error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("update-pack: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

bool PACK_WantsHelp(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

int PACK_UsageError(const char* command, const char* usage, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "update-pack: %s: ", command);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    fputs(usage, stderr);
    return PACK_EXIT_USAGE;
}

bool PACK_IsStdio(const char* arg)
{
    return strcmp(arg, "-") == 0;
}

// 0 can mean "none" because index 0 holds the command name and is not examined.
int PACK_FirstOption(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && !PACK_IsStdio(argv[i])) return i;
    }
    return 0;
}

const char* const PACK_NO_STDIN = "'-' (standard input) cannot be a package: give its file";

// Fills args as it goes, so they may be partly set when a reason is returned. A null pointer in
// args means "not given yet", which is how repeats are noticed; callers must pass a fresh
// PackArgs.
std::string PACK_ParseArgs(int argc, char* argv[], unsigned allowed, PackArgs* args)
{
    struct ValueOption {
        const char* flag;
        unsigned allow;
        const char** value;
        const char* what;
    };
    const ValueOption options[] = {
        {"--key", PACK_ALLOW_KEY, &args->key, "a key file"},
        {"--cert", PACK_ALLOW_CERT, &args->cert, "a certificate file"},
        {"--chain", PACK_ALLOW_CERT, &args->chain, "a certificate file"},
        {"--trust", PACK_ALLOW_TRUST, &args->trust, "a trust-store directory"},
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const ValueOption* option = nullptr;
        for (const ValueOption& o : options) {
            // An option this command does not allow is not matched here and ends up as an unknown
            // option below.
            if ((allowed & o.allow) != 0 && strcmp(arg, o.flag) == 0) option = &o;
        }
        if (option != nullptr) {
            if (*option->value != nullptr) return std::string("'") + arg + "' given twice";
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with '-'.
            if (i + 1 >= argc) return std::string("'") + arg + "' needs " + option->what;
            *option->value = argv[++i];
        } else if ((allowed & PACK_ALLOW_JSON) != 0 && strcmp(arg, "--json") == 0) {
            args->json = true;
        } else if (PACK_IsStdio(arg)) {
            return PACK_NO_STDIN;
        } else if (arg[0] == '-') {
            return std::string("unknown option '") + arg + "'";
        } else if (args->package != nullptr) {
            return std::string("one PACKAGE only ('") + args->package + "' and '" + arg + "' given)";
        } else {
            args->package = arg;
        }
    }
    if (args->package == nullptr) return "no PACKAGE given";
    return std::string();
}

// "A$B$C$123" gives A, B, C and CRC 123, while "A$B$C" ends after the third field and leaves
// hasCrc false. An overlong field is cut to its width, but the next still starts after the '$'.
// Text after a fourth '$' is ignored.
PackVersionFields PACK_SplitVersionText(const std::string& text)
{
    const size_t widths[] = {PACK_INNER_WIDTH, PACK_RESERVED_WIDTH, PACK_PUBLIC_WIDTH, PACK_CRC_WIDTH};
    std::string* fields[4];
    PackVersionFields out;
    fields[0] = &out.inner;
    fields[1] = &out.reserved;
    fields[2] = &out.pub;
    fields[3] = &out.crcDigits;
    size_t start = 0;
    for (size_t i = 0; i < 4; ++i) {
        size_t end = text.find('$', start);
        *fields[i] = text.substr(start, std::min(end == std::string::npos ? text.size() - start : end - start, widths[i]));
        // Reaching the fourth field is enough: "A$B$C$" has a CRC, with no digits and the value 0.
        // 4294967297 becomes 1, as only the low 32 bits stay.
        if (i == 3) {
            out.hasCrc = true;
            // The updater's reading: signed 64-bit decimal, low 32 bits kept.
            out.crc = static_cast<uint32_t>(static_cast<uint64_t>(strtoll(out.crcDigits.c_str(), nullptr, 10)));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

bool PACK_ReadHeader(const char* pszBinFile, int fd, PackHeaderView* header)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        PACK_Error("%s: %s", pszBinFile, strerror(errno));
        return false;
    }
    std::vector<unsigned char> block(UPDATE_HEADER_SIZE, 0);
    ssize_t got = UPDATE_ReadFullAt(fd, block.data(), block.size(), 0);
    if (got < 0) {
        PACK_Error("%s: %s", pszBinFile, strerror(errno));
        return false;
    }
    if (static_cast<size_t>(got) < UPDATE_TABLE_OFFSET) {
        PACK_Error("%s: not a package (%zd bytes, too short for a sub-image count)", pszBinFile, got);
        return false;
    }
    const char* text = reinterpret_cast<const char*>(block.data());
    header->fileSize = static_cast<uint64_t>(st.st_size);
    // The field may be filled to its last byte without a NUL, so the search is bounded by the
    // width.
    header->versionText.assign(text, strnlen(text, UPDATE_VERSION_FIELD_SIZE));
    const char* compat = text + UPDATE_VERSION_FIELD_SIZE;
    header->compatText.assign(compat, strnlen(compat, UPDATE_COMPAT_FIELD_SIZE));
    // Kept as the file states it, even above PACK_MAX_ROWS; only the rows decoded below are
    // limited, so the two can differ.
    header->count = UPDATE_GetLe32(block.data() + UPDATE_COUNT_OFFSET);
    header->rows.clear();
    // Rows past the end of a short file read as zero, as the updater reads them.
    for (size_t i = 0; i < std::min<size_t>(header->count, PACK_MAX_ROWS); ++i) {
        header->rows.push_back(UPDATE_DecodeSubImageEntry(block.data() + UPDATE_TABLE_OFFSET + i * UPDATE_ENTRY_SIZE));
    }
    return true;
}

// The caller sets *crc to its starting value, as the sum continues from there. Reaching the end of
// in before limit still gives true, so a caller that needs an exact length must compare *copied.
bool PACK_CopyStream(int in, int out, uint64_t limit, uint64_t* copied, uint32_t* crc, bool* pbReadFailed)
{
    UpdatePageBuffer buffer(UPDATE_CRC_BUFFER_SIZE);
    *copied = 0;
    *pbReadFailed = false;
    while (*copied < limit) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - *copied));
        ssize_t n = UPDATE_ReadSome(in, buffer.data(), want);
        if (n < 0) {
            *pbReadFailed = true;
            return false;
        }
        if (n == 0) break;
        if (!UPDATE_WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
        if (crc != nullptr) *crc = UPDATE_PackageCrcStep(buffer.data(), static_cast<size_t>(n), *crc);
        *copied += static_cast<uint64_t>(n);
    }
    return true;
}

PackOutputFile::~PackOutputFile()
{
    // An open descriptor means Commit has not run. After Commit or a failed Open it is -1 and
    // there is nothing to remove.
    if (m_fd >= 0) {
        close(m_fd);
        unlink(m_tmpPath.c_str());
    }
}

bool PackOutputFile::Open(const std::string& path)
{
    m_path = path;
    // The same directory keeps the later rename within one file system. mkostemp overwrites the
    // X's in place, so m_tmpPath then holds the real name.
    m_tmpPath = path + ".XXXXXX";
    m_fd = mkostemp(m_tmpPath.data(), O_CLOEXEC);
    return m_fd >= 0;
}

bool PackOutputFile::Commit()
{
    // The umask can only be read by setting it, so it is put back at once. mkostemp makes the file
    // private to its owner; with umask 022 the mode becomes 0644.
    mode_t mask = umask(0);
    umask(mask);
    // The data is synced before the rename, so the final name is not given to contents still
    // waiting to be written.
    bool ok = fchmod(m_fd, 0666 & ~mask) == 0 && fsync(m_fd) == 0;
    int fd = m_fd;
    // Cleared first so the destructor does not close or unlink a second time; from here on this
    // function does the cleanup.
    m_fd = -1;
    if (close(fd) != 0) ok = false;
    if (ok && rename(m_tmpPath.c_str(), m_path.c_str()) == 0) return true;
    // unlink may change errno, and the caller needs the cause of the failure.
    int saved = errno;
    unlink(m_tmpPath.c_str());
    errno = saved;
    return false;
}
