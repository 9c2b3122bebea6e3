/*
 * Copies one sub-image out of a package, into a file or to standard output. The row number is
 * checked first as text, then against the count the header claims, then against the rows really
 * decoded from it. Only a row that passes has its offset sought and exactly its length streamed
 * out. An output file is committed once the byte count is right, so earlier failures return before
 * that step.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pack/pack.h"
#include "base/owners.h"

namespace {

const char* const EXTRACT_USAGE =
    "Usage: update-pack extract PACKAGE ROW FILE\n"
    "Copies the sub-image in row ROW (counted from 0) of PACKAGE into FILE;\n"
    "FILE - writes it to standard output. An absent row, or a package that\n"
    "ends inside the sub-image, is an error and leaves no FILE behind.\n";

} // namespace

int PACK_Extract(int argc, char* argv[])
{
    if (PACK_WantsHelp(argc, argv)) {
        fputs(EXTRACT_USAGE, stdout);
        return PACK_EXIT_OK;
    }
    if (int i = PACK_FirstOption(argc, argv)) {
        return PACK_UsageError(argv[0], EXTRACT_USAGE, "unknown option '%s'", argv[i]);
    }
    if (argc != 4) {
        return PACK_UsageError(argv[0], EXTRACT_USAGE, "3 arguments wanted (PACKAGE ROW FILE), %d given",
                               argc - 1);
    }
    const char* pszBinFile = argv[1];
    const char* pszOutFile = argv[3];
    // Decides three things below: whether an output file is opened and committed, which name the
    // messages use and which stream takes the closing note.
    const bool toStdout = PACK_IsStdio(pszOutFile);
    if (PACK_IsStdio(pszBinFile)) return PACK_UsageError(argv[0], EXTRACT_USAGE, "%s", PACK_NO_STDIN);
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long index = strtoul(argv[2], &end, 10);
    // strtoul by itself takes leading spaces and signs and would turn -1 into a huge index, hence
    // the test of the first character. The end pointer refuses 3x, and errno a number too large
    // for the type.
    if (argv[2][0] < '0' || argv[2][0] > '9' || *end != '\0' || errno != 0) {
        return PACK_UsageError(argv[0], EXTRACT_USAGE, "row %s: a row index from 0", argv[2]);
    }

    UniqueFd in(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!in) {
        PACK_Error("%s: %s", pszBinFile, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    PackHeaderView header;
    if (!PACK_ReadHeader(pszBinFile, in.get(), &header)) return PACK_EXIT_FAILED;
    if (index >= header.count) {
        PACK_Error("%s: row %lu is absent (the table has %u rows)", pszBinFile, index, header.count);
        return PACK_EXIT_FAILED;
    }
    // The count is only what the header claims; rows holds what could be decoded. Without this
    // test a large count would let the index run past the vector.
    if (index >= header.rows.size()) {
        PACK_Error("%s: row %lu lies past the header (the table of %u rows does not fit)", pszBinFile, index,
                   header.count);
        return PACK_EXIT_FAILED;
    }
    const SubImageEntry& row = header.rows[index];
    if (row.length == 0) {
        PACK_Error("%s: row %lu is absent (length 0)", pszBinFile, index);
        return PACK_EXIT_FAILED;
    }
    // Seeking past the end of a file succeeds, so an offset beyond the package shows up only as a
    // short copy below.
    if (lseek(in.get(), static_cast<off_t>(row.offset), SEEK_SET) < 0) {
        PACK_Error("%s: %s", pszBinFile, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    // Standard output cannot take back what it was given: a package that ends
    // inside the row leaves its first bytes there, and the status says 1.
    PackOutputFile out;
    // Opened only after all checks of the row, so a wrong row number never touches FILE.
    if (!toStdout && !out.Open(pszOutFile)) {
        PACK_Error("%s: cannot create: %s", pszOutFile, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    const char* pszOutName = toStdout ? "standard output" : pszOutFile;
    uint64_t copied = 0;
    bool readFailed = false;
    // The row's length bounds the copy, so the next sub-image is not read. No CRC is wanted, hence
    // the null pointer.
    if (!PACK_CopyStream(in.get(), toStdout ? STDOUT_FILENO : out.fd(), row.length, &copied, nullptr, &readFailed)) {
        PACK_Error("%s: %s failed: %s", readFailed ? pszBinFile : pszOutName, readFailed ? "read" : "write",
                   strerror(errno));
        return PACK_EXIT_FAILED;
    }
    // The end of the package is not a read error, so it has to be found by the count. Returning
    // here skips Commit.
    if (copied != row.length) {
        PACK_Error("%s: the package ends inside row %lu (%llu of %u bytes)", pszBinFile, index,
                   static_cast<unsigned long long>(copied), row.length);
        return PACK_EXIT_FAILED;
    }
    if (!toStdout && !out.Commit()) {
        PACK_Error("%s: write failed: %s", pszOutFile, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    // With the data on standard output, the note goes to standard error.
    fprintf(toStdout ? stderr : stdout, "%s: row %lu (%s), %u bytes\n", pszOutName, index, row.name, row.length);
    return PACK_EXIT_OK;
}
