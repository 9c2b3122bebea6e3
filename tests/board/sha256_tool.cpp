// The updater's SHA-256 on the emulated board:
//   board-sha256 FILE    prints "LIBRARY HEX": which library computed the
//                        digest (the kernel's, or mbedTLS where the kernel
//                        offers none) and the digest of FILE, taken in the
//                        pieces of the package check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "package/format.h"
#include "package/page_buffer.h"
#include "package/sha256.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: board-sha256 FILE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) return 1;
    UpdatePageBuffer buf(UPDATE_CRC_BUFFER_SIZE);
    UpdateSha256 sha;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) return 1;
        if (n == 0) break;
        if (!sha.Update(buf.data(), static_cast<size_t>(n))) return 1;
    }
    close(fd);
    unsigned char digest[UPDATE_SHA256_SIZE];
    if (!sha.Finish(digest)) return 1;
    printf("%s %s\n", UpdateSha256::Library(), UPDATE_Sha256Hex(digest).c_str());
    return 0;
}
