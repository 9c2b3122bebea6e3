// The customisation archive's central directory comes from a package: any
// content must be read or refused without fault, within the limits.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/owners.h"
#include "custom/zip_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("zip", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || !UPDATE_WriteAll(fd, data, size)) abort();
    std::vector<ZipEntry> entries;
    std::string why;
    constexpr size_t kMaxEntries = 16;
    constexpr uint64_t kMaxExpanded = 4096;
    if (UPDATE_ReadZipListing(fd, kMaxEntries, kMaxExpanded, &entries, &why) == ZipListingResult::Read) {
        uint64_t expanded = 0;
        for (const ZipEntry& e : entries) expanded += e.size;
        if (entries.size() > kMaxEntries || expanded > kMaxExpanded) abort();
    }
    return 0;
}
