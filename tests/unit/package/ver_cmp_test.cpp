/*
 * Checks whether an update package may replace the running version, from the whole check down to
 * the version parser and the field comparison. The tests of the whole check build a running
 * version, pass $-separated package text and board list in writable buffers, and judge by the
 * return code, the CRC and the log. Their rows fix an order: the CRC is stored first, then the
 * board list is searched, and last the versions are compared unless the update is forced. The log
 * and the kept version texts outlive a single call, so tests start from a reset process state and
 * the table test reads only newly added log text.
 */
#include "package/ver_cmp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "base/log.h"
#include "base/text.h"
#include "package/format.h"
#include "front/process_state.h"
#include "package/running_versions.h"
#include "support/support.h"

namespace {

// The caller's CRC before the check; a row that expects it shows the check
// left the value alone.
constexpr uint32_t kCallerCrc = 7;

class VerTest : public testsupport::LoggedScratchTest {
protected:
    void SetUp() override
    {
        LoggedScratchTest::SetUp();
        // With no open log the checks for missing texts would pass for nothing, so a failure here
        // ends the set-up and the test body is not run.
        ASSERT_TRUE(UPDATE_LogIsOpen());
        // The check keeps the versions it saw where getters without arguments read them, so each
        // test begins with a reset of the process state.
        UPDATE_ResetProcessState();
    }
    static VersionInfo Running(const char* pub, const char* board, const char* inner = "INN-RUN")
    {
        // The empty braces zero the whole structure, so a field that is not copied in below reads
        // as zero or as empty text.
        VersionInfo st {};
        UPDATE_CopyText(st.pubVersion, pub);
        UPDATE_CopyText(st.innerVersion, inner);
        UPDATE_CopyText(st.boardType, board);
        return st;
    }
};

struct CheckCase {
    const char* name;
    // Nonzero skips the version comparison but not the board check: the forced older package gives
    // 0, the forced one for another board still gives -3.
    int force;
    const char* running; // running public version
    const char* board;
    // A full text has the inner version, a second field that the rows fill with res, the public
    // version and the CRC, separated by $.
    std::string versionText;
    std::string compat;
    // 0 accepts the package, -2 means that it is not newer or that a version cannot be parsed, and
    // -3 that no board entry matched.
    int result;
    // Expected content of the caller's variable afterwards. Refused rows can have a new value too,
    // because the CRC is stored before the board is looked at.
    uint32_t crc;
    std::vector<const char*> logHas;
    std::vector<const char*> logLacks;
};

// Text("B1016P02") gives INN-IMG$res$B1016P02$100. The CRC is passed as text so that rows can use
// negative, too long or too large numbers.
std::string Text(const char* pub, const char* crc = "100")
{
    return std::string("INN-IMG$res$") + pub + "$" + crc;
}

// Each entry ends in $, so what is appended becomes entry count + 1: Entries(63, "OTHER") + "BRD"
// makes BRD entry 64, the last position that is examined.
std::string Entries(int count, const char* filler)
{
    std::string s;
    for (int i = 0; i < count; ++i) s += std::string(filler) + "$";
    return s;
}

constexpr const char* kNotNewer = "Local version bigger than or equal as update version, not need update!";
constexpr const char* kIncompatible = "Board type is not compatible.";

TEST_F(VerTest, AcceptanceCheckDecidesEveryWorkedCase)
{
    const std::string text1602 = Text("B1016P02");
    const std::string text1601 = Text("B1016P01");
    // For B1016P02 over B1016P01 the types are both 10000 and 416020000 is above 416010000, so the
    // package is accepted. A C flag in the running version narrows the comparison: with
    // B1016P01C00212 running, types 10002 and 10000 differ in full, yet B1016P02 passes. Without
    // that flag B1016P02C00101 is refused over B1016P01, because its type 10001 differs from
    // 10000, although its value is higher. A final T on either public version decides for the
    // package.
    const std::vector<CheckCase> cases = {
        {"newer package", 0, "B1016P01", "BRD", text1602, "BRD", 0, 100,
         {"Image version B1016P02 (Type 10000, Value 416020000, C 0), Board version B1016P01 (Type 10000, "
          "Value 416010000, C 0)"},
         {kNotNewer}},
        {"equal", 0, "B1016P02", "BRD", text1602, "BRD", -2, 100, {kNotNewer}, {}},
        {"older", 0, "B1016P02", "BRD", text1601, "BRD", -2, 100, {kNotNewer}, {}},
        {"other product line", 0, "B2016P01", "BRD", text1602, "BRD", -2, 100, {"Type 20000"}, {}},
        {"old running ignores C section", 0, "B1015P01", "BRD", Text("B1015P01C00101"), "BRD", -2, 100,
         {"Value 415010000", kNotNewer}, {}},
        {"running C flag alone shortens", 0, "B1016P01C00212", "BRD", text1602, "BRD", 0, 100, {},
         {kNotNewer}},
        {"C type differs at full width", 0, "B1016P01", "BRD", Text("B1016P02C00101"), "BRD", -2, 100,
         {"Type 10001", kNotNewer}, {}},
        {"package ending in T beats newer running", 0, "B1016P09", "BRD", Text("B1016P01T"), "BRD", 0,
         100, {}, {"Image version", "Invalid"}},
        {"running ending in T takes anything", 0, "B2016P09T", "BRD", text1601, "BRD", 0, 100, {}, {}},
        {"unknown series letter", 0, "B1016P01", "BRD", Text("S1016P01"), "BRD", -2, 100,
         {"Invalid img version S1016P01", kNotNewer}, {}},
        {"unknown section letter", 0, "B1016X01", "BRD", text1602, "BRD", -2, 100,
         {"Invalid board version B1016X01"}, {}},
        {"list A$B$C on B", 0, "B1016P01", "B", text1602, "A$B$C", 0, 100,
         {"Get compatible board type: A, pszBoardType: B", "Board Compatible"}, {"type: C,"}},
        {"list A$B$C on BB", 0, "B1016P01", "BB", text1602, "A$B$C", -3, 100, {kIncompatible},
         {"Board Compatible", "Image version"}},
        {"entry of 25 matches on 19", 0, "B1016P01", "NVR-2024-ABCDEFGHIJ-X", text1602,
         "X$NVR-2024-ABCDEFGHIJKLMNOP", 0, 100, {"Get compatible board type: NVR-2024-ABCDEFGHIJ, "}, {}},
        {"entry 64 is examined", 0, "B1016P01", "BRD", text1602, Entries(63, "OTHER") + "BRD", 0, 100, {}, {}},
        {"entry 65 is not", 0, "B1016P01", "BRD", text1602, Entries(64, "OTHER") + "BRD", -3, 100, {kIncompatible},
         {"type: BRD"}},
        {"forced older package", 1, "B1016P02", "BRD", text1601, "BRD", 0, 100, {},
         {kNotNewer, "Image version"}},
        {"forced but incompatible", 1, "B1016P01", "BRD", text1601, "OTHER", -3, 100, {kIncompatible},
         {}},
        {"text without $", 0, "B1016P01", "BRD", "INN-ONLY", "BRD", -2, kCallerCrc,
         {"Invalid img version ", "crcSum:, *puCrcNum:7", kNotNewer}, {}},
        {"text without $, forced", 1, "B1016P01", "BRD", "INN-ONLY", "BRD", 0, kCallerCrc, {}, {}},
        {"text without $, running ends in T", 0, "B1016P01T", "BRD", "INN-ONLY", "BRD", 0, kCallerCrc, {}, {}},
        {"three fields keep the caller's CRC", 0, "B1016P01", "BRD", "INN$res$B1016P02", "BRD", 0, kCallerCrc,
         {}, {}},
        {"largest CRC", 0, "B1016P01", "BRD", Text("B1016P02", "4294967295"), "BRD", 0, 0xFFFFFFFFu,
         {"crcSum:4294967295, *puCrcNum:4294967295"}, {}},
        {"CRC is signed 64-bit", 0, "B1016P01", "BRD", Text("B1016P02", "-1"), "BRD", 0, 0xFFFFFFFFu,
         {}, {}},
        {"CRC keeps low 32 bits", 0, "B1016P01", "BRD", Text("B1016P02", "4294967296"), "BRD", 0, 0, {},
         {}},
        {"CRC field cut to 16", 0, "B1016P01", "BRD", Text("B1016P02", "12345678901234567"), "BRD", 0,
         1015724736u, {"crcSum:1234567890123456,"}, {}},
        {"CRC kept when the board fails", 0, "B1016P01", "BRD", Text("B1016P02", "58124007"), "OTHER",
         -3, 58124007u, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows from row to row, so only the text after this size belongs to the current
        // one; an older refusal would otherwise spoil logLacks.
        size_t before = Log().size();
        // The check writes into both texts while splitting them, so each row gets writable copies.
        // The + 1 takes in the terminating NUL.
        std::vector<char> text(c.versionText.c_str(), c.versionText.c_str() + c.versionText.size() + 1);
        std::vector<char> compat(c.compat.c_str(), c.compat.c_str() + c.compat.size() + 1);
        // Set anew for each row, so that a CRC stored by the row before cannot pass for an
        // untouched one.
        uint32_t crc = kCallerCrc;
        VersionInfo st = Running(c.running, c.board);
        // A board entry must equal the running board within the first 19 characters: B is found in
        // A$B$C, BB is not. The search ends at the first match, which is why C is not logged for
        // board B.
        EXPECT_EQ(c.result, UPDATE_CheckUpdateValidWith(c.force, text.data(), compat.data(), &crc, st));
        // The field is cut to 16 characters, read as a signed 64-bit number and reduced to its low
        // 32 bits: 12345678901234567 becomes 1234567890123456, which leaves 1015724736.
        EXPECT_EQ(c.crc, crc);
        std::string log = Log().substr(before);
        for (const char* s : c.logHas) EXPECT_NE(std::string::npos, log.find(s)) << s << "\n" << log;
        for (const char* s : c.logLacks) EXPECT_EQ(std::string::npos, log.find(s)) << s << "\n" << log;
    }
}

// The parser deals the digits out to two texts. For B1016P01C00212 the type is 10, the first two
// digits, and 002, the first three of the C section: 10002. The value is 4 for the letter B, 16
// from the next two digits, 01 from P, 00 for the absent L and 12 from the end of C: 416010012.
TEST_F(VerTest, ParseYieldsTypeValueAndCFlag)
{
    // Sections are accepted once each and in the order P, L, C. The C flag is 1 where a C section
    // comes without an L section, so B1016L05C00101 gives 0.
    struct Case {
        const char* version;
        int valid;
        const char* type;
        // Digits missing at the end are taken as NUL and so end the text early: B1016P has the
        // value 416 instead of nine digits.
        const char* value;
        int cflag;
    } cases[] = {
        {"B1016P01", 1, "10000", "416010000", 0},
        {"B1016L05C00101", 1, "10001", "416000501", 0},
        {"B1016P01C00212", 1, "10002", "416010012", 1},
        {"B1016C00101", 1, "10001", "416000001", 1},
        {"B1016P01L02", 1, "10000", "416010200", 0},
        {"B1016P01C00101trailing text", 1, "10001", "416010001", 1},
        {"A2099", 1, "20000", "199000000", 0},
        {"C", 1, "", "3", 0},  // positions past the end read as NUL
        {"D1", 1, "1", "0", 0},
        {"E1234", 1, "12000", "534000000", 0},
        {"F1234", 1, "12000", "534000000", 0},
        {"R1234", 1, "12000", "434000000", 0},
        {"T1234", 1, "12000", "234000000", 0},
        {"B1016P", 1, "10000", "416", 0},
        {"S1016P01", 0, nullptr, nullptr, 0},
        {"b1016P01", 0, nullptr, nullptr, 0},
        {"", 0, nullptr, nullptr, 0},
        {"B1016X01", 0, nullptr, nullptr, 0},
        {"B1016P01X", 0, nullptr, nullptr, 0},
        {"B1016L01P02", 0, nullptr, nullptr, 0},
        {"B1016L01L02", 0, nullptr, nullptr, 0},
        {"B1016P01P02", 0, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        char value[VER_VALUE_SIZE];
        char type[VER_TYPE_SIZE];
        // -1 is no flag value that the table expects, so a successful parse that did not set the
        // flag would show.
        int cflag = -1;
        ASSERT_EQ(c.valid, VER_Parse(c.version, value, type, &cflag));
        // For a refused version the buffers may still be uninitialised, so they must not be
        // compared.
        if (!c.valid) continue;
        EXPECT_STREQ(c.type, type);
        EXPECT_STREQ(c.value, value);
        EXPECT_EQ(c.cflag, cflag);
    }
}

TEST_F(VerTest, CompareFieldsHonoursWidths)
{
    // Types that differ within their width give -1 whatever the values, even where t1 is the
    // greater. Only with equal types do the values decide, giving 1, 0 or -1 for v1 above, equal
    // to or below v2.
    struct Case {
        const char* t1;
        const char* t2;
        const char* v1;
        const char* v2;
        size_t tw;
        // Number of leading characters of the values that count: 416010001 and 416010000 differ
        // only in the ninth, so they are equal at width 7 and unequal at 9.
        size_t vw;
        int result;
    } cases[] = {
        {"10001", "10000", "9", "1", 5, 9, -1},   // type first, whatever the values
        {"10001", "10000", "9", "1", 2, 9, 1},
        {"10000", "10000", "416020000", "416010000", 5, 9, 1},
        {"10000", "10000", "416010000", "416020000", 5, 9, -1},
        {"10000", "10000", "416010001", "416010000", 5, 7, 0},
        {"10000", "10000", "416010001", "416010000", 5, 9, 1},
        {"10000", "10000", "A", "9", 5, 9, 1},     // text, not numbers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.v1) + " " + c.v2);
        EXPECT_EQ(c.result, VER_CompareFields(c.t1, c.t2, c.v1, c.v2, c.tw, c.vw));
    }
}

TEST_F(VerTest, CheckSplitsInPlaceAndKeepsRunningVersions)
{
    // The fifth field shows that text after the CRC does not keep the package from being accepted.
    char text[UPDATE_VERSION_FIELD_SIZE] = "INN-IMG$res$B1016P02$100$extra";
    char compat[UPDATE_COMPAT_FIELD_SIZE] = "A$BRD$C";
    uint32_t crc = 0;
    VersionInfo st = Running("B1016P01", "BRD", "INN-RUN");
    ASSERT_EQ(0, UPDATE_CheckUpdateValidWith(0, text, compat, &crc, st));

    EXPECT_STREQ("INN-IMG", text);
    // Eight bytes include the literal's own NUL, so the end of the last entry is compared as well
    // as the two replaced separators.
    EXPECT_EQ(0, memcmp("A\0BRD\0C", compat, 8));
    EXPECT_STREQ("B1016P01", UPDATE_RunningPubVersion());
    EXPECT_STREQ("INN-RUN", UPDATE_RunningInnerVersion());
    EXPECT_STREQ("B1016P02", UPDATE_ImagePubVersion());
    EXPECT_NE(std::string::npos, Log().find("BoardType:BRD, \nLocal InnerVersion: INN-RUN, \nImage InnerVersion: "
                                            "INN-IMG, \nLocal PubVersion: B1016P01, \nImage PubVersion: B1016P02\n"));
}

TEST_F(VerTest, FullFieldsWithoutTerminatorAreReadToTheirWidthOnly)
{
    // Exactly the header's field sizes, no NUL anywhere: nothing past them may be read.
    std::vector<char> text(UPDATE_VERSION_FIELD_SIZE, 'v');
    // Without a $ the whole field is one entry, of which only UPDATE_COMPAT_ENTRY_WIDTH characters
    // count. The running board has exactly that many Z and therefore matches.
    std::vector<char> compat(UPDATE_COMPAT_FIELD_SIZE, 'Z');
    uint32_t crc = kCallerCrc;
    VersionInfo st = Running("B1016P01", std::string(UPDATE_COMPAT_ENTRY_WIDTH, 'Z').c_str());
    // With no $ in the text the public version is empty and cannot be parsed, so the refusal comes
    // from the version step, after the board has matched.
    EXPECT_EQ(-2, UPDATE_CheckUpdateValidWith(0, text.data(), compat.data(), &crc, st));
    EXPECT_EQ(kCallerCrc, crc);
    // The buffer now holds the inner version as kept: 128 characters.
    EXPECT_EQ(std::string(128, 'v'), std::string(text.data()));
    EXPECT_NE(std::string::npos, Log().find("Board Compatible"));

    // A long last field of a full version text is cut as well.
    std::string full = "I$r$B1016P02$" + std::string(UPDATE_VERSION_FIELD_SIZE, '1');
    // The copy stops inside the run of ones, so this buffer has no NUL either.
    std::vector<char> text2(full.begin(), full.begin() + UPDATE_VERSION_FIELD_SIZE);
    char compat2[] = "ZZZZZZZZZZZZZZZZZZZ";
    EXPECT_EQ(0, UPDATE_CheckUpdateValidWith(0, text2.data(), compat2, &crc, st));
    // Sixteen ones remain of the CRC field, and the cast takes the low 32 bits of that number as
    // the check does.
    EXPECT_EQ(static_cast<uint32_t>(1111111111111111ULL), crc);
}

TEST_F(VerTest, RefusalsReachTheConsoleAndDetailsOnlyTheLog)
{
    char text[] = "INN$res$B1016P01$5";
    char compat[] = "BRD";
    uint32_t crc = 0;
    VersionInfo st = Running("B1016P01", "BRD");
    // The package equals the running version, so the call refuses it; the capture surrounds only
    // this call.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, UPDATE_CheckUpdateValidWith(0, text, compat, &crc, st));
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, console.find(std::string(kNotNewer) + "\n"));
    EXPECT_NE(std::string::npos, console.find("Image version B1016P01"));
    // Each text is looked for in both places: its presence in the log proves that its absence from
    // the console is not due to a different spelling.
    for (const char* s : {"crcSum:", "Get compatible board type", "Board Compatible", "BoardType:"}) {
        EXPECT_EQ(std::string::npos, console.find(s)) << s;
        EXPECT_NE(std::string::npos, Log().find(s)) << s;
    }
    EXPECT_NE(std::string::npos, Log().find("[ver_cmp.cpp "));
}

} // namespace
