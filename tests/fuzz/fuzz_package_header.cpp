// The header and sub-image table reader, the package CRC, the fused CRC and
// SHA-256 pass and the sub-image copy on arbitrary package files, checked
// against the raw bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <mbedtls/sha256.h>

#include "base/endian.h"
#include "package/crc_paths.h"
#include "package/extract.h"
#include "package/format.h"
#include "support/support.h"

namespace {

std::string g_dir;

void Check(bool ok)
{
    if (!ok) abort();
}

void RemoveDir()
{
    testsupport::RemoveTree(g_dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    const char* base = getenv("TMPDIR");
    g_dir = testsupport::MakeTempDir(base != nullptr && *base != '\0' ? base : "/tmp");
    if (g_dir.empty()) abort();
    atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = g_dir + "/Program.bin";
    Check(testsupport::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size)));

    SubImageTable table;
    bool read = UPDATE_ReadSubImageTable(path.c_str(), &table);
    // The expected row count comes straight from the input bytes. A file too short to reach the
    // table counts as zero rows, and the reader must refuse it.
    uint32_t count = size >= UPDATE_TABLE_OFFSET ? UPDATE_GetLe32(data + UPDATE_COUNT_OFFSET) : 0;
    // The product is taken in 64 bits, because a large count times the entry size could wrap in 32
    // bits and seem to fit.
    bool fits = count != 0 && UPDATE_TABLE_OFFSET + uint64_t{count} * UPDATE_ENTRY_SIZE <= size;
    Check(read == fits);
    Check(table.count() == (read ? count : 0));
    Check(table.Row(table.count()) == nullptr);
    for (size_t i = 0; i < table.count(); ++i) {
        const uint8_t* raw = data + UPDATE_TABLE_OFFSET + i * UPDATE_ENTRY_SIZE;
        const SubImageEntry& e = table.rows[i];
        Check(e.length == UPDATE_GetLe32(raw + 128) && e.offset == UPDATE_GetLe32(raw + 132) &&
              e.flashOffset == UPDATE_GetLe32(raw + 136));
        Check(strnlen(e.name, sizeof e.name) < sizeof e.name && strncmp(e.name, reinterpret_cast<const char*>(raw), 127) == 0);
        // A row of length zero still counts in the table, but Row must answer null for it.
        Check((table.Row(i) == nullptr) == (e.length == 0));
        if (i < 3) {
            const std::string out = g_dir + "/sub.bin";
            Check(UPDATE_UnpackSubImage(path.c_str(), e.offset, e.length, out.c_str()) == 0);
            // A range that runs past the end is cut, and the copy must still succeed. In a
            // 1000-byte file, offset 900 with length 300 gives 100 bytes, and offset 2000 gives an
            // empty file.
            size_t from = std::min<size_t>(e.offset, size);
            size_t len = std::min<size_t>(e.length, size - from);
            std::string got = testsupport::ReadFile(out);
            Check(got.size() == len && (len == 0 || memcmp(got.data(), data + from, len) == 0));
        }
    }

    // The CRC starts from all ones and leaves out the header, so a file no longer than the header
    // must yield this start value.
    uint32_t want = 0xFFFFFFFFu;
    if (size > UPDATE_HEADER_SIZE)
        want = UPDATE_PackageCrcByTable(data + UPDATE_HEADER_SIZE, size - UPDATE_HEADER_SIZE, want);
    int fd = open(path.c_str(), O_RDONLY);
    Check(fd >= 0);
    uint32_t crc = 0;
    Check(UPDATE_CountPackageCrc(fd, &crc) == 0 && crc == want);
    unsigned char sha[32];
    unsigned char shaWant[32];
    crc = 0;
    // The descriptor is not rewound between the two passes, so this one must not depend on where
    // the first left it. The CRC skips the header, while the SHA-256 is compared over the whole
    // file.
    Check(UPDATE_HashPackage(fd, &crc, sha) == 0 && crc == want);
    close(fd);
    Check(mbedtls_sha256_ret(data, size, shaWant, 0) == 0 && memcmp(sha, shaWant, 32) == 0);
    Check(UPDATE_CheckPackageCrc(want, path.c_str()) == 0);
    return 0;
}
