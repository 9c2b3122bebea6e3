// update-pack, the firmware engineers' host tool: builds packages from a
// manifest, shows, verifies, extracts from and signs them. Failures are one
// line on standard error; exit status 0 success, 1 failure, 2 bad usage.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/format.h"

constexpr int PACK_EXIT_OK = 0;
constexpr int PACK_EXIT_FAILED = 1;
constexpr int PACK_EXIT_USAGE = 2;

// Rows that fit between the table's start and the end of the header.
constexpr size_t PACK_MAX_ROWS = (UPDATE_HEADER_SIZE - UPDATE_TABLE_OFFSET) / UPDATE_ENTRY_SIZE;
// Kept widths of the version text fields, as the updater cuts them.
constexpr size_t PACK_INNER_WIDTH = 128;
constexpr size_t PACK_RESERVED_WIDTH = 32;
constexpr size_t PACK_PUBLIC_WIDTH = 128;
constexpr size_t PACK_CRC_WIDTH = 16;
constexpr size_t PACK_CRC_MAX_DIGITS = 10; // 4294967295
constexpr size_t PACK_NAME_MAX = sizeof(SubImageEntry::name) - 1;

void PACK_Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The fields of a version text, read the way the updater reads them.
struct PackVersionFields {
    std::string inner;
    std::string reserved;
    std::string pub;
    std::string crcDigits;
    bool hasCrc = false; // fewer than four fields: no expected CRC
    uint32_t crc = 0;
};
PackVersionFields PACK_SplitVersionText(const std::string& text);

// A package header read back from a file.
struct PackHeaderView {
    uint64_t fileSize = 0;
    std::string versionText; // up to its NUL, at most the field's width
    std::string compatText;
    uint32_t count = 0;
    // The rows that lie inside the header: min(count, PACK_MAX_ROWS).
    std::vector<SubImageEntry> rows;
};
// Reads the header of the open package; false (message printed) when the
// file is too short to hold a sub-image count or cannot be read.
bool PACK_ReadHeader(const char* pszBinFile, int fd, PackHeaderView* header);

// Copies from the current position of in to out until limit bytes or the
// end of in, through one CRC-sized buffer. crc, when given, runs over the
// bytes copied. false on a read or write error (errno kept, *pbReadFailed
// says which side failed).
bool PACK_CopyStream(int in, int out, uint64_t limit, uint64_t* copied, uint32_t* crc, bool* pbReadFailed);

// A temporary file beside path, renamed over it by Commit and removed
// otherwise, so a failed run never leaves half a file under the final name.
class PackOutputFile {
public:
    PackOutputFile() = default;
    ~PackOutputFile();
    PackOutputFile(const PackOutputFile&) = delete;
    PackOutputFile& operator=(const PackOutputFile&) = delete;
    // false with errno set when the temporary file cannot be made.
    bool Open(const std::string& path);
    int fd() const { return m_fd; }
    // Syncs, gives the usual mode (0666 less the umask) and renames.
    bool Commit();

private:
    std::string m_path;
    std::string m_tmpPath;
    int m_fd = -1;
};

int PACK_Create(int argc, char* argv[]);
int PACK_Info(int argc, char* argv[]);
int PACK_Verify(int argc, char* argv[]);
int PACK_Extract(int argc, char* argv[]);
int PACK_Sign(int argc, char* argv[]);

// "--help"/"-h" anywhere among the arguments.
bool PACK_WantsHelp(int argc, char* argv[]);

// Bad usage: "update-pack: COMMAND: reason" and the command's usage text on
// standard error; gives PACK_EXIT_USAGE.
int PACK_UsageError(const char* command, const char* usage, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// "-" names standard output where a command writes one stream (extract's
// FILE); a package or manifest is read more than once or beside other files,
// so "-" is refused there with this reason.
bool PACK_IsStdio(const char* arg);
extern const char* const PACK_NO_STDIN;
// The index of the first argument that is an option ("-x", "--x", not "-"),
// or 0: create and extract take none.
int PACK_FirstOption(int argc, char* argv[]);

// The arguments of info, verify and sign: the options allowed among
// "--key FILE", "--json", "--cert FILE", "--chain FILE" and "--trust DIR",
// and one PACKAGE. An empty text, or the reason they do not fit.
constexpr unsigned PACK_ALLOW_KEY = 1;
constexpr unsigned PACK_ALLOW_JSON = 2;
constexpr unsigned PACK_ALLOW_CERT = 4; // --cert and --chain
constexpr unsigned PACK_ALLOW_TRUST = 8;
struct PackArgs {
    const char* key = nullptr;
    bool json = false;
    const char* cert = nullptr;
    const char* chain = nullptr;
    const char* trust = nullptr;
    const char* package = nullptr;
};
std::string PACK_ParseArgs(int argc, char* argv[], unsigned allowed, PackArgs* args);
