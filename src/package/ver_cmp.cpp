#include "package/ver_cmp.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/results.h"
#include "base/text.h"
#include "package/format.h"
#include "package/running_versions.h"

namespace {

constexpr size_t RESERVED_FIELD_SIZE = 33; // 32 characters
constexpr size_t CRC_FIELD_SIZE = 17;      // 16 characters
constexpr const char* VALUE_THRESHOLD = "41600";
constexpr size_t THRESHOLD_WIDTH = 5;
constexpr size_t SHORT_TYPE_WIDTH = 2;
constexpr size_t SHORT_VALUE_WIDTH = 7;
constexpr size_t FULL_TYPE_WIDTH = 5;
constexpr size_t FULL_VALUE_WIDTH = 9;

// Walks '$'-separated fields of a text of at most `limit` bytes, ending each
// field in place. Empty fields count; a text without '$' is one field.
class FieldSplitter {
public:
    FieldSplitter(char* text, size_t limit) : next_(text), end_(text + strnlen(text, limit)) {}

    // The next field and its length; false once the text is used up.
    bool Next(const char** field, size_t* len)
    {
        if (next_ == nullptr) return false;
        char* start = next_;
        auto* sep = static_cast<char*>(memchr(start, '$', static_cast<size_t>(end_ - start)));
        if (sep != nullptr) {
            *sep = '\0';
            *len = static_cast<size_t>(sep - start);
            next_ = sep + 1;
        } else {
            *len = static_cast<size_t>(end_ - start);
            next_ = nullptr;
        }
        *field = start;
        return true;
    }

private:
    char* next_;
    char* end_;
};

// Copies a field that need not be terminated (the last one of a full header
// field) into a buffer, cut to the buffer.
template <size_t N>
void CopyField(char (&dst)[N], const char* field, size_t len)
{
    size_t n = len < N - 1 ? len : N - 1;
    memcpy(dst, field, n);
    dst[n] = '\0';
}

char SeriesDigit(char letter)
{
    switch (letter) {
    case 'A': return '1';
    case 'B': return '4';
    case 'C': return '3';
    case 'D': return '0';
    case 'E': return '5';
    case 'F': return '5';
    case 'R': return '4';
    case 'T': return '2';
    default: return '\0';
    }
}

bool EndsWithT(const char* version)
{
    size_t len = strlen(version);
    return len > 0 && version[len - 1] == 'T';
}

int Sign(int n)
{
    return (n > 0) - (n < 0);
}

} // namespace

int VER_Parse(const char* pszVersion, char* pszValue, char* pszType, int* piCFlag)
{
    // Every position read below lies inside this zero-filled copy, so a short
    // version reads NUL past its end.
    char v[UPDATE_VERSION_TEXT_SIZE] = {};
    UPDATE_CopyText(v, pszVersion);
    char value[VER_VALUE_SIZE] = "000000000";
    char type[VER_TYPE_SIZE] = "00000";
    int iCFlag = 0;
    int iValid = 0;

    value[0] = SeriesDigit(v[0]);
    if (value[0] != '\0') {
        type[0] = v[1];
        type[1] = v[2];
        value[1] = v[3];
        value[2] = v[4];
        size_t pos = 5;
        bool afterL = false;
        if (v[pos] == 'P') {
            value[3] = v[pos + 1];
            value[4] = v[pos + 2];
            pos += 3;
        }
        if (v[pos] == 'L') {
            value[5] = v[pos + 1];
            value[6] = v[pos + 2];
            pos += 3;
            afterL = true;
        }
        if (v[pos] == 'C') {
            type[2] = v[pos + 1];
            type[3] = v[pos + 2];
            type[4] = v[pos + 3];
            value[7] = v[pos + 4];
            value[8] = v[pos + 5];
            iCFlag = afterL ? 0 : 1;
            iValid = 1;
        } else {
            iValid = v[pos] == '\0' ? 1 : 0;
        }
    }
    memcpy(pszValue, value, VER_VALUE_SIZE);
    memcpy(pszType, type, VER_TYPE_SIZE);
    *piCFlag = iCFlag;
    return iValid;
}

int VER_CompareFields(const char* pszType1, const char* pszType2, const char* pszValue1,
                      const char* pszValue2, size_t typeWidth, size_t valueWidth)
{
    if (strncmp(pszType1, pszType2, typeWidth) != 0) return -1;
    return Sign(strncmp(pszValue1, pszValue2, valueWidth));
}

