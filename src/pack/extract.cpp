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
    "Copies the sub-image in row ROW (counted from 0) of PACKAGE into FILE.\n"
    "An absent row, or a package that ends inside the sub-image, is an error\n"
    "and leaves no FILE behind.\n";

} // namespace

int PACK_Extract(int argc, char* argv[])
{
    if (PACK_WantsHelp(argc, argv)) {
        fputs(EXTRACT_USAGE, stdout);
        return PACK_EXIT_OK;
    }
    if (argc != 4) {
        fputs(EXTRACT_USAGE, stderr);
        return PACK_EXIT_USAGE;
    }
    const char* pszBinFile = argv[1];
    const char* pszOutFile = argv[3];
    char* end = nullptr;
    errno = 0;
    unsigned long index = strtoul(argv[2], &end, 10);
    if (argv[2][0] < '0' || argv[2][0] > '9' || *end != '\0' || errno != 0) {
        PACK_Error("row %s: a row index from 0", argv[2]);
        return PACK_EXIT_USAGE;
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
    if (lseek(in.get(), static_cast<off_t>(row.offset), SEEK_SET) < 0) {
        PACK_Error("%s: %s", pszBinFile, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    PackOutputFile out;
    if (!out.Open(pszOutFile)) {
        PACK_Error("%s: cannot create: %s", pszOutFile, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    uint64_t copied = 0;
    bool readFailed = false;
    if (!PACK_CopyStream(in.get(), out.fd(), row.length, &copied, nullptr, &readFailed)) {
        PACK_Error("%s: %s failed: %s", readFailed ? pszBinFile : pszOutFile, readFailed ? "read" : "write",
                   strerror(errno));
        return PACK_EXIT_FAILED;
    }
    if (copied != row.length) {
        PACK_Error("%s: the package ends inside row %lu (%llu of %u bytes)", pszBinFile, index,
                   static_cast<unsigned long long>(copied), row.length);
        return PACK_EXIT_FAILED;
    }
    if (!out.Commit()) {
        PACK_Error("%s: write failed: %s", pszOutFile, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    printf("%s: row %lu (%s), %u bytes\n", pszOutFile, index, row.name, row.length);
    return PACK_EXIT_OK;
}
