// The central directory reader on archives made byte by byte: what it takes,
// and the records it refuses because unzip would read them otherwise or
// beyond the limits.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/owners.h"
#include "custom/zip_listing.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Zip numbers are stored low byte first. The bytes are overwritten in place, so the vector must
// already reach past at + 1.
void Put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v)
{
    Put16(b, at, static_cast<uint16_t>(v));
    Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

struct Stored {
    std::string name;
    std::string data;
    // The full Unix mode with its file type in octal: 0100644 is a regular file, 0120777 a
    // symbolic link.
    uint32_t mode = 0100644;
};

// A stored (uncompressed) archive as zip writes one; where the directory and
// its end record lie is kept for the cases to change.
struct Archive {
    Bytes bytes;
    std::vector<size_t> entries; // offsets of the directory entries
    size_t end = 0;              // offset of the end record
};

// Writes the local headers with their data, then the directory, then the end record, because each
// later part stores offsets into the earlier ones. Fields not set stay zero from resize: method 0
// means stored, and the CRC is left at zero, so these archives suit a reader of the directory
// only.
Archive Make(const std::vector<Stored>& files)
{
    Archive a;
    Bytes& b = a.bytes;
    std::vector<size_t> local;
    for (const Stored& f : files) {
        // Kept for the directory entry, which must point back to this header.
        local.push_back(b.size());
        size_t at = b.size();
        b.resize(at + 30);
        Put32(b, at, 0x04034b50);
        // Compressed and expanded size are equal because the data is stored as it is.
        Put32(b, at + 18, static_cast<uint32_t>(f.data.size()));
        Put32(b, at + 22, static_cast<uint32_t>(f.data.size()));
        Put16(b, at + 26, static_cast<uint16_t>(f.name.size()));
        b.insert(b.end(), f.name.begin(), f.name.end());
        b.insert(b.end(), f.data.begin(), f.data.end());
    }
    size_t dir = b.size();
    for (size_t i = 0; i < files.size(); ++i) {
        const Stored& f = files[i];
        size_t at = b.size();
        a.entries.push_back(at);
        b.resize(at + 46);
        Put32(b, at, 0x02014b50);
        // The high byte 3 says Unix, which gives the upper half of the attributes at offset 38
        // their meaning as a file mode. Without it the link could not be told from a file.
        Put16(b, at + 4, 0x0300 | 20); // made on Unix
        Put32(b, at + 20, static_cast<uint32_t>(f.data.size()));
        Put32(b, at + 24, static_cast<uint32_t>(f.data.size()));
        Put16(b, at + 28, static_cast<uint16_t>(f.name.size()));
        Put32(b, at + 38, f.mode << 16);
        Put32(b, at + 42, static_cast<uint32_t>(local[i]));
        b.insert(b.end(), f.name.begin(), f.name.end());
    }
    a.end = b.size();
    b.resize(a.end + 22);
    Put32(b, a.end, 0x06054b50);
    Put16(b, a.end + 8, static_cast<uint16_t>(files.size()));
    Put16(b, a.end + 10, static_cast<uint16_t>(files.size()));
    // Directory offset plus size must lead exactly to the end record; the case with the moved
    // directory breaks this.
    Put32(b, a.end + 12, static_cast<uint32_t>(a.end - dir));
    Put32(b, a.end + 16, static_cast<uint32_t>(dir));
    return a;
}

// The archive lives in an anonymous memory file, so no scratch directory is needed. The default
// limits of 8 entries and 1000 bytes are the ones named in the refusal texts below.
ZipListingResult Read(const Bytes& b, std::vector<ZipEntry>* entries, std::string* why, size_t maxEntries = 8,
                      uint64_t maxExpanded = 1000)
{
    UniqueFd fd(memfd_create("zip", MFD_CLOEXEC));
    EXPECT_TRUE(fd && UPDATE_WriteAll(fd.get(), b.data(), b.size()));
    return UPDATE_ReadZipListing(fd.get(), maxEntries, maxExpanded, entries, why);
}

// The expanded sizes are 3, 9 and 1 bytes, well inside the limit of 1000.
const std::vector<Stored> kFiles = {{"oem/cfginfo.txt", "cfg"}, {"oem/res.zip", "resources"}, {"oem/l", "x", 0120777}};

TEST(ZipListing, ReadsNamesSizesAndLinks)
{
    Archive a = Make(kFiles);
    // A comment after the end record is part of it.
    Put16(a.bytes, a.end + 20, 5);
    // Five bytes, matching the length just set. They go behind the end record, so a.end and the
    // entry offsets stay right.
    a.bytes.insert(a.bytes.end(), {'h', 'e', 'l', 'l', 'o'});
    std::vector<ZipEntry> entries;
    std::string why;
    ASSERT_EQ(Read(a.bytes, &entries, &why), ZipListingResult::Read) << why;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "oem/cfginfo.txt");
    EXPECT_EQ(entries[1].size, 9u);
    EXPECT_FALSE(entries[1].link);
    EXPECT_TRUE(entries[2].link);
}

