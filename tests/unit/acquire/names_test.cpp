// Host-safe parts of the acquisition: names, commands, addresses, the
// statistics line and the header of a package read in place.
#include "acquire/download.h"
#include "acquire/fetch.h"
#include "acquire/progress_files.h"
#include "acquire/transfer.h"
#include "base/log.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "support/support.h"

namespace {

using testsupport::Contains;

// One request and the two names expected for it: what the source is asked for, and where the
// package is then read.
struct NamesCase {
    uint16_t transType;
    const char* path; // nullptr: no -path
    const char* remote;
    const char* local;
};

// Two groups show in the table. For tftp, ftp and code 4 the path goes into the remote name while
// the local one stays /tmp/Program.bin. For the rest both names are equal, as the package is read
// where it lies: "/mnt/usb" gives /mnt/usb/Program.bin twice.
TEST(PackageNames, FollowTransferAndPath)
{
    const NamesCase cases[] = {
        {UPDATE_TRANS_TFTP, nullptr, "Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_TFTP, "images/new", "images/new/Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_FTP, nullptr, "Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_FTP, "fw", "fw/Program.bin", "/tmp/Program.bin"},
        {4, "fw", "fw/Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_LOCAL, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {2, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {UPDATE_TRANS_MYCLOUD, nullptr, "/tmp/Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_MYCLOUD, "/data", "/data/Program.bin", "/data/Program.bin"},
    };
    for (const NamesCase& c : cases) {
        UpdateRequest req{};
        req.TransType = c.transType;
        // Without a path the flag stays 0 from the zeroed request, which is how the code tells "no
        // path" from a given one.
        if (c.path != nullptr) {
            req.PathFlag = 1;
            UPDATE_CopyText(req.path, c.path);
        }
        char remote[UPDATE_PACKAGE_NAME_SIZE];
        char local[UPDATE_PACKAGE_NAME_SIZE];
        UPDATE_GetPackageNames(&req, remote, local);
        EXPECT_STREQ(remote, c.remote) << c.transType << " " << (c.path ? c.path : "-");
        EXPECT_STREQ(local, c.local) << c.transType << " " << (c.path ? c.path : "-");
    }
}

TEST(PackageNames, LongPathIsCutToTheBuffer)
{
    UpdateRequest req{};
    req.TransType = UPDATE_TRANS_LOCAL;
    req.PathFlag = 1;
    // Fills the path up to its last byte, which stays 0 from the initialisation, so the text is as
    // long as the field allows and still terminated.
    memset(req.path, 'd', sizeof req.path - 1);
    char remote[UPDATE_PACKAGE_NAME_SIZE];
    char local[UPDATE_PACKAGE_NAME_SIZE];
    UPDATE_GetPackageNames(&req, remote, local);
    // One less than the buffer: the name is cut, but its closing NUL is kept. The file name at the
    // end is lost in the cut.
    EXPECT_EQ(strlen(remote), UPDATE_PACKAGE_NAME_SIZE - 1);
    EXPECT_STREQ(local, remote);
}

// argv is what gets run and logText is what gets logged. The password, with its space, quotes and
// semicolon, must be a single argv element, and the text shows six stars whatever its length.
TEST(TransferCommand, ArgumentsInOrderAndPasswordMaskedInLogText)
{
    const char* tricky = "pa ss'w\"d;rm -rf";
    TransferCommand tftp;
    ASSERT_TRUE(UPDATE_BuildTransferCommand(UPDATE_TRANS_TFTP, "10.1.2.3", "admin", tricky, "images/new/Program.bin",
                                            "/tmp/Program.bin", &tftp));
    // The tftp command has no place for user or password, so neither appears although both were
    // passed in.
    EXPECT_EQ(tftp.argv, (std::vector<std::string>{"tftp", "-g", "-r", "images/new/Program.bin", "-l",
                                                   "/tmp/Program.bin", "10.1.2.3", "-b", "8192"}));
    EXPECT_EQ(tftp.logText, "tftp -g -r images/new/Program.bin -l /tmp/Program.bin 10.1.2.3 -b 8192");

    TransferCommand ftp;
    ASSERT_TRUE(UPDATE_BuildTransferCommand(UPDATE_TRANS_FTP, "10.1.2.3", "an admin", tricky, "Program.bin",
                                            "/tmp/Program.bin", &ftp));
    // ftpget takes the local name before the remote one, the reverse of the order in the tftp
    // command above.
    EXPECT_EQ(ftp.argv, (std::vector<std::string>{"ftpget", "-u", "an admin", "-p", tricky, "10.1.2.3",
                                                  "/tmp/Program.bin", "Program.bin"}));
    EXPECT_EQ(ftp.logText, "ftpget -u an admin -p ****** 10.1.2.3 /tmp/Program.bin Program.bin");

    TransferCommand none;
    // Local and mycloud packages are not fetched by a tool, so there is no command to build and
    // the call returns false.
    EXPECT_FALSE(UPDATE_BuildTransferCommand(UPDATE_TRANS_LOCAL, "", "", "", "x", "y", &none));
    EXPECT_FALSE(UPDATE_BuildTransferCommand(UPDATE_TRANS_MYCLOUD, "", "", "", "x", "y", &none));
}

// Looks a transfer up by code and by word, then checks that the functions built on the lookup
// agree with it. A code that is in no row must give nullptr and false, not a default transfer.
TEST(TransferTable, EveryStageReadsOneRowPerCode)
{
    struct Case {
        uint16_t transType;
        const char* word; // nullptr: no transfer has the code
        bool fileTransfer;
        bool command;
    };
    const Case cases[] = {
        {UPDATE_TRANS_TFTP, "-tftp", true, true},      {UPDATE_TRANS_FTP, "-ftp", true, true},
        {UPDATE_TRANS_RESERVED_LOCAL, "-local", false, false}, {UPDATE_TRANS_LOCAL, "-local", false, false},
        {UPDATE_TRANS_RESERVED_TFTP, "-tftp", true, true}, {UPDATE_TRANS_MYCLOUD, "-mycloud", false, false},
        {0x7fff, nullptr, false, false},                {0xffff, nullptr, false, false},
    };
    for (const Case& c : cases) {
        const TransferRow* row = UPDATE_FindTransfer(c.transType);
        if (c.word == nullptr) {
            EXPECT_EQ(row, nullptr) << c.transType;
        } else {
            // Fatal, because the next line dereferences the row.
            ASSERT_NE(row, nullptr) << c.transType;
            EXPECT_STREQ(row->word, c.word);
            // Compares pointers, not contents. Two codes have the word "-local" and two have
            // "-tftp", so the codes of such a pair must lead to the same row.
            EXPECT_EQ(UPDATE_FindTransferWord(c.word), row);
        }
        EXPECT_EQ(UPDATE_IsFileTransfer(c.transType), c.fileTransfer) << c.transType;
        TransferCommand cmd;
        EXPECT_EQ(UPDATE_BuildTransferCommand(c.transType, "10.1.2.3", "admin", "pw", "x", "y", &cmd), c.command)
            << c.transType;
    }
    EXPECT_EQ(UPDATE_FindTransferWord("-web"), nullptr);
    // The leading dash is part of the word.
    EXPECT_EQ(UPDATE_FindTransferWord("tftp"), nullptr);
}

// A code no transfer has used to pass as fetched, and the failure surfaced
// later as an unreadable package.
TEST(TransferTable, UnknownCodeIsAFailedFetch)
{
    EXPECT_EQ(UPDATE_GetRemoteFile(0x7fff, "10.1.2.3", "admin", "pw", "Program.bin", "", 0), -1);
    // Called directly, so the signature fetch has to refuse the code itself and cannot lean on the
    // check for the package.
    EXPECT_EQ(UPDATE_FetchSignature(0x7fff, "10.1.2.3", "admin", "pw", "Program.bin", "/nonexistent/x"), -1);
}

TEST(DownloadAddress, SignatureGoesOnThePath)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/fw/Program.bin", "http://h/fw/Program.bin.sig"},
        {"https://h:8443/Program.bin?token=a?b&x=1", "https://h:8443/Program.bin.sig?token=a?b&x=1"},
        {"http://h/get#frag", "http://h/get.sig#frag"},
        {"h/Program.bin", "h/Program.bin.sig"},
        {"http://u:p%40w@h/fw/Program.bin?k=v", "http://u:p%40w@h/fw/Program.bin.sig?k=v"},
        {"http://h/p.bin?x=1#part?y", "http://h/p.bin.sig?x=1#part?y"},
        {"http://h:8080/p.bin", "http://h:8080/p.bin.sig"},
        {"http://[::1]:8080/fw/p.bin?t=1", "http://[::1]:8080/fw/p.bin.sig?t=1"},
        {"https://[fe80::1%25eth0]/p.bin", "https://[fe80::1%25eth0]/p.bin.sig"},
        // The path of an address without one is "/", never the host.
        {"http://h", "http://h/.sig"},
        {"http://h?k=v", "http://h/.sig?k=v"},
        // What libcurl cannot parse it cannot fetch either.
        {"http://h:99999/p.bin", ""},
    };
    for (const auto& [url, sig] : cases) EXPECT_EQ(UPDATE_SignatureUrl(url), sig) << url;
}

