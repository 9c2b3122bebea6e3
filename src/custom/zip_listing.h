// The listing of a zip archive, read from its central directory: what the
// customisation archive claims to hold, checked before anything of it is
// extracted.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ZipEntry {
    std::string name; // as stored, '/' between its parts
    uint64_t size;    // uncompressed, as the archive claims it
    bool link;        // stored with a symbolic link's file type
};

enum class ZipListingResult {
    Read,
    NotZip,  // no end of central directory record: no zip archive
    Refused, // a zip archive this reader does not take; *why says what
};

// Reads the central directory of the archive open at fd. An archive split
// over disks, one with zip64 records, one whose directory does not lie where
// its end record says or does not hold exactly the entries it counts, and
// one of more than maxEntries entries are refused; so is one whose claimed
// sizes add up to more than maxExpanded.
ZipListingResult UPDATE_ReadZipListing(int fd, size_t maxEntries, uint64_t maxExpanded,
                                       std::vector<ZipEntry>* entries, std::string* why);