TEST(ZipListing, NoEndRecordIsNoZip)
{
    std::vector<ZipEntry> entries;
    std::string why;
    // An empty file, plain text, and a run of P, which repeats the first byte of the signature but
    // never completes it.
    for (const std::string& text : {std::string(), std::string("this is not a zip archive\n"), std::string(100, 'P')}) {
        EXPECT_EQ(Read(Bytes(text.begin(), text.end()), &entries, &why), ZipListingResult::NotZip) << text;
    }
    // An end record whose comment would run past the file is none.
    Archive a = Make(kFiles);
    // Claims one comment byte where the file already ends. The answer is NotZip and not Refused,
    // since no valid end record is found.
    Put16(a.bytes, a.end + 20, 1);
    EXPECT_EQ(Read(a.bytes, &entries, &why), ZipListingResult::NotZip);
}

TEST(ZipListing, RefusedRecords)
{
    struct Case {
        const char* what;
        std::function<void(Archive&)> change;
        const char* why;
    };
    // The end record holds the entry count twice, so the count cases change both and the two still
    // agree. Claimed sizes are added up: 992 + 9 + 1 is 1002, over the limit. A broken signature
    // and a name of 200 bytes both stop the walk early, which is reported as too few entries.
    const Case cases[] = {
        {"split over disks", [](Archive& a) { Put16(a.bytes, a.end + 4, 1); }, "split over disks"},
        {"zip64 count", [](Archive& a) { Put16(a.bytes, a.end + 8, 0xffff), Put16(a.bytes, a.end + 10, 0xffff); },
         "a zip64 archive"},
        {"zip64 size", [](Archive& a) { Put32(a.bytes, a.entries[1] + 24, 0xffffffff); }, "a zip64 archive"},
        {"count past the limit", [](Archive& a) { Put16(a.bytes, a.end + 8, 9), Put16(a.bytes, a.end + 10, 9); },
         "9 entries, more than 8"},
        {"claimed sizes past the limit", [](Archive& a) { Put32(a.bytes, a.entries[0] + 24, 992); },
         "expands to more than 1000 bytes"},
        {"directory moved", [](Archive& a) { Put32(a.bytes, a.end + 16, 1); },
         "its directory is not where its end record says"},
        {"fewer entries than counted",
         [](Archive& a) { Put16(a.bytes, a.end + 8, 4), Put16(a.bytes, a.end + 10, 4); },
         "its directory holds fewer entries than it counts"},
        {"more than counted", [](Archive& a) { Put16(a.bytes, a.end + 8, 2), Put16(a.bytes, a.end + 10, 2); },
         "its directory holds more than it counts"},
        {"entry signature broken", [](Archive& a) { a.bytes[a.entries[1]] = 'X'; },
         "its directory holds fewer entries than it counts"},
        {"name past the directory", [](Archive& a) { Put16(a.bytes, a.entries[2] + 28, 200); },
         "its directory holds fewer entries than it counts"},
    };
    for (const Case& c : cases) {
        // The change edits the bytes in place, so each case gets a new archive.
        Archive a = Make(kFiles);
        c.change(a);
        std::vector<ZipEntry> entries;
        std::string why;
        EXPECT_EQ(Read(a.bytes, &entries, &why), ZipListingResult::Refused) << c.what;
        // The exact text is compared, since a case refused for another reason would not test its
        // record.
        EXPECT_EQ(why, c.why) << c.what;
    }
}

} // namespace