// User info, query and fragment each become six stars, while scheme, host, port and path stay
// readable. An "@" in the path, as in /a@b/, is no user info and stays. A user name without a
// password is masked as well.
TEST(DownloadAddress, RedactedForTheLog)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/fw/Program.bin", "http://h/fw/Program.bin"},
        {"http://user:secret@h:80/fw/Program.bin", "http://******@h:80/fw/Program.bin"},
        {"https://h/p.bin?token=secret&x=1", "https://h/p.bin?******"},
        {"u:p%40w@h/p?k=v", "******@h/p?******"},
        {"http://h/a@b/p.bin", "http://h/a@b/p.bin"},
        {"http://user@h/p.bin", "http://******@h/p.bin"},
        {"http://:secret@h/p.bin", "http://******@h/p.bin"},
        {"http://u:p@h/p.bin?t=1#frag", "http://******@h/p.bin?******#******"},
        {"http://h/p.bin#frag?x", "http://h/p.bin#******"},
        {"http://u:p@h:8443/p.bin", "http://******@h:8443/p.bin"},
        {"http://u:p@[::1]:8080/p.bin?t=1", "http://******@[::1]:8080/p.bin?******"},
        // An address libcurl cannot parse is not shown at all: a raw "@" or
        // "/" in the password would otherwise leave part of it in the log.
        {"u:p@w@h/p?k=v", "******"},
        {"http://u:p/w@h/p.bin", "******"},
    };
    for (const auto& [url, redacted] : cases) EXPECT_EQ(UPDATE_RedactUrl(url), redacted) << url;
}