int VER_Compare(const char* pszImgVersion, const char* pszBoardVersion)
{
    char img[UPDATE_VERSION_TEXT_SIZE] = {};
    char board[UPDATE_VERSION_TEXT_SIZE] = {};
    UPDATE_CopyText(img, pszImgVersion);
    UPDATE_CopyText(board, pszBoardVersion);
    // A test build (ending in T) on either side is always installed.
    if (EndsWithT(img) || EndsWithT(board)) return 1;

    char imgValue[VER_VALUE_SIZE];
    char imgType[VER_TYPE_SIZE];
    int imgC = 0;
    if (VER_Parse(img, imgValue, imgType, &imgC) == 0) {
        UPDATE_LOG("Invalid img version %s", img);
        return 0;
    }
    char boardValue[VER_VALUE_SIZE];
    char boardType[VER_TYPE_SIZE];
    int boardC = 0;
    if (VER_Parse(board, boardValue, boardType, &boardC) == 0) {
        UPDATE_LOG("Invalid board version %s", board);
        return 0;
    }
    UPDATE_LOG("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)", img,
               imgType, imgValue, imgC, board, boardType, boardValue, boardC);

    // Old running firmware, and running firmware with a C section the image
    // lacks, know nothing of the C section: compare without it.
    bool shortWidths = strncmp(boardValue, VALUE_THRESHOLD, THRESHOLD_WIDTH) < 0 || (boardC == 1 && imgC != boardC);
    size_t typeWidth = shortWidths ? SHORT_TYPE_WIDTH : FULL_TYPE_WIDTH;
    size_t valueWidth = shortWidths ? SHORT_VALUE_WIDTH : FULL_VALUE_WIDTH;
    return VER_CompareFields(imgType, boardType, imgValue, boardValue, typeWidth, valueWidth);
}

int UPDATE_CheckBoardCompatible(char* pszCompat, const char* pszBoardType)
{
    FieldSplitter entries(pszCompat, UPDATE_COMPAT_FIELD_SIZE);
    const char* field = nullptr;
    size_t len = 0;
    for (int n = 0; n < UPDATE_COMPAT_MAX_ENTRIES && entries.Next(&field, &len); ++n) {
        char entry[UPDATE_COMPAT_ENTRY_WIDTH + 1];
        CopyField(entry, field, len);
        UPDATE_LOG_FILE("Get compatible board type: %s, pszBoardType: %s", entry, pszBoardType);
        if (strncmp(pszBoardType, entry, UPDATE_COMPAT_ENTRY_WIDTH) == 0) {
            UPDATE_LOG_FILE("Board Compatible");
            return 0;
        }
    }
    UPDATE_LOG("Board type is not compatible.");
    return -1;
}

int UPDATE_CheckUpdateValidWith(int iForceFlag, char* pszVersion, char* pszCompat, uint32_t* puCrcNum,
                                const VersionInfo& stRunning)
{
    UPDATE_SetRunningVersions(stRunning.pubVersion, stRunning.innerVersion);

    char szImgInner[UPDATE_VERSION_TEXT_SIZE] = {};
    char szReserved[RESERVED_FIELD_SIZE] = {};
    char szImgPub[UPDATE_VERSION_TEXT_SIZE] = {};
    char szCrcSum[CRC_FIELD_SIZE] = {};
    FieldSplitter fields(pszVersion, UPDATE_VERSION_FIELD_SIZE);
    const char* field = nullptr;
    size_t len = 0;
    if (fields.Next(&field, &len)) {
        CopyField(szImgInner, field, len);
        // The caller keeps the buffer as the upgraded version: leave it
        // holding exactly the kept inner version, terminated.
        pszVersion[strlen(szImgInner)] = '\0';
    }
    if (fields.Next(&field, &len)) CopyField(szReserved, field, len);
    if (fields.Next(&field, &len)) CopyField(szImgPub, field, len);
    if (fields.Next(&field, &len)) {
        CopyField(szCrcSum, field, len);
        // Signed 64-bit parse, low 32 bits kept: "4294967295" is 0xFFFFFFFF.
        *puCrcNum = static_cast<uint32_t>(static_cast<uint64_t>(strtoll(szCrcSum, nullptr, 10)));
    }
    UPDATE_SetImagePubVersion(szImgPub);
    UPDATE_LOG_FILE("crcSum:%s, *puCrcNum:%u", szCrcSum, *puCrcNum);

    if (UPDATE_CheckBoardCompatible(pszCompat, stRunning.boardType) != 0) return UPDATE_RESULT_BOARD_MISMATCH;
    // Forcing skips the version comparison, never the board match.
    if (iForceFlag == 1) return 0;

    UPDATE_LOG_FILE("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
                    "\nImage PubVersion: %s",
                    stRunning.boardType, stRunning.innerVersion, szImgInner, stRunning.pubVersion, szImgPub);
    if (VER_Compare(szImgPub, stRunning.pubVersion) > 0) return 0;
    UPDATE_LOG("Local version bigger than or equal as update version, not need update!");
    return UPDATE_RESULT_NOT_NEWER;
}