// Each number is read after its exact key, and one that is missing counts as 0. "DownladRate" is
// the spelling of the format, so "DownloadRate:9" gives rate 0. The last row needs the full
// unsigned 32-bit range.
TEST(DownloadStatLine, ParsedLikeItsFormat)
{
    struct Case {
        const char* text;
        uint32_t state;
        uint32_t rate;
    };
    const Case cases[] = {
        {"Stat:0,DownladRate:57", 0, 57},
        {"Stat:1,DownladRate:0", 1, 0},
        {"Stat:4", 4, 0},
        {"Stat:2,DownladRate:", 2, 0},
        {"Stat:0,DownloadRate:9", 0, 0},
        {"garbage", 0, 0},
        {"", 0, 0},
        {"Stat:4294967295,DownladRate:100", UINT32_MAX, 100},
    };
    for (const Case& c : cases) {
        // 77 occurs in none of the expected values, so an output the parser leaves unset is
        // noticed, also for the empty text.
        uint32_t rate = 77;
        uint32_t state = 77;
        UPDATE_ParseDownloadStat(c.text, strlen(c.text), &rate, &state);
        EXPECT_EQ(state, c.state) << c.text;
        EXPECT_EQ(rate, c.rate) << c.text;
    }
    // The length bounds the text: no terminating NUL is needed.
    const char unterminated[] = {'S', 't', 'a', 't', ':', '2', '5'};
    uint32_t rate = 0;
    uint32_t state = 0;
    // Six of the seven characters, "Stat:2": a parser that read past the length would give 25.
    UPDATE_ParseDownloadStat(unterminated, 6, &rate, &state);
    EXPECT_EQ(state, 2u);
}

// A -local package is read in place; nothing of this touches a device path.
class LocalHeadTest : public ::testing::Test {
protected:
    // The log is opened inside the temporary directory, so the directory has to exist first.
    void SetUp() override
    {
        dir_ = testsupport::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        UPDATE_OpenLogAt((dir_ + "/update.log").c_str());
    }
    // The log is closed before its directory is removed.
    void TearDown() override
    {
        UPDATE_CloseLog();
        testsupport::RemoveTree(dir_);
    }
    // Closes the log, reads it and opens it again at the same path, so that the test can continue
    // to log.
    std::string Log()
    {
        UPDATE_CloseLog();
        std::string s = testsupport::ReadFile(dir_ + "/update.log");
        UPDATE_OpenLogAt((dir_ + "/update.log").c_str());
        return s;
    }
    // Reads the head of a local package. version must have room for 256 bytes and compat for 1792,
    // the sizes the callers below use.
    int Head(const std::string& file, char* version, char* compat)
    {
        return UPDATE_GetPackageHead(UPDATE_TRANS_LOCAL, "", "admin", "pw", file.c_str(), "", version, compat, 0);
    }
    std::string dir_;
};

TEST_F(LocalHeadTest, ReadsBothFieldsOfTheHeader)
{
    std::string header(4096, '\0');
    header.replace(0, 6, "V1.2.3");
    // The compatibility list starts at offset 256, directly behind the version field.
    header.replace(256, 11, "board-a;b-2");
    header[255] = 'x'; // a version field without its NUL is still one field
    testsupport::WriteFile(dir_ + "/Program.bin", header + "data");
    char version[256] = {};
    char compat[1792] = {};
    ASSERT_EQ(Head(dir_ + "/Program.bin", version, compat), 0);
    // Compared by length: byte 255 is 'x', so version has no closing NUL and must not be read as a
    // C string.
    EXPECT_EQ(std::string(version, 6), "V1.2.3");
    EXPECT_EQ(version[255], 'x');
    EXPECT_STREQ(compat, "board-a;b-2");
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "open file:" + dir_ + "/Program.bin\n"));
    EXPECT_TRUE(Contains(log, "read head:V1.2.3"));
    EXPECT_TRUE(Contains(log, ", compatlist: board-a;b-2\n"));
}

// A file of 300 bytes fills the 256 of version and leaves 44 for compat; the other 1748 bytes of
// compat stay zero. A package shorter than its header is therefore no error at this stage.
TEST_F(LocalHeadTest, ShortPackageLeavesTheRestZero)
{
    testsupport::WriteFile(dir_ + "/Program.bin", std::string(300, 'v'));
    char version[256] = {};
    char compat[1792] = {};
    ASSERT_EQ(Head(dir_ + "/Program.bin", version, compat), 0);
    EXPECT_EQ(std::string(version, 256), std::string(256, 'v'));
    EXPECT_EQ(std::string(compat, 44), std::string(44, 'v'));
    EXPECT_EQ(std::string(compat + 44, sizeof compat - 44), std::string(sizeof compat - 44, '\0'));
}

TEST_F(LocalHeadTest, MissingOrUnreadablePackage)
{
    char version[256] = {};
    char compat[1792] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Head(dir_ + "/Program.bin", version, compat), -1);
    // The whole output is compared, so the message with the system's error text must be the one
    // thing printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get version failed (error No such file or directory)\n");

    // A directory opens but cannot be read.
    ASSERT_EQ(mkdir((dir_ + "/dir").c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    // Opening and reading fail with different messages; the directory gets past the open and so
    // reaches the second one.
    EXPECT_EQ(Head(dir_ + "/dir", version, compat), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Read version file failed!\n");
}

} // namespace
